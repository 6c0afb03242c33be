/*
 * Checks the behaviour of the unaList family: growth, index limits, lock timeouts, ownership,
 * sorted order, events and copying. A test builds a list with unaCreate, drives it, and reads back
 * return values, counts and the ids that Probe objects leave in a vector when they are destroyed.
 * Lock tests need a second thread, either a LockHolder or a plain std::thread, because the thread
 * that holds a list's lock can enter it again. The doFree argument together with the list's
 * autoFree flag decides whether a removed object is destroyed; one that is not stays with the
 * test.
 */
#include "core/lock_holder_support.h"
#include "core/unaList.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

// An object that records its destruction.
class Probe : public unaObject {
public:
    Probe(int id, std::vector<int>* destroyed) : id_(id), destroyed_(destroyed) {}
    ~Probe() override
    {
        // Tests that only care about addresses pass null and record nothing.
        if (destroyed_ != nullptr)
            destroyed_->push_back(id_);
    }
    int id() const { return id_; }

private:
    int id_;
    // Not owned. The vector has to outlive the object, so the tests declare it before the list
    // that may destroy the probe.
    std::vector<int>* destroyed_;
};

// Whole milliseconds since startUs, rounded down: 149900 us gives 149.
uint64_t elapsedMs(uint64_t startUs)
{
    return (platform::monotonicMicros() - startUs) / 1000;
}

// Makes a pointer-sized value out of a number. There is no object behind it, so it may only go
// into lists that neither free nor dereference it.
void* item(intptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// Allowance for a loaded machine: a call with a 150 ms timeout must finish in less than 3150 ms.
constexpr uint64_t slackMs = 3000;

} // namespace

TEST(unaList, CapacityGrowsInStepsOf256AndShrinksOnlyWhenForced)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_int32, false));
    EXPECT_EQ(list->capacity(), 0u);
    for (int32_t i = 0; i < 256; ++i)
        ASSERT_EQ(list->add(i), i);
    EXPECT_EQ(list->capacity(), 256u);
    // The 257th item no longer fits into 256 slots, so one more step is added.
    EXPECT_EQ(list->add(256), 256);
    EXPECT_EQ(list->capacity(), 512u);
    // Leaves a single item, so a capacity that followed the count down would show up as less than
    // 512.
    while (list->count() > 1)
        ASSERT_TRUE(list->removeByIndex(list->count() - 1, 2));
    EXPECT_EQ(list->capacity(), 512u);
    // Rounded up to the next multiple of 256: 700 becomes 3 * 256 = 768. The later request for 10
    // is below the present capacity and changes nothing.
    list->setCapacity(700);
    EXPECT_EQ(list->capacity(), 768u);
    list->setCapacity(10);
    EXPECT_EQ(list->capacity(), 768u);
    // The second argument of clear decides whether the array itself is released. With false the
    // items go and the 768 slots stay.
    list->clear(2, false);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(list->capacity(), 768u);
    list->add(1);
    list->clear(2, true);
    EXPECT_EQ(list->capacity(), 0u);
    EXPECT_EQ(list->add(5), 0); // usable again after the array was released
    EXPECT_EQ(list->getInt32(0), 5);
}

TEST(unaList, GetAndIndexOfOutsideTheListGiveNullAndMinusOne)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
    EXPECT_EQ(list->get(0), nullptr);
    EXPECT_EQ(list->indexOf(item(8)), -1);
    list->add(item(8));
    list->add(item(16));
    // With two items the valid indexes are 0 and 1, so -1 and 2 are the nearest ones outside on
    // either side.
    EXPECT_EQ(list->get(-1), nullptr);
    EXPECT_EQ(list->get(list->count()), nullptr);
    EXPECT_EQ(list->get(1), item(16));
    EXPECT_EQ(list->indexOf(item(16)), 1);
    EXPECT_EQ(list->indexOf(item(24)), -1);
    EXPECT_FALSE(list->removeByIndex(2, 0));
    EXPECT_FALSE(list->removeByIndex(-1, 0));
    EXPECT_FALSE(list->removeItem(item(24), 0));
    // With two items, index 3 would leave a gap, so nothing is stored and the result is -1. A lock
    // timeout gives -2 instead.
    EXPECT_EQ(list->insert(3, item(1)), -1);
    EXPECT_EQ(list->insert(0, item(1)), 0);
    EXPECT_EQ(list->get(0), item(1));
    EXPECT_EQ(list->get(1), item(8));
}

