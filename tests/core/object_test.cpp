#include "core/lock_holder_support.h"
#include "core/unaObject.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs acquire on another thread and reports its result and how long it took.
struct TimedAcquire {
    bool result = false;
    uint64_t tookMs = 0;
};

TimedAcquire acquireOnOtherThread(unaObject& obj, bool ro, int32_t timeout)
{
    TimedAcquire r;
    std::thread t([&] {
        const uint64_t start = platform::monotonicMicros();
        r.result = obj.acquire(ro, timeout);
        r.tookMs = (platform::monotonicMicros() - start) / 1000;
        if (r.result)
            obj.releaseRO();
    });
    t.join();
    return r;
}

class LifeProbe : public unaObject {
public:
    LifeProbe(int& after, int& before, int& deleted) : after_(after), before_(before), deleted_(deleted) {}
    ~LifeProbe() override { ++deleted_; }
    void AfterConstruction() override
    {
        unaObject::AfterConstruction();
        ++after_;
    }
    void BeforeDestruction() override
    {
        EXPECT_FALSE(destroying());
        unaObject::BeforeDestruction();
        EXPECT_TRUE(destroying());
        ++before_;
    }

private:
    int& after_;
    int& before_;
    int& deleted_;
};

// Generous upper bound for "returns at about the timeout": the sanitizer builds are slow.
constexpr uint64_t slackMs = 3000;

} // namespace

TEST(unaObject, LifeHelpersRunEachStepOnce)
{
    int after = 0, before = 0, deleted = 0;
    LifeProbe* obj = unaCreate<LifeProbe>(after, before, deleted);
    EXPECT_EQ(after, 1);
    EXPECT_FALSE(obj->destroying());
    unaFree(obj);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(deleted, 1);
    unaFree(nullptr);

    {
        unaPtr<LifeProbe> held(unaCreate<LifeProbe>(after, before, deleted));
        EXPECT_EQ(after, 2);
    }
    EXPECT_EQ(before, 2);
    EXPECT_EQ(deleted, 2);
}

TEST(unaObject, ExclusiveHolderTakesItAgainInBothModesAndFreesAfterThreeReleases)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    ASSERT_TRUE(obj->acquire(false, 100));
    ASSERT_TRUE(obj->acquire(false, 100));
    ASSERT_TRUE(obj->acquire(true, 100));
    EXPECT_FALSE(acquireOnOtherThread(*obj, true, 20).result);
    // Each release undoes the most recent hold: shared first, then the two exclusive ones.
    EXPECT_TRUE(obj->releaseRO());
    EXPECT_FALSE(obj->releaseWO());
    EXPECT_FALSE(acquireOnOtherThread(*obj, false, 20).result);
    EXPECT_TRUE(obj->releaseWO());
    EXPECT_FALSE(obj->releaseWO()); // nothing left to release
    EXPECT_TRUE(acquireOnOtherThread(*obj, false, 100).result);
    EXPECT_TRUE(acquireOnOtherThread(*obj, true, 100).result);
}

TEST(unaObject, SharedHolderTakesItAgainShared)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    ASSERT_TRUE(obj->acquire(true, 100));
    ASSERT_TRUE(obj->acquire(true, 100));
    EXPECT_FALSE(obj->releaseRO());
    EXPECT_TRUE(obj->releaseRO());
    EXPECT_TRUE(acquireOnOtherThread(*obj, false, 100).result);
}

TEST(unaObject, TimeoutZeroOnAFreeObjectSucceeds)
{
    for (bool ro : {true, false}) {
        unaPtr<unaObject> obj(unaCreate<unaObject>());
        EXPECT_TRUE(obj->acquire(ro, 0)) << "ro=" << ro;
        EXPECT_TRUE(obj->releaseRO());
    }
}

TEST(unaObject, ManyReadersHoldAtOnce)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    LockHolder a(*obj, true);
    LockHolder b(*obj, true);
    ASSERT_TRUE(a.holds());
    ASSERT_TRUE(b.holds());
    EXPECT_TRUE(obj->acquire(true, 100));
    obj->releaseRO();
}

