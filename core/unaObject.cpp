#include "core/unaObject.h"

#include "platform/AddressWait.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

#include <cstdlib>

// How the lock works. f_acqObj holds two counters: exclusive holds and shared holds, each also
// carrying short-lived increments of threads in the middle of an attempt. A reader keeps its
// shared increment and briefly takes the exclusive counter (which must go from 0 to 1) so that
// no writer is inside; a writer takes the exclusive counter, then briefly the shared one, which
// must also go from 0 to 1 so that no reader is inside. Every successful hold is entered in the
// hold table as (thread, kind); a thread that is the only one in the table may take the lock
// again in either mode by a plain increment, except that an upgrade from shared holds takes the
// exclusive counter only from 0 (a reader in the middle of its attempt holds it). Between attempts a thread waits 1 ms,
// inside the counter step (t div 256) + 1 ms; but it sleeps on the lock's change count rather than for a fixed time, so
// that a hold ending (or a writer's attempt giving up) wakes it at once. An ordinary thread in the way thus gets the
// processor of a real-time waiter for just as long as it needs.
//
// The table guard is held for a few instructions only, but its holder may be an ordinary thread
// that a real-time audio thread has just put off its processor: spinning or yielding would then
// keep it off. So a waiter spins only briefly (for a holder running elsewhere), then sleeps on the
// guard's value until the holder leaves and wakes it, in steps of 1 ms, and gives up after 20 s.

namespace {
constexpr int guardSpinTries = 128;
constexpr uint32_t guardWaitStepUs = 1000;
constexpr uint64_t guardGiveUpMs = 20000;
constexpr int kindWO = 0;
constexpr int kindRO = 1;
} // namespace

unaObject::~unaObject()
{
    std::free(f_pwnThreadID);
    std::free(f_pwnThreadOp);
}

void unaObject::AfterConstruction()
{
    f_destroying.store(false, std::memory_order_relaxed);
}

void unaObject::BeforeDestruction()
{
    f_destroying.store(true, std::memory_order_relaxed);
}

void unaFree(unaObject* obj)
{
    if (obj == nullptr)
        return;
    if (!obj->f_beforeDestructionDone.exchange(true))
        obj->BeforeDestruction();
    delete obj;
}

bool unaObject::tryCounter(std::atomic<int32_t>& counter)
{
    if (counter.fetch_add(1) + 1 == 1)
        return true;
    counter.fetch_sub(1);
    return false;
}

void unaObject::takeMark(uint64_t* startMark)
{
    if (startMark != nullptr && *startMark == noMark)
        *startMark = timeMark();
}