TEST(unaList, RemoveItemOnAnEmptyListFailsWithoutWaitingForTheLock)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
    // Another thread holds the list exclusively from here on. The calls below have to answer
    // without the lock, since a single wait for the full timeout would already break the 500 ms
    // limit.
    LockHolder holder(*list, false);
    ASSERT_TRUE(holder.holds());
    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(list->removeItem(item(8), 2));
    EXPECT_FALSE(list->removeByIndex(0, 2));
    EXPECT_EQ(list->indexOf(item(8)), -1);
    EXPECT_LT(elapsedMs(start), 500u); // the list's timeout is 1000 ms
}

TEST(unaList, OperationsGiveUpAtTheirLockTimeout)
{
    struct Case {
        const char* name;
        std::function<bool(unaList&)> failedAsExpected;
        uint64_t timeoutMs;
    };
    // timeoutMs is the least time a call must spend waiting. With the list's timeout set to 150
    // ms, add and insert are expected to take twice that, indexOf and removeByIndex once, while
    // get (100) and clear (200) have figures of their own.
    const std::vector<Case> cases = {
        {"add", [](unaList& l) { return l.add(item(1)) == -1; }, 300},
        {"insert", [](unaList& l) { return l.insert(0, item(1)) == -2; }, 300},
        {"get", [](unaList& l) { return l.get(0) == nullptr; }, 100},
        {"indexOf", [](unaList& l) { return l.indexOf(item(8)) == -1; }, 150},
        {"removeByIndex", [](unaList& l) { return !l.removeByIndex(0, 0); }, 150},
        {"clear",
         [](unaList& l) {
             // clear returns nothing, so its failure shows in the item still being there. count()
             // is read while the other thread has the lock.
             l.clear(0, false);
             return l.count() == 1;
         },
         200},
    };
    for (const Case& c : cases) {
        unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
        list->setTimeout(150);
        list->add(item(8));
        // Declared after the list, so its destructor joins the holding thread before the list is
        // destroyed.
        LockHolder holder(*list, false);
        ASSERT_TRUE(holder.holds());
        const uint64_t start = platform::monotonicMicros();
        EXPECT_TRUE(c.failedAsExpected(*list)) << c.name;
        const uint64_t took = elapsedMs(start);
        // The added 1 makes up for elapsedMs rounding down: 299.9 ms reads as 299 and still meets
        // a bound of 300.
        EXPECT_GE(took + 1, c.timeoutMs) << c.name;
        EXPECT_LT(took, c.timeoutMs + slackMs) << c.name;
    }
}

TEST(unaList, DoFreeDecidesWhetherARemovedObjectIsDestroyed)
{
    struct Case {
        bool autoFree;
        uint32_t doFree;
        bool destroyed;
    };
    // doFree 0 never destroys, 1 does so whatever the list's flag, 2 follows autoFree, and the
    // other values tried (3 and 7) leave the object alone.
    const Case cases[] = {
        {true, 0, false},  {true, 1, true},  {true, 2, true},   {true, 3, false},
        {false, 0, false}, {false, 1, true}, {false, 2, false}, {false, 7, false},
    };
    for (const Case& c : cases) {
        std::vector<int> destroyed;
        unaPtr<unaObjectList> list(unaCreate<unaObjectList>(c.autoFree, false));
        Probe* p = unaCreate<Probe>(1, &destroyed);
        list->add(p);
        EXPECT_TRUE(list->removeItem(p, c.doFree));
        EXPECT_EQ(list->count(), 0);
        EXPECT_EQ(destroyed.size(), c.destroyed ? 1u : 0u) << "autoFree=" << c.autoFree << " doFree=" << c.doFree;
        // An object the list let go belongs to the test again. Freeing it in the remaining cases
        // would be a double free.
        if (!c.destroyed)
            unaFree(p);
    }
}

