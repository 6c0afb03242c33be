/*
 * Checks unaMMTimer: its tick rate, pausing, interval changes, the timer resolution it requests
 * from the platform, exceptions thrown in a tick, and the ways to stop it. On a tick doTimer runs
 * first and the onTimer handler after it, away from the test's thread, so the counters are atomic
 * and the tests wait with waitUntil or an Event. Exact comparisons of counts are mostly made after
 * stop, which waits for a tick in progress. The resolution is requested not at creation or start
 * but when the interval changes, and it is withdrawn when another replaces it or the timer is
 * destroyed.
 */
#include "core/unaMMTimer.h"

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/PeriodicTimer.h"
#include "platform/tick_pace_support.h"
#include "poll_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

// Counts what the timer does; lives outside the timer so it can be read after destruction.
struct Counts {
    std::atomic<int> ticks{0};
    std::atomic<int> doTimer{0};
    std::atomic<int> doStop{0};
    std::atomic<int> changeInterval{0};
};

// Feeds Counts from the timer's overridable steps. doStop and changeInterval must pass the call on
// to the base class, or the timer would not really stop or adjust its resolution.
class CountingTimer : public unaMMTimer {
public:
    CountingTimer(Counts& counts, uint32_t interval, uint32_t minPeriod = 0)
        : unaMMTimer(interval, minPeriod), m_counts(counts)
    {
        // A test that sets a handler of its own replaces this one and has to count ticks itself if
        // it needs them.
        setOnTimer([this](unaAbstractTimer*) { m_counts.ticks.fetch_add(1); });
    }

protected:
    void doTimer() override { m_counts.doTimer.fetch_add(1); }
    void doStop() override
    {
        m_counts.doStop.fetch_add(1);
        unaMMTimer::doStop();
    }
    void changeInterval(uint32_t& interval) override
    {
        m_counts.changeInterval.fetch_add(1);
        unaMMTimer::changeInterval(interval);
    }

private:
    // Only a reference, so the Counts object has to be declared before the timer: destroying a
    // running timer still calls doStop.
    Counts& m_counts;
};

} // namespace

TEST(unaMMTimer, TwentyMillisecondsGiveFiftyTicksPerSecond)
{
    Counts c;
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 20));
    // Start times of the ticks, written by the tick thread only and read after the stop.
    std::vector<uint64_t> at(400);
    timer->setOnTimer([&](unaAbstractTimer*) {
        // The count before the increment is this tick's slot. Ticks past 400 are counted but not
        // stored, so the vector never grows while the timer runs.
        const int i = c.ticks.fetch_add(1);
        if (i < int(at.size()))
            at[size_t(i)] = platform::monotonicMicros();
    });
    EXPECT_FALSE(timer->isRunning());
    ASSERT_TRUE(timer->start());
    EXPECT_TRUE(timer->isRunning());
    // 101 ticks span 100 intervals of 20 ms.
    EXPECT_TRUE(waitUntil([&] { return c.ticks.load() >= 101; }, 20000)); // two seconds of ticks
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    // Drops the slots no tick has filled. Their zeros would otherwise be taken for start times.
    at.resize(std::min(at.size(), size_t(c.ticks.load())));
    EXPECT_TRUE(keepsPace(at, 20000));
    EXPECT_EQ(c.doTimer.load(), c.ticks.load()); // doTimer runs before every handler call
}

TEST(unaMMTimer, APausedTimerCountsNothingUntilResumed)
{
    Counts c;
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 10));
    timer->start();
    ASSERT_TRUE(waitUntil([&] { return c.ticks.load() >= 2; }));
    timer->pause();
    EXPECT_TRUE(timer->isPaused());
    EXPECT_TRUE(timer->isRunning());
    platform::sleepMs(20); // a tick already past the pause check may still count
    const int held = c.ticks.load();
    // Twenty periods of 10 ms, in which a timer that still ticked would certainly move the count.
    platform::sleepMs(200);
    EXPECT_EQ(c.ticks.load(), held);
    timer->start(); // starting a running, paused timer resumes it
    EXPECT_FALSE(timer->isPaused());
    EXPECT_TRUE(waitUntil([&] { return c.ticks.load() >= held + 2; }));
}