TEST(unaObject, WriterWaitsForTwoReadersUntilTimeoutThenSucceedsOnceTheyLeave)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    LockHolder a(*obj, true);
    LockHolder b(*obj, true);
    ASSERT_TRUE(a.holds() && b.holds());
    const TimedAcquire blocked = acquireOnOtherThread(*obj, false, 500);
    EXPECT_FALSE(blocked.result);
    EXPECT_GE(blocked.tookMs, 490u);
    EXPECT_LT(blocked.tookMs, 500 + slackMs);
    a.release();
    b.release();
    EXPECT_TRUE(acquireOnOtherThread(*obj, false, 500).result);
}

TEST(unaObject, ExclusiveHoldKeepsOtherThreadsOutForTheirTimeout)
{
    struct Case {
        bool otherRo;
        int32_t timeout;
    };
    for (const Case c : {Case{true, 50}, Case{false, 50}, Case{true, 0}}) {
        unaPtr<unaObject> obj(unaCreate<unaObject>());
        LockHolder writer(*obj, false);
        ASSERT_TRUE(writer.holds());
        const TimedAcquire r = acquireOnOtherThread(*obj, c.otherRo, c.timeout);
        EXPECT_FALSE(r.result) << "ro=" << c.otherRo << " timeout=" << c.timeout;
        EXPECT_GE(r.tookMs + 1, uint64_t(c.timeout));
        EXPECT_LT(r.tookMs, uint64_t(c.timeout) + slackMs);
        writer.release();
        EXPECT_TRUE(acquireOnOtherThread(*obj, c.otherRo, 100).result);
    }
}

TEST(unaObject, SoleReaderUpgradesToExclusive)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    ASSERT_TRUE(obj->acquire(true, 100));
    ASSERT_TRUE(obj->acquire(false, 100));
    // While upgraded, another reader stays out.
    EXPECT_FALSE(acquireOnOtherThread(*obj, true, 20).result);
    EXPECT_TRUE(obj->releaseWO());
    // Back to shared only: other readers may enter again, writers may not.
    EXPECT_TRUE(acquireOnOtherThread(*obj, true, 100).result);
    EXPECT_FALSE(acquireOnOtherThread(*obj, false, 20).result);
    EXPECT_TRUE(obj->releaseRO());
}

TEST(unaObject, UpgradeFailsAtTheTimeoutWhileAnotherReaderHolds)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    LockHolder other(*obj, true);
    ASSERT_TRUE(other.holds());
    ASSERT_TRUE(obj->acquire(true, 100));
    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(obj->acquire(false, 200));
    const uint64_t tookMs = (platform::monotonicMicros() - start) / 1000;
    EXPECT_GE(tookMs, 195u);
    EXPECT_LT(tookMs, 200 + slackMs);
    EXPECT_FALSE(obj->releaseRO()); // the other reader's hold keeps the shared counter up
    other.release();
    EXPECT_TRUE(acquireOnOtherThread(*obj, false, 100).result);
}

TEST(unaObject, ReleaseWithoutHoldGivesFalseAndLeavesOtherHoldsAlone)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    EXPECT_FALSE(obj->releaseRO());
    LockHolder writer(*obj, false);
    ASSERT_TRUE(writer.holds());
    EXPECT_FALSE(obj->releaseWO()); // not this thread's hold
    EXPECT_FALSE(obj->acquire(true, 20));
    writer.release();
    EXPECT_TRUE(obj->acquire(true, 100));
    obj->releaseRO();
}

// Writers and readers from several threads: a writer's two-step change is never seen half
// done, and no write is lost. Under ThreadSanitizer this also checks that the lock orders the
// plain data it protects.
TEST(unaObject, WritersExcludeEachOtherAndReaders)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    int64_t first = 0, second = 0; // protected by obj's lock; always equal outside a write
    std::atomic<int> torn{0}, writes{0}, reads{0};
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (!obj->acquire(false, 10000))
                    continue;
                ++first;
                std::this_thread::yield();
                ++second;
                writes.fetch_add(1);
                obj->releaseWO();
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (!obj->acquire(true, 10000))
                    continue;
                if (first != second)
                    torn.fetch_add(1);
                reads.fetch_add(1);
                obj->releaseRO();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(writes.load(), 2 * rounds);
    EXPECT_EQ(reads.load(), 2 * rounds);
    EXPECT_EQ(first, 2 * rounds);
    EXPECT_EQ(second, 2 * rounds);
}