TEST(unaList, OwnerRemovesItsItemWhileHoldingTheListExclusively)
{
    // A window removing itself from a list that does not own it, while the same thread holds
    // the list for writing (it is closing all windows).
    std::vector<int> destroyed;
    unaPtr<unaObjectList> list(unaCreate<unaObjectList>(false, false));
    unaPtr<Probe> a(unaCreate<Probe>(1, &destroyed));
    unaPtr<Probe> b(unaCreate<Probe>(2, &destroyed));
    list->add(a.get());
    list->add(b.get());
    // Takes the list for writing. The removeItem calls below need the same lock on the same
    // thread, so it has to be re-entrant, and they must not end this outer hold.
    ASSERT_TRUE(lockNonEmptyList(list.get(), false, 500));
    // doFree 2 follows autoFree, which is off here, so a and b stay with their unaPtr.
    EXPECT_TRUE(list->removeItem(a.get(), 2));
    EXPECT_TRUE(list->removeItem(b.get(), 2));
    EXPECT_EQ(list->count(), 0);
    unlockListWO(list.get());
    EXPECT_TRUE(destroyed.empty());
    // The list is free again for other threads.
    std::thread t([&] { EXPECT_GE(list->add(a.get()), 0); });
    t.join();
    EXPECT_EQ(list->count(), 1);
    // a and b are declared after the list and so are destroyed before it. Emptying the list first
    // keeps it from holding dead pointers.
    list->clear(0, false);
}

TEST(unaList, SortedObjectListKeepsAscendingAddressesAndFindsEachItem)
{
    std::vector<Probe*> objects;
    for (int i = 0; i < 40; ++i)
        objects.push_back(unaCreate<Probe>(i, nullptr));
    std::vector<Probe*> shuffled = objects;
    // The fixed seed repeats the same shuffle from run to run, so the adds do not simply follow
    // the order of creation.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

    unaPtr<unaObjectList> list(unaCreate<unaObjectList>(true, true));
    for (Probe* p : shuffled)
        ASSERT_GE(list->add(p), 0);
    ASSERT_TRUE(list->sorted());
    ASSERT_EQ(list->count(), 40);
    for (int32_t i = 1; i < list->count(); ++i)
        EXPECT_LT(reinterpret_cast<uintptr_t>(list->get(i - 1)), reinterpret_cast<uintptr_t>(list->get(i)));
    // A miss would turn into get(-1), which is null, so this one comparison also catches an item
    // that is not found.
    for (Probe* p : objects)
        EXPECT_EQ(list->get(list->indexOf(p)), p);
    Probe* stranger = unaCreate<Probe>(99, nullptr);
    EXPECT_EQ(list->indexOf(stranger), -1);
    unaFree(stranger);

    // Replacing an item may break the order: the list stops treating itself as sorted.
    unaObject* last = list->get(list->count() - 1);
    list->setItem(0, last, 2); // frees the first object
    // last now sits at index 0 and at index 39. The second place is overwritten with doFree 0, as
    // destroying last here would leave index 0 dangling and lead to a second free when the list
    // goes.
    list->setItem(list->count() - 1, unaCreate<Probe>(100, nullptr), 0);
    EXPECT_FALSE(list->sorted());
    // Index 0 holds what was the highest of the old addresses, so a binary search could miss it.
    // The search must no longer rely on the order.
    EXPECT_EQ(list->indexOf(last), 0);
}

TEST(unaList, SortedValueListsOrderBySignedValue)
{
    // Compared as unsigned numbers, -100 and -3 would come after 12.
    unaPtr<unaList> ints(unaCreate<unaList>(uldt_int32, true));
    for (int32_t v : {5, -3, 12, 0, -100, 7})
        ints->add(v);
    std::vector<int32_t> got;
    for (int32_t i = 0; i < ints->count(); ++i)
        got.push_back(ints->getInt32(i));
    EXPECT_EQ(got, (std::vector<int32_t>{-100, -3, 0, 5, 7, 12}));
    EXPECT_EQ(ints->indexOf(7), 4);
    EXPECT_EQ(ints->indexOf(6), -1);

    unaPtr<unaList> wide(unaCreate<unaList>(uldt_int64, true));
    // 64-bit values are passed by pointer. The low 32 bits of 2^40 and of -2^33 are all zero, so a
    // comparison cut down to 32 bits would see 0, 0 and 3 and get the order wrong.
    int64_t values[] = {int64_t(1) << 40, -(int64_t(1) << 33), 3};
    for (int64_t& v : values)
        wide->add(&v);
    EXPECT_EQ(*static_cast<int64_t*>(wide->get(0)), -(int64_t(1) << 33));
    EXPECT_EQ(*static_cast<int64_t*>(wide->get(2)), int64_t(1) << 40);
    // The search compares the value pointed to, not the address: probe is a different variable
    // from values[2], yet it is found at index 1.
    int64_t probe = 3;
    EXPECT_EQ(wide->indexOf(&probe), 1);
    EXPECT_TRUE(wide->removeItem(&probe, 2));
    EXPECT_EQ(wide->count(), 2);
}