bool unaObject::tryTable()
{
    // Acquire/release ordering on the guard orders every access to the table arrays.
    if (f_pwnThreadACQ.fetch_add(1, std::memory_order_acquire) == 0)
        return true;
    f_pwnThreadACQ.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

bool unaObject::enterTable(uint64_t* startMark)
{
    if (tryTable())
        return true;
    for (int i = 0; i < guardSpinTries; ++i) {
        platform::spinPause();
        if (f_pwnThreadACQ.load(std::memory_order_relaxed) == 0 && tryTable())
            return true;
    }
    takeMark(startMark);
    const uint64_t mark = timeMark();
    // Counted before the guard is looked at again, so that a leaving holder sees the waiter and
    // wakes it (both sides use sequentially consistent operations); the step bounds a miss anyway.
    f_tableWaiters.fetch_add(1);
    bool entered = false;
    for (;;) {
        const int32_t seen = f_pwnThreadACQ.load();
        if (seen != 0)
            platform::waitOnAddress(f_pwnThreadACQ, seen, guardWaitStepUs);
        if (tryTable()) {
            entered = true;
            break;
        }
        if (timeElapsed(mark) > guardGiveUpMs)
            break;
    }
    f_tableWaiters.fetch_sub(1);
    return entered;
}

void unaObject::leaveTable()
{
    f_pwnThreadACQ.fetch_sub(1);
    if (f_tableWaiters.load() != 0)
        platform::wakeAddressWaiters(&f_pwnThreadACQ);
}

bool unaObject::registerHold(uint32_t threadID, bool ro, uint64_t* startMark)
{
    if (!enterTable(startMark))
        return false;
    int32_t count = f_pwnThreadCount.load(std::memory_order_relaxed);
    // Reuse the topmost empty entry, but never one below this thread's own entries, so that
    // the thread's most recent hold is always its highest entry.
    int32_t slot = -1;
    for (int32_t i = count - 1; i >= 0; --i) {
        if (f_pwnThreadID[i] == 0) {
            slot = i;
            break;
        }
        if (f_pwnThreadID[i] == threadID)
            break;
    }
    if (slot < 0) {
        if (count + 1 > f_pwnThreadMax) {
            // The table grows one entry at a time and shrinks only with the object.
            auto* ids = static_cast<uint32_t*>(std::realloc(f_pwnThreadID, sizeof(uint32_t) * size_t(count + 1)));
            if (ids != nullptr)
                f_pwnThreadID = ids;
            auto* ops = static_cast<uint8_t*>(std::realloc(f_pwnThreadOp, size_t(count + 1)));
            if (ops != nullptr)
                f_pwnThreadOp = ops;
            if (ids == nullptr || ops == nullptr) {
                leaveTable();
                return false;
            }
            f_pwnThreadMax = count + 1;
        }
        slot = count;
        f_pwnThreadCount.store(count + 1, std::memory_order_relaxed);
    }
    f_pwnThreadID[slot] = threadID;
    f_pwnThreadOp[slot] = ro ? 1 : 0;
    leaveTable();
    return true;
}

int unaObject::findHold(uint32_t threadID, bool requireSole, bool remove, uint64_t* startMark, bool* holdsExclusive)
{
    // An empty table holds no entry of this thread: the thread's own entries are removed only
    // by itself, so while it has one the count it reads is above 0. No need for the guard.
    if (f_pwnThreadCount.load(std::memory_order_relaxed) == 0)
        return -1;
    if (!enterTable(startMark))
        return -1;
    int32_t count = f_pwnThreadCount.load(std::memory_order_relaxed);
    while (count > 0 && f_pwnThreadID[count - 1] == 0)
        --count;
    int32_t found = -1;
    for (int32_t i = count - 1; i >= 0; --i) {
        if (f_pwnThreadID[i] == threadID) {
            found = i;
            break;
        }
    }
    if (found >= 0 && requireSole) {
        for (int32_t i = 0; i < count; ++i) {
            if (f_pwnThreadID[i] != 0 && f_pwnThreadID[i] != threadID) {
                found = -1;
                break;
            }
        }
    }
    int kind = -1;
    if (found >= 0) {
        kind = f_pwnThreadOp[found] != 0 ? kindRO : kindWO;
        if (holdsExclusive != nullptr) {
            *holdsExclusive = false;
            for (int32_t i = 0; i <= found; ++i)
                if (f_pwnThreadID[i] == threadID && f_pwnThreadOp[i] == 0)
                    *holdsExclusive = true;
        }
        if (remove) {
            f_pwnThreadID[found] = 0;
            if (found == count - 1)
                --count;
        }
    }
    f_pwnThreadCount.store(count, std::memory_order_relaxed);
    leaveTable();
    return kind;
}

bool unaObject::acquireCounter(bool ro, uint32_t threadID, int32_t t, uint64_t* startMark, bool upgrade)
{
    std::atomic<int32_t>& counter = f_acqObj[ro ? kindRO : kindWO];
    // Re-entrance: the only registered holder just counts one more hold.
    bool holdsExclusive = false;
    if (findHold(threadID, true, false, startMark, &holdsExclusive) >= 0) {
        if (!upgrade || holdsExclusive) {
            counter.fetch_add(1);
            return true;
        }
        // An upgrade from shared holds only: a reader may have taken the exclusive counter for
        // its moment and not be in the table yet, so the counter is taken only from 0, and the
        // thread must still be the sole holder afterwards (that reader may have registered and
        // given its increment back meanwhile).
        int32_t expected = 0;
        if (!counter.compare_exchange_strong(expected, 1))
            return false;
        if (findHold(threadID, true, false, startMark) >= 0)
            return true;
        counter.fetch_sub(1);
        return false;
    }
    if (f_pwnThreadCount.load(std::memory_order_relaxed) > 0)
        return false;
    int32_t seen = f_changes.load();
    if (tryCounter(counter))
        return true;
    if (t <= 0)
        return false;
    takeMark(startMark);
    const uint64_t mark = timeMark();
    for (;;) {
        waitForChange(seen, uint32_t(t / 256) + 1);
        seen = f_changes.load();
        if (tryCounter(counter))
            return true;
        if (timeElapsed(mark) > uint64_t(t))
            return false;
    }
}

bool unaObject::acquire(bool ro, int32_t timeout)
{
    const uint32_t threadID = platform::currentThreadId();
    if (ro) {
        uint64_t mark = 0;
        bool marked = false;
        for (;;) {
            const int32_t seen = f_changes.load();
            const uint32_t writer = f_woEnterThreadID.load();
            if (writer == 0 || writer == threadID) {
                f_acqObj[kindRO].fetch_add(1); // kept when this attempt succeeds
                if (tryCounter(f_acqObj[kindWO]) || acquireCounter(false, threadID, 1)) {
                    const bool registered = registerHold(threadID, true);
                    f_acqObj[kindWO].fetch_sub(1); // give back the momentary exclusive increment
                    if (registered)
                        return true;
                    // A hold that is not in the table could never be released: report failure.
                    f_acqObj[kindRO].fetch_sub(1);
                    return false;
                }
                f_acqObj[kindRO].fetch_sub(1);
            }
            if (!marked) {
                mark = timeMark();
                marked = true;
            }
            waitForChange(seen, 1);
            if (int32_t(uint32_t(timeElapsed(mark))) > timeout)
                return false;
        }
    }

    // The timeout counts from here; the clock is read once something is about to wait.
    uint64_t mark = noMark;
    for (;;) {
        int32_t seen = f_changes.load();
        uint32_t expected = 0;
        if (f_woEnterThreadID.compare_exchange_strong(expected, threadID) || expected == threadID) {
            if (acquireCounter(false, threadID, timeout / 2, &mark, true)) {
                if (acquireCounter(true, threadID, 0, &mark)) {
                    const bool registered = registerHold(threadID, false, &mark);
                    f_acqObj[kindRO].fetch_sub(1);
                    if (!registered)
                        f_acqObj[kindWO].fetch_sub(1); // as above: never report an unlisted hold
                    f_woEnterThreadID.store(0, std::memory_order_release);
                    return registered;
                }
                f_acqObj[kindWO].fetch_sub(1);
            }
            f_woEnterThreadID.store(0, std::memory_order_release);
            // Readers held back by this attempt may go. This change of our own is no reason to
            // try again at once; one that another thread made meanwhile is.
            if (noteChange() == seen + 1)
                ++seen;
        }
        takeMark(&mark);
        waitForChange(seen, 1);
        if (int64_t(timeElapsed(mark)) > int64_t(timeout))
            return false;
    }
}

bool unaObject::release()
{
    const int kind = findHold(platform::currentThreadId(), false, true);
    if (kind < 0)
        return false;
    // Nothing of the object is touched once the counter has dropped: a thread that waited for this
    // release may own the object then and free it. So the change is counted and the waiters are
    // looked for before, and the wake after names only the address. (A waiter that comes in just
    // between sleeps one step at most.)
    const bool waiters = f_changeWaiters.load() != 0;
    f_changes.fetch_add(1);
    const std::atomic<int32_t>* const changes = &f_changes;
    const bool last = f_acqObj[kind].fetch_sub(1) - 1 == 0;
    if (waiters)
        platform::wakeAddressWaiters(changes);
    return last;
}

int32_t unaObject::noteChange()
{
    const int32_t changes = f_changes.fetch_add(1) + 1;
    if (f_changeWaiters.load() != 0)
        platform::wakeAddressWaiters(&f_changes);
    return changes;
}

void unaObject::waitForChange(int32_t seen, uint32_t timeoutMs)
{
    // Counted before the wait looks at f_changes, so that noteChange sees this waiter and wakes
    // it; a change made since seen was read makes the wait return at once.
    f_changeWaiters.fetch_add(1);
    platform::waitOnAddress(f_changes, seen, timeoutMs * 1000);
    f_changeWaiters.fetch_sub(1);
}