// An upgrade from a sole shared hold against a reader that is entering. The reader may have
// taken the exclusive counter for its moment and not yet be in the hold table when the upgrade
// looks at the table; then the upgrade must not go in beside it. Round by round, one of the two
// starts its attempt a little after the other. The offset follows the point where each wins
// about half the rounds (the upgrade later after it won, earlier after the reader won), which
// is where their steps interleave, on any machine and in a sanitizer build; a round in which
// one thread was not running when the other made its attempt says nothing about that point.
// The upgraded thread waits for the reader's result before it lets go: both holding is the
// fault.
TEST(unaObject, UpgradesRacingReadersNeverShareTheLock)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    constexpr int closeRounds = 300; // rounds with both attempts within closeMicros
    constexpr uint64_t closeMicros = 2;
    constexpr uint64_t budgetMs = 15000; // a heavily loaded machine runs fewer of them
    constexpr double maxOffset = 50000;  // spins; far beyond the interleaving point even under a sanitizer
    std::atomic<int> go{-1};
    std::atomic<int32_t> readerDelay{0};
    std::atomic<uint64_t> readerAt{0};
    std::atomic<int> readerResult{-1}; // -1 pending, 0 refused, 1 holding
    std::atomic<bool> readerSpinning{false}, roundOver{false}, finished{false};
    auto yieldUntil = [](auto cond) {
        while (!cond())
            std::this_thread::yield();
    };
    auto spin = [](int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            std::atomic_signal_fence(std::memory_order_seq_cst); // keeps the loop
    };

    std::thread reader([&] {
        for (int k = 0;; ++k) {
            // The start of a round is caught spinning, so that the attempt follows closely; the
            // reader spins in short spells and says so, and the round starts during one.
            for (;;) {
                readerSpinning = true;
                for (int spins = 0; spins < 20000 && go.load() != k && !finished.load(); ++spins) {
                }
                if (go.load() == k || finished.load())
                    break;
                readerSpinning = false;
                std::this_thread::yield();
            }
            readerSpinning = false;
            if (finished.load())
                return;
            spin(readerDelay.load());
            readerAt = platform::monotonicMicros();
            const bool holding = obj->acquire(true, 0);
            readerResult = holding ? 1 : 0;
            if (holding) {
                yieldUntil([&] { return roundOver.load(); });
                obj->releaseRO();
            }
            yieldUntil([&] { return go.load() != k; });
        }
    });

    int both = 0, upgrades = 0, readerEntries = 0, close = 0;
    double offset = 0; // spins; above 0 the upgrade waits, below 0 the reader
    uint32_t mix = 1;
    const uint64_t start = platform::monotonicMicros();
    for (int k = 0; close < closeRounds && platform::monotonicMicros() - start < budgetMs * 1000; ++k) {
        if (!obj->acquire(true, 1000)) {
            ADD_FAILURE() << "the upgrading thread's shared hold";
            break;
        }
        mix = mix * 1664525u + 1013904223u;
        const double jitter = 16 + std::abs(offset) / 4;
        const auto delay = int32_t(offset + jitter * (double(mix >> 8) / double(1u << 23) - 1.0));
        readerDelay = std::max(0, -delay);
        yieldUntil([&] { return readerSpinning.load(); }); // the reader is done with the last round
        readerResult = -1;
        roundOver = false;
        go = k;
        spin(delay);
        const uint64_t upgradeAt = platform::monotonicMicros();
        const bool upgraded = obj->acquire(false, 0);
        yieldUntil([&] { return readerResult.load() >= 0; });
        const bool readerIn = readerResult.load() == 1;
        upgrades += upgraded;
        readerEntries += readerIn;
        both += upgraded && readerIn;
        if (upgraded)
            obj->releaseWO();
        roundOver = true;
        obj->releaseRO();
        go = -1;
        const uint64_t at = readerAt.load();
        if ((at > upgradeAt ? at - upgradeAt : upgradeAt - at) > closeMicros)
            continue;
        ++close;
        const double step = 1 + std::abs(offset) / 16;
        if (upgraded && !readerIn)
            offset = std::min(maxOffset, offset + step);
        else if (readerIn && !upgraded)
            offset = std::max(-maxOffset, offset - step);
    }
    finished = true;
    reader.join();
    EXPECT_EQ(both, 0) << "rounds in which the upgrade and the reader both held the lock";
    // Both outcomes of a fair race occurred.
    EXPECT_GT(upgrades, 0);
    EXPECT_GT(readerEntries, 0);
    // Free again: another thread takes it exclusively at once.
    EXPECT_TRUE(acquireOnOtherThread(*obj, false, 100).result);
}
