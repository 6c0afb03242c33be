/*
 * Runs real periodic timers and judges them by what their callbacks leave behind. Each test passes
 * a state object on its own stack as the user pointer, the tick thread fills it, and the test
 * thread polls it and then kills the timer. That pattern relies on the kill: once it returns from
 * the test thread no tick may still run, or a callback would touch a dead object.
 */
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/PeriodicTimer.h"
#include "platform/ThreadId.h"
#include "platform/tick_pace_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace platform;

namespace {

struct Counter {
    std::atomic<int> ticks{0};
    std::atomic<uint32_t> lastId{0};
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> otherThread{false}; // a tick came on a second thread
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// Leaves evidence of overlap and of thread changes for the test to read afterwards, since the tick
// thread itself asserts nothing.
void countTick(uint32_t id, void* user)
{
    auto* c = static_cast<Counter*>(user);
    // A non-zero earlier value means another tick is still between this line and the decrement at
    // the end.
    if (c->inside.fetch_add(1) != 0)
        c->overlapped = true;
    uint32_t expected = 0;
    const uint32_t self = currentThreadId();
    // The first tick swaps 0 for its own thread id. On later ticks the exchange fails and loads
    // the stored id into expected, so only a tick from a different thread sets the flag.
    if (!c->threadId.compare_exchange_strong(expected, self) && expected != self)
        c->otherThread = true;
    c->lastId = id;
    // Counted after lastId is stored, so a test that sees the count also sees the id.
    c->ticks.fetch_add(1);
    c->inside.fetch_sub(1);
}

} // namespace

TEST(PeriodicTimer, RefusesBadArgumentsWithIdZero)
{
    Counter c;
    EXPECT_EQ(timeSetEvent(0, 0, countTick, &c), 0u);
    EXPECT_EQ(timeSetEvent(timerPeriodMaxMs + 1, 0, countTick, &c), 0u);
    EXPECT_EQ(timeSetEvent(20, 0, nullptr, &c), 0u);
    EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
}

TEST(PeriodicTimer, TicksArriveOnOneThreadOneAfterAnother)
{
    Counter c;
    const uint32_t id = timeSetEvent(5, 0, countTick, &c);
    ASSERT_NE(id, 0u);
    const uint64_t start = monotonicMicros();
    // Twenty ticks of 5 ms need about 100 ms; the 10 s limit only keeps a dead timer from hanging
    // the test.
    while (c.ticks.load() < 20 && monotonicMicros() - start < 10000000)
        sleepMs(5);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_NOERROR);
    EXPECT_GE(c.ticks.load(), 20);
    EXPECT_EQ(c.lastId.load(), id);
    EXPECT_FALSE(c.otherThread.load());
    EXPECT_FALSE(c.overlapped.load());
    EXPECT_NE(c.threadId.load(), currentThreadId());
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM); // already gone
}

namespace {
// Start times of the ticks, written by the tick thread only and read after the kill.
struct TickTimes {
    // Sized up front so the tick thread never reallocates; ticks past the 400th are counted but
    // not stored, which is why taken() clamps the count.
    std::vector<uint64_t> at = std::vector<uint64_t>(400);
    std::atomic<size_t> count{0};
    std::vector<uint64_t> taken() const { return {at.begin(), at.begin() + std::min(count.load(), at.size())}; }
};

void recordTick(uint32_t, void* user)
{
    auto* t = static_cast<TickTimes*>(user);
    const size_t i = t->count.fetch_add(1);
    if (i < t->at.size())
        t->at[i] = monotonicMicros();
}
} // namespace

TEST(PeriodicTimer, TwentyMillisecondsGiveFiftyTicksPerSecond)
{
    TickTimes t;
    const uint32_t id = timeSetEvent(20, 0, recordTick, &t);
    ASSERT_NE(id, 0u);
    const uint64_t start = monotonicMicros();
    // 101 ticks enclose 100 periods of 20 ms.
    while (t.count.load() < 101 && monotonicMicros() - start < 20000000) // two seconds of ticks
        sleepMs(20);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_NOERROR);
    EXPECT_TRUE(keepsPace(t.taken(), 20000));
}

TEST(PeriodicTimer, NoTickRunsAfterKillReturns)
{
    Counter c;
    const uint32_t id = timeSetEvent(1, 0, countTick, &c);
    ASSERT_NE(id, 0u);
    while (c.ticks.load() < 3)
        sleepMs(1);
    timeKillEvent(id);
    // Read only after the kill, so any later increase comes from a tick that ran too late; the 30
    // ms sleep leaves room for about thirty of them.
    const int atKill = c.ticks.load();
    EXPECT_EQ(c.inside.load(), 0);
    sleepMs(30);
    EXPECT_EQ(c.ticks.load(), atKill);
}

