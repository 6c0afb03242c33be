/*
 * Exercises events, clock helpers and thread ids directly, each case building its own objects. The
 * first Event constructor argument picks manual reset and the second the initial state. Most waits
 * use a timeout of 0, which turns them into polls, so a result shows the state at that moment
 * without any sleeping.
 */
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using platform::Event;

TEST(Event, AutoResetIsConsumedByOneWait)
{
    Event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event e(true, false);
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    e.reset();
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, WaitTimesOutAfterRoughlyTheTimeout)
{
    Event e(false, false);
    uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(e.wait(30));
    uint64_t tookUs = platform::monotonicMicros() - start;
    EXPECT_GE(tookUs, 29000u);
    EXPECT_LT(tookUs, 1000000u);
}

TEST(Event, WaitWakesWhenAnotherThreadSets)
{
    // The thread may set the event before or after the wait begins; a set event stays set until a
    // wait takes it, so both orders pass.
    Event e(false, false);
    std::thread t([&] { e.set(); });
    EXPECT_TRUE(e.wait(Event::Infinite));
    t.join();
}

TEST(Event, WaitAnyReportsTheSignalledEventAndConsumesIt)
{
    Event a(false, false), b(false, false), c(true, false);
    Event* set[] = {&a, &b, &c};
    EXPECT_EQ(Event::waitAny(set, 3, 0), Event::WaitTimeout);
    b.set();
    EXPECT_EQ(Event::waitAny(set, 3, 0), 1);
    EXPECT_EQ(Event::waitAny(set, 3, 0), Event::WaitTimeout); // auto-reset consumed
    c.set();
    EXPECT_EQ(Event::waitAny(set, 3, 0), 2);
    EXPECT_EQ(Event::waitAny(set, 3, 0), 2); // manual-reset stays set
}

TEST(Event, WaitAnyWakesFromAnotherThread)
{
    Event a(false, false), b(false, false);
    Event* set[] = {&a, &b};
    std::thread t([&] { b.set(); });
    EXPECT_EQ(Event::waitAny(set, 2, 5000), 1);
    t.join();
}

TEST(Event, WaitAnyRejectsBadArguments)
{
    // The first event is already set, so WaitFailed here means the null entry outweighs a signal
    // that was ready.
    Event a(false, true);
    Event* withNull[] = {&a, nullptr};
    EXPECT_EQ(Event::waitAny(withNull, 2, 0), Event::WaitFailed);
    EXPECT_EQ(Event::waitAny(withNull, 0, 0), Event::WaitFailed);
}

TEST(Clock, ExtendTickKeepsRisingAcrossTheWrap)
{
    EXPECT_EQ(platform::extendTick(10, 5), 10u);
    // The low half fell from 0xFFFFFFF0 to 5, which counts as one wrap and carries into the upper
    // half; on the next line it only rises, so the upper half stays 1.
    EXPECT_EQ(platform::extendTick(5, 0xFFFFFFF0ull), 0x100000005ull);
    EXPECT_EQ(platform::extendTick(0xFFFFFFF5u, 0x1FFFFFFF0ull), 0x1FFFFFFF5ull);
}

TEST(Clock, TimeElapsedIsZeroForAFutureMark)
{
    // An unsigned difference would wrap to a huge value here; it has to come out as 0.
    EXPECT_EQ(timeElapsed(timeMark() + 100000), 0u);
    uint64_t mark = timeMark();
    platform::sleepMs(20);
    EXPECT_GE(timeElapsed(mark), 19u);
}

TEST(ThreadId, IsNonZeroAndDistinctPerThread)
{
    std::set<uint32_t> ids{platform::currentThreadId()};
    std::thread([&] { ids.insert(platform::currentThreadId()); }).join();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(0), 0u);
}
