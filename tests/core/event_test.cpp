/*
 * Checks the event wrapper's two reset modes, its reading of negative timeouts, waking from
 * another thread, and that the exposed handle shares its state with the wrapper.
 */
#include "core/unaEvent.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <thread>

TEST(unaEvent, AutoResetIsConsumedByOneWait)
{
    unaPtr<unaEvent> e(unaCreate<unaEvent>(false, true, "x"));
    EXPECT_EQ(e->name(), "x");
    EXPECT_TRUE(e->waitFor(0));
    EXPECT_FALSE(e->waitFor(0));
}

TEST(unaEvent, ManualResetStaysSetUntilReset)
{
    unaPtr<unaEvent> e(unaCreate<unaEvent>(true, false));
    e->setState(true);
    EXPECT_TRUE(e->waitFor(0));
    EXPECT_TRUE(e->waitFor(0));
    e->setState(false);
    EXPECT_FALSE(e->waitFor(0));
}

TEST(unaEvent, NegativeTimeoutCountsAsItsAbsoluteValue)
{
    unaPtr<unaEvent> e(unaCreate<unaEvent>());
    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(e->waitFor(-40));
    const uint64_t tookUs = platform::monotonicMicros() - start;
    // One millisecond less than the 40 asked for is accepted, to allow for timer rounding.
    EXPECT_GE(tookUs, 39000u);
    EXPECT_LT(tookUs, 3000000u);
}

TEST(unaEvent, WaitWithoutLimitWakesWhenAnotherThreadSets)
{
    unaPtr<unaEvent> e(unaCreate<unaEvent>());
    std::thread t([&] { e->setState(true); });
    // Unlike other negative values, -1 waits without a limit. The thread may set the event before
    // this wait begins; the state is kept, so the wake-up is not lost.
    EXPECT_TRUE(e->waitFor(-1));
    t.join();
}

TEST(unaEvent, HandleIsTheUnderlyingEvent)
{
    unaPtr<unaEvent> e(unaCreate<unaEvent>());
    platform::Event* handles[] = {e->handle()};
    e->setState(true);
    EXPECT_EQ(platform::Event::waitAny(handles, 1, 0), 0);
}