namespace {
struct SlowTick {
    // Manual reset, so the poll in each later tick still finds it set and returns at once.
    Event entered{true, false};
    std::atomic<bool> finished{false};
};

void slowTick(uint32_t, void* user)
{
    auto* s = static_cast<SlowTick*>(user);
    if (s->entered.wait(0))
        return; // only the first tick is slow
    s->entered.set();
    sleepMs(150);
    s->finished = true;
}
} // namespace

TEST(PeriodicTimer, KillWaitsForATickInProgress)
{
    SlowTick s;
    const uint32_t id = timeSetEvent(10, 0, slowTick, &s);
    ASSERT_NE(id, 0u);
    // Makes sure the kill lands inside the 150 ms sleep of the first tick; a kill that did not
    // wait would return with finished still false.
    ASSERT_TRUE(s.entered.wait(10000));
    timeKillEvent(id);
    EXPECT_TRUE(s.finished.load());
}

namespace {
struct SelfKill {
    std::atomic<uint32_t> id{0};
    std::atomic<int> ticks{0};
    std::atomic<MMRESULT> result{12345};
    Event done{true, false};
};

void killSelf(uint32_t id, void* user)
{
    auto* s = static_cast<SelfKill*>(user);
    s->ticks.fetch_add(1);
    // Uses the id passed in, because the first tick can run before the test has stored the result
    // of timeSetEvent in s.id. A kill from inside the callback cannot wait for the running tick,
    // which would be waiting for itself.
    s->result = timeKillEvent(id);
    // Set last, so the test wakes with the result already stored.
    s->done.set();
}
} // namespace

TEST(PeriodicTimer, AProcMayKillItsOwnEvent)
{
    SelfKill s;
    s.id = timeSetEvent(5, 0, killSelf, &s);
    ASSERT_NE(s.id.load(), 0u);
    ASSERT_TRUE(s.done.wait(10000));
    EXPECT_EQ(s.result.load(), MMSYSERR_NOERROR);
    // Eight periods of 5 ms, enough for a second tick to show up if the kill had not taken hold.
    sleepMs(40);
    EXPECT_EQ(s.ticks.load(), 1);
    EXPECT_EQ(timeKillEvent(s.id), MMSYSERR_INVALPARAM);
}

namespace {
struct Lateness {
    std::atomic<int> ticks{0};
    std::vector<uint64_t> at; // tick times, filled by the tick thread only
};

void stallOnce(uint32_t, void* user)
{
    auto* l = static_cast<Lateness*>(user);
    // Appended before the count goes up, so eight counted ticks mean at least eight entries.
    l->at.push_back(monotonicMicros());
    // fetch_add returns the earlier value, so 2 is the third tick. If that one starts at 60 ms it
    // ends at 135 ms, the deadlines at 80, 100 and 120 ms pass, and the next tick starts at 140
    // ms.
    if (l->ticks.fetch_add(1) == 2)
        sleepMs(75); // misses three deadlines of 20 ms
}
} // namespace

TEST(PeriodicTimer, ALateTickIsNotMadeUpByABurst)
{
    Lateness l;
    l.at.reserve(64);
    const uint32_t id = timeSetEvent(20, 0, stallOnce, &l);
    ASSERT_NE(id, 0u);
    while (l.ticks.load() < 8)
        sleepMs(5);
    timeKillEvent(id);
    ASSERT_GE(l.at.size(), 8u);
    EXPECT_GE(l.at[3] - l.at[2], 75000u) << "the third tick stalled";
    // Each tick starts at the first deadline after the one before has ended, so the tick after
    // next lies more than a period later, however late any of them ran; the three deadlines
    // the stall missed are dropped. Made-up ticks would come one right after another.
    for (size_t i = 0; i + 2 < l.at.size(); ++i)
        EXPECT_GT(l.at[i + 2] - l.at[i], 19000u) << i;
}

TEST(PeriodicTimer, CapsAndResolutionRequests)
{
    TIMECAPS caps{};
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, timerPeriodMinMs);
    EXPECT_EQ(caps.wPeriodMax, timerPeriodMaxMs);
    EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_NOCANDO);
    EXPECT_EQ(timeGetDevCaps(&caps, 4), TIMERR_NOCANDO);

    // Compared relative to this value, so requests already held elsewhere in the process do not
    // matter. Each begin adds one request for the same period and needs its own end.
    const uint32_t before = timePeriodRequests(3);
    EXPECT_EQ(timeBeginPeriod(3), MMSYSERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(3), MMSYSERR_NOERROR);
    EXPECT_EQ(timePeriodRequests(3), before + 2);
    EXPECT_EQ(timeEndPeriod(3), MMSYSERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(3), MMSYSERR_NOERROR);
    EXPECT_EQ(timePeriodRequests(3), before);
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(777), TIMERR_NOCANDO);
}