TEST(unaMMTimer, ChangingTheIntervalWhileRunningRestartsAndRequestsAResolution)
{
    Counts c;
    // Later counts are compared with these starting values, so the test does not depend on
    // requests made elsewhere in the process.
    const uint32_t before2 = platform::timePeriodRequests(2);
    const uint32_t before4 = platform::timePeriodRequests(4);
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 1000));
    timer->start();
    EXPECT_EQ(platform::timePeriodRequests(2), before2); // nothing requested at creation

    // The running timer is stopped and started again with the new period, hence the single doStop.
    // Without a minPeriod the resolution is the interval div 10, so 20 gives 2.
    timer->setInterval(20);
    EXPECT_EQ(timer->interval(), 20u);
    EXPECT_TRUE(timer->isRunning());
    EXPECT_EQ(c.doStop.load(), 1);
    EXPECT_EQ(timer->lastMinPeriod(), 2u);
    EXPECT_EQ(platform::timePeriodRequests(2), before2 + 1);
    // Ticks now come every 20 ms, long before the old 1000 ms period.
    EXPECT_TRUE(waitUntil([&] { return c.ticks.load() >= 5; }, 900));

    timer->setInterval(40); // the old request is withdrawn, a new one made
    EXPECT_EQ(platform::timePeriodRequests(2), before2);
    EXPECT_EQ(platform::timePeriodRequests(4), before4 + 1);
    timer->setInterval(45); // 45 div 10 is still 4: no new request
    EXPECT_EQ(platform::timePeriodRequests(4), before4 + 1);
    // One call each for 20, 40 and 45. The hook runs even when the resolution stays the same.
    EXPECT_EQ(c.changeInterval.load(), 3);

    timer.reset(); // destruction withdraws the request
    EXPECT_EQ(platform::timePeriodRequests(4), before4);
}

TEST(unaMMTimer, ResolutionComesFromMinPeriodOrTheSmallestSupportedPeriod)
{
    struct Case {
        uint32_t minPeriod;
        uint32_t interval;
        uint32_t expected;
    };
    // A minPeriod other than 0 wins over the interval. Otherwise it is interval div 10: 20 gives 2
    // and 100 gives 10, while 5 gives 0 and is raised to the smallest supported period.
    const Case cases[] = {{0, 20, 2}, {5, 20, 5}, {0, 5, platform::timerPeriodMinMs}, {0, 100, 10}};
    for (const Case& k : cases) {
        Counts c;
        // Created with 1000 so that each interval set below is a real change. Setting the same
        // value again would request nothing.
        unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 1000, k.minPeriod));
        EXPECT_EQ(timer->minPeriod(), k.minPeriod);
        timer->setInterval(k.interval);
        EXPECT_EQ(timer->lastMinPeriod(), k.expected) << k.minPeriod << " " << k.interval;
        EXPECT_FALSE(timer->isRunning()); // a stopped timer stays stopped
    }
}

TEST(unaMMTimer, SettingTheSameIntervalChangesNothing)
{
    Counts c;
    const uint32_t before = platform::timePeriodRequests(2);
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 20));
    timer->start();
    timer->setInterval(20);
    // The equal value has to be noticed before the timer is stopped, so the running period is not
    // interrupted.
    EXPECT_EQ(c.doStop.load(), 0);
    EXPECT_EQ(c.changeInterval.load(), 0);
    EXPECT_EQ(platform::timePeriodRequests(2), before);
    EXPECT_TRUE(timer->isRunning());
}

TEST(unaMMTimer, AThrowingHandlerKeepsTheTicksComing)
{
    Counts c;
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 5));
    timer->setOnTimer([&c](unaAbstractTimer*) {
        // Counted before the throw, so that the failing ticks are included.
        c.ticks.fetch_add(1);
        throw std::runtime_error("handler failed");
    });
    timer->start();
    EXPECT_TRUE(waitUntil([&] { return c.ticks.load() >= 5; }));
    timer->stop();
    // Every failed tick was dropped and counted; once stopped, no tick is between the two counts.
    EXPECT_EQ(timer->droppedExceptions(), uint64_t(c.ticks.load()));
}

TEST(unaMMTimer, ThrowingInDoTimerIsCountedAndTheHandlerIsSkippedForThatTick)
{
    // The exception leaves doTimer before the handler's turn, so the whole tick is dropped and
    // handlerCalls stays at 0.
    struct ThrowingTimer : unaMMTimer {
        ThrowingTimer() : unaMMTimer(5) {}
        std::atomic<int> doTimerCalls{0};
        void doTimer() override
        {
            doTimerCalls.fetch_add(1);
            throw std::runtime_error("tick failed");
        }
    };
    std::atomic<int> handlerCalls{0};
    unaPtr<ThrowingTimer> timer(unaCreate<ThrowingTimer>());
    timer->setOnTimer([&](unaAbstractTimer*) { handlerCalls.fetch_add(1); });
    // A second timer that does not throw runs at the same time, to show that dropped exceptions
    // are counted per timer.
    Counts quiet;
    unaPtr<CountingTimer> other(unaCreate<CountingTimer>(quiet, 5));
    timer->start();
    other->start();
    EXPECT_TRUE(waitUntil([&] { return timer->doTimerCalls.load() >= 3; }));
    timer->stop();
    other->stop();
    EXPECT_EQ(timer->droppedExceptions(), uint64_t(timer->doTimerCalls.load()));
    EXPECT_EQ(handlerCalls.load(), 0);
    EXPECT_EQ(other->droppedExceptions(), 0u);
}