TEST(unaList, ClearDestroysOwnedObjectsLastFirstAndAnnouncesEachRemoval)
{
    std::vector<int> destroyed;
    std::vector<int32_t> announced;
    unaPtr<unaObjectList> list(unaCreate<unaObjectList>(true, false));
    // Clearing from the tail keeps the other indexes valid: when 4 goes, items 0 to 3 stay where
    // they are, so each announced index still names the right item.
    list->onItemBeforeRemove = [&](int32_t index) { announced.push_back(index); };
    for (int i = 0; i < 5; ++i)
        list->add(unaCreate<Probe>(i, &destroyed));
    const uint32_t capacity = list->capacity();
    list->clear(2, false);
    EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(announced, (std::vector<int32_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(list->capacity(), capacity);
}

TEST(unaList, ReleaseHandlerMayChangeDoFree)
{
    std::vector<int> destroyed;
    unaPtr<unaObjectList> list(unaCreate<unaObjectList>(true, false));
    std::vector<int32_t> released;
    // doFree arrives by reference, so the handler overrides what the caller of removeByIndex asked
    // for. The 1 passed for index 0 becomes 0 and that object survives.
    list->onItemRelease = [&](int32_t index, uint32_t& doFree) {
        released.push_back(index);
        if (index == 0)
            doFree = 0; // keep the first one
    };
    Probe* keep = unaCreate<Probe>(0, &destroyed);
    list->add(keep);
    list->add(unaCreate<Probe>(1, &destroyed));
    // The higher index goes first. Removing index 0 first would move the second object down to 0,
    // and the handler would then keep that one too.
    EXPECT_TRUE(list->removeByIndex(1, 1));
    EXPECT_TRUE(list->removeByIndex(0, 1));
    EXPECT_EQ(released, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(destroyed, (std::vector<int>{1}));
    unaFree(keep);
}

TEST(unaList, DestroyingAnOwningListFreesItsObjects)
{
    std::vector<int> destroyed;
    // A plain pointer, so that the test picks the moment of destruction and can look at the vector
    // afterwards.
    unaObjectList* list = unaCreate<unaObjectList>(true, false);
    list->add(unaCreate<Probe>(1, &destroyed));
    list->add(unaCreate<Probe>(2, &destroyed));
    unaFree(list);
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1}));
}

TEST(unaList, RecordListFreesBlocksAsDoFreeSays)
{
    unaPtr<unaRecordList> list(unaCreate<unaRecordList>(true, false));
    EXPECT_EQ(list->dataType(), uldt_ptr);
    void* kept = std::malloc(16);
    list->add(kept);
    list->add(std::malloc(32));
    list->add(std::malloc(64));
    // This moves the 32-byte block down to index 0, where the next removal frees it. The 64-byte
    // block is the one that remains.
    EXPECT_TRUE(list->removeItem(kept, 0)); // not freed: ours again
    std::free(kept);
    EXPECT_TRUE(list->removeByIndex(0, 2)); // freed (the leak checker would notice otherwise)
    EXPECT_EQ(list->count(), 1);
    // The last block is freed by the list's destruction.
}

TEST(unaList, LockNonEmptyListLocksOnlyAListWithItems)
{
    // A null list cannot be locked, and unlocking one does nothing.
    EXPECT_FALSE(lockList(nullptr, true, 10));
    EXPECT_FALSE(lockNonEmptyList(nullptr, true, 10));
    unlockListRO(nullptr);
    unlockListWO(nullptr);

    unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
    // After a false result the caller holds nothing and must not unlock. lockList accepts the same
    // empty list.
    EXPECT_FALSE(lockNonEmptyList(list.get(), false, 10));
    EXPECT_TRUE(lockList(list.get(), true, 10));
    unlockListRO(list.get());

    list->add(item(8));
    ASSERT_TRUE(lockNonEmptyList(list.get(), false, 10));
    // get returns null for a bad index as well as for a lock it could not have. Index 0 is valid
    // here, so null means the thread was kept out.
    std::thread other([&] { EXPECT_EQ(list->get(0), nullptr); }); // kept out while we hold it
    other.join();
    unlockListWO(list.get());
    std::thread again([&] { EXPECT_EQ(list->get(0), item(8)); });
    again.join();

    ASSERT_TRUE(lockNonEmptyList(list.get(), true, 10));
    std::thread reader([&] { EXPECT_EQ(list->get(0), item(8)); }); // readers share it
    reader.join();
    unlockListRO(list.get());
}