TEST(unaMMTimer, StopReturnsOnlyAfterARunningHandlerHasReturned)
{
    Counts c;
    platform::Event entered(true, false);
    std::atomic<bool> finished{false};
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 10));
    timer->setOnTimer([&](unaAbstractTimer*) {
        // Only the first tick does the slow part. Later ones find the event set and return at
        // once.
        if (entered.wait(0))
            return;
        entered.set();
        platform::sleepMs(150);
        finished = true;
    });
    timer->start();
    // Waits until the handler is inside its long tick, so that stop is called in the middle of it.
    // finished can then be true only if stop waited out the 150 ms.
    ASSERT_TRUE(entered.wait(10000));
    timer->stop();
    EXPECT_TRUE(finished.load());
    const int atStop = c.doTimer.load();
    // Five periods of 10 ms, enough for a tick that escaped the stop to show.
    platform::sleepMs(50);
    EXPECT_EQ(c.doTimer.load(), atStop); // and no tick after it
}

TEST(unaMMTimer, AHandlerMayStopItsOwnTimer)
{
    Counts c;
    platform::Event stopped(true, false);
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 5));
    timer->setOnTimer([&](unaAbstractTimer* sender) {
        c.ticks.fetch_add(1);
        // This stop runs inside the tick itself. It cannot wait for the tick to finish, because it
        // would be waiting for itself.
        sender->stop();
        stopped.set();
    });
    timer->start();
    ASSERT_TRUE(stopped.wait(10000));
    // Six periods of 5 ms: if the stop had not taken effect, further ticks would raise the count
    // above 1.
    platform::sleepMs(30);
    EXPECT_FALSE(timer->isRunning());
    EXPECT_EQ(c.ticks.load(), 1);
}

TEST(unaMMTimer, AHandlerStoppingWhileAnotherThreadStopsDoesNotDeadlock)
{
    Counts c;
    platform::Event entered(true, false);
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 10));
    timer->setOnTimer([&](unaAbstractTimer* sender) {
        if (entered.wait(0))
            return;
        entered.set();
        platform::sleepMs(100); // the other thread is inside stop by now, waiting for this tick
        // The test thread's stop waits for this handler. If this call in turn waited for that
        // stop, neither would return and the test would hang.
        sender->stop();
    });
    timer->start();
    ASSERT_TRUE(entered.wait(10000));
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    const int atStop = c.doTimer.load();
    platform::sleepMs(40);
    EXPECT_EQ(c.doTimer.load(), atStop);
}

TEST(unaMMTimer, DestroyingARunningTimerStopsItAndWithdrawsTheResolution)
{
    Counts c;
    const uint32_t before = platform::timePeriodRequests(2);
    // A plain pointer, so that the test decides when the timer is destroyed and can read the
    // counts afterwards.
    CountingTimer* timer = unaCreate<CountingTimer>(c, 1000);
    timer->start();
    timer->setInterval(20);
    ASSERT_TRUE(waitUntil([&] { return c.ticks.load() >= 2; }));
    // The timer has to be stopped while it is still a CountingTimer. Once the base class
    // destructor runs, a virtual call no longer reaches the override and doStop would stay at 1.
    unaFree(timer);
    EXPECT_EQ(c.doStop.load(), 2); // the interval change and the destruction
    EXPECT_EQ(platform::timePeriodRequests(2), before);
    const int atFree = c.ticks.load();
    // Three periods of 20 ms without a tick from the destroyed timer.
    platform::sleepMs(60);
    EXPECT_EQ(c.ticks.load(), atFree);
}

TEST(unaMMTimer, ARefusedEventStillReportsRunningButNeverTicks)
{
    Counts c;
    unaPtr<CountingTimer> timer(unaCreate<CountingTimer>(c, 0)); // no period of 0 ms exists
    // The result and isRunning follow the calls to start and stop, not whether ticks arrive, so
    // the timer still has to be stopped like a ticking one.
    EXPECT_TRUE(timer->start());
    EXPECT_TRUE(timer->isRunning());
    platform::sleepMs(30);
    EXPECT_EQ(c.ticks.load(), 0);
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
}