TEST(unaList, SingleThreadedListDoesNoLocking)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
    // From here on lock() and the list's own methods skip the object lock, while acquire() still
    // takes it.
    list->setSingleThreaded(true);
    list->add(item(8));
    // Another thread's hold of the object lock does not matter to it.
    ASSERT_TRUE(list->acquire(false, 100));
    // Runs while the test thread has the object lock exclusively. lock() must still report success
    // at once, and unlockWO() must not give back a hold that belongs to the other thread.
    std::thread t([&] {
        EXPECT_TRUE(list->lock(false, 10));
        EXPECT_EQ(list->get(0), item(8));
        EXPECT_EQ(list->add(item(16)), 1);
        list->unlockWO();
    });
    t.join();
    // Released only after the join, so that the thread's calls all ran while the lock was held.
    list->releaseWO();
    EXPECT_EQ(list->count(), 2);
}

TEST(unaList, DataEventIsSetByAddAndResetWhenTheListEmpties)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_ptr, false));
    EXPECT_FALSE(list->dataEvent()->waitFor(0));
    list->add(item(8));
    EXPECT_TRUE(list->dataEvent()->waitFor(0));
    list->add(item(16));
    // Two items and two removals at index 0: the second one empties the list, and that resets the
    // event.
    list->removeByIndex(0, 0);
    list->removeByIndex(0, 0);
    EXPECT_FALSE(list->dataEvent()->waitFor(0));
}

TEST(unaList, AssignCopiesTheItemsWithoutOwnership)
{
    std::vector<int> destroyed;
    unaPtr<unaObjectList> owner(unaCreate<unaObjectList>(true, false));
    for (int i = 0; i < 3; ++i)
        owner->add(unaCreate<Probe>(i, &destroyed));
    // autoFree is off, so the view shares the owner's objects and dropping it must not destroy
    // them.
    unaPtr<unaObjectList> view(unaCreate<unaObjectList>(false, false));
    EXPECT_EQ(view->assign(owner.get()), 3);
    EXPECT_EQ(view->count(), 3);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(view->get(i), owner->get(i));
    EXPECT_TRUE(view->dataEvent()->waitFor(0));
    view.reset();
    EXPECT_TRUE(destroyed.empty());
    unaPtr<unaList> ints(unaCreate<unaList>(uldt_int32, false));
    EXPECT_EQ(ints->assign(owner.get()), 0); // item sizes differ
    EXPECT_EQ(ints->assign(nullptr), 0);
}

// Several threads adding and removing at once: no item is lost or duplicated.
TEST(unaList, ConcurrentAddsAndRemovesKeepEveryItem)
{
    unaPtr<unaList> list(unaCreate<unaList>(uldt_int32, false));
    // Long enough for a thread to wait out the other two. The removeItem below is not retried, so
    // a timeout there would fail the test.
    list->setTimeout(10000);
    constexpr int32_t perThread = 300;
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < perThread; ++i) {
                // Each thread has its own range of values, 0 to 299, 300 to 599 and 600 to 899, so
                // no value is added twice.
                const int32_t v = t * perThread + i;
                // A negative result means the lock was not had in time and nothing was stored, so
                // the same value is tried again.
                while (list->add(v) < 0) {
                }
                // Odd i are taken out again, which leaves 150 items per thread and 450 in all.
                if (i % 2 == 1) {
                    EXPECT_TRUE(list->removeItem(v, 2));
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(list->count(), 3 * perThread / 2);
    for (int32_t t = 0; t < 3; ++t)
        for (int32_t i = 0; i < perThread; i += 2)
            EXPECT_GE(list->indexOf(t * perThread + i), 0);
}
