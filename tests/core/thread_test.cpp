#include "core/unaThread.h"

#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "poll_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What a test thread saw; kept outside the object so it can be read after the object is gone.
struct Record {
    std::atomic<int> beforeExecute{0};
    std::atomic<int> afterExecute{0};
    std::atomic<int> loops{0};
    std::atomic<bool> bodyLeft{false};
    std::atomic<uint32_t> bodyThreadId{0};
    std::atomic<bool> letGo{false};   // releases a body that ignores shouldStop
    std::atomic<int> runs{0};         // bodies that began
    std::atomic<int> releasedRuns{0}; // releases the bodies of the first this many runs
    std::atomic<int64_t> selfStopMicros{-1};
    std::atomic<bool> selfStopResult{false};
    std::atomic<bool> throwBefore{false}; // beforeExecute raises an exception
    std::atomic<bool> throwAfter{false};  // afterExecute raises an exception
};

enum class Body {
    Cooperative,  // loops on shouldStop, sleeping with sleepThread(1000)
    CountingFast, // loops on shouldStop, sleeping with sleepThread(5), counting loops
    IgnoresStop,  // plain sleeps until letGo
    StopsItself,  // calls stop on its own object, then returns
    Throws,       // raises an exception
    Returns,      // returns at once
};

class TestThread : public unaThread {
public:
    TestThread(Record& record, Body body, bool active = false, bool refuseStart = false)
        : unaThread(active), m_record(record), m_body(body), m_refuseStart(refuseStart)
    {
    }

protected:
    int32_t execute(uint32_t) override
    {
        m_record.bodyThreadId = platform::currentThreadId();
        int32_t result = 7;
        switch (m_body) {
        case Body::Cooperative:
            while (!shouldStop())
                sleepThread(1000);
            break;
        case Body::CountingFast:
            while (!shouldStop()) {
                m_record.loops.fetch_add(1);
                sleepThread(5);
            }
            break;
        case Body::IgnoresStop: {
            const int run = ++m_record.runs;
            while (!m_record.letGo && m_record.releasedRuns < run)
                platform::sleepMs(5);
            m_ownField = 1; // touches the object: it must still be alive
            break;
        }
        case Body::StopsItself: {
            const uint64_t start = platform::monotonicMicros();
            m_record.selfStopResult = stop(-1, false);
            m_record.selfStopMicros = int64_t(platform::monotonicMicros() - start);
            break;
        }
        case Body::Throws:
            throw std::runtime_error("body failed");
        case Body::Returns:
            break;
        }
        m_record.bodyLeft = true;
        return result;
    }

    bool doStart() override { return !m_refuseStart; }
    void beforeExecute() override
    {
        m_record.beforeExecute.fetch_add(1);
        if (m_record.throwBefore)
            throw std::runtime_error("before failed");
    }
    void afterExecute() override
    {
        m_record.afterExecute.fetch_add(1);
        if (m_record.throwAfter)
            throw std::runtime_error("after failed");
    }

private:
    Record& m_record;
    Body m_body;
    bool m_refuseStart;
    int m_ownField = 0;
};

uint64_t millisSince(uint64_t startMicros)
{
    return (platform::monotonicMicros() - startMicros) / 1000;
}

} // namespace

TEST(unaThread, StartRunsTheBodyAndACooperativeStopEndsItQuickly)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Cooperative));
    EXPECT_EQ(t->status(), unatsStopped);
    ASSERT_TRUE(t->start(10000));
    EXPECT_EQ(t->status(), unatsRunning);
    EXPECT_TRUE(t->waitForExecute(0));
    EXPECT_NE(t->getHandle(), nullptr);
    EXPECT_NE(t->getThreadId(), 0u);
    EXPECT_NE(t->getThreadId(), platform::currentThreadId());
    EXPECT_EQ(r.beforeExecute.load(), 1);
    EXPECT_TRUE(t->start(10000)); // already running: nothing happens

    const uint64_t start = platform::monotonicMicros();
    EXPECT_TRUE(t->stop(3000, false));
    EXPECT_LT(millisSince(start), 1500u); // woken from its 1000 ms sleep, well under the timeout
    EXPECT_EQ(t->status(), unatsStopped);
    EXPECT_FALSE(t->shouldStop());
    EXPECT_EQ(t->getExitCode(), 7);
    EXPECT_EQ(r.afterExecute.load(), 1);
    EXPECT_EQ(r.bodyThreadId.load(), t->getThreadId());
    EXPECT_EQ(t->getHandle(), nullptr);
    EXPECT_FALSE(t->waitForExecute(0));
    EXPECT_TRUE(t->stop(3000, false)); // stopped: nothing to do
}

TEST(unaThread, ForcedStopGivesUpABodyThatIgnoresTheRequest)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::IgnoresStop));
    ASSERT_TRUE(t->start(10000));
    const uint64_t start = platform::monotonicMicros();
    EXPECT_TRUE(t->stop(100, true));
    const uint64_t took = millisSince(start);
    EXPECT_GE(took, 95u);
    EXPECT_LT(took, 2000u); // nominally 100 to 200 ms
    EXPECT_EQ(t->status(), unatsStopped);
    EXPECT_EQ(t->getExitCode(), unaThread::forcedStopExitCode);
    EXPECT_FALSE(t->waitForExecute(0));

    // The given-up body finishes later and is kept out of the object from then on.
    r.letGo = true;
    ASSERT_TRUE(waitUntil([&] { return r.bodyLeft.load(); }));
    platform::sleepMs(50);
    EXPECT_EQ(r.afterExecute.load(), 0);
    EXPECT_EQ(t->status(), unatsStopped);
    EXPECT_EQ(t->getExitCode(), unaThread::forcedStopExitCode);
}

TEST(unaThread, NonForcedStopOfABodyThatIgnoresItLeavesItStopping)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::IgnoresStop));
    ASSERT_TRUE(t->start(10000));
    EXPECT_TRUE(t->stop(100, false));
    EXPECT_EQ(t->status(), unatsStopping);
    EXPECT_TRUE(t->shouldStop());
    r.letGo = true;
    ASSERT_TRUE(waitUntil([&] { return t->status() == unatsStopped; }));
    EXPECT_EQ(r.afterExecute.load(), 1);
    EXPECT_EQ(t->getExitCode(), 7);
}

TEST(unaThread, ABodyMayStopItsOwnThread)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::StopsItself));
    t->start(10000);
    ASSERT_TRUE(waitUntil([&] { return t->status() == unatsStopped; }));
    EXPECT_TRUE(r.selfStopResult.load());
    EXPECT_GE(r.selfStopMicros.load(), 0);
    EXPECT_LT(r.selfStopMicros.load(), 1000000); // did not wait for itself (default 3000 ms)
    EXPECT_EQ(r.afterExecute.load(), 1);
}

TEST(unaThread, ARefusingDoStartCancelsTheStart)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Cooperative, false, true));
    EXPECT_FALSE(t->start(10000));
    EXPECT_EQ(t->status(), unatsStopped);
    EXPECT_EQ(t->getThreadId(), 0u);
    EXPECT_EQ(r.beforeExecute.load(), 0);
}

TEST(unaThread, ActiveThreadsStartWhenConstructionCompletes)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Cooperative, true));
    EXPECT_EQ(t->status(), unatsRunning);
    EXPECT_TRUE(t->stop(3000, false));
}

TEST(unaThread, RestartingReusesTheSlotWithANewSystemThread)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Cooperative));
    const uint32_t index = t->globalIndex();
    ASSERT_NE(index, unaThread::noGlobalIndex);
    ASSERT_TRUE(t->start(10000));
    const uint32_t firstId = t->getThreadId();
    ASSERT_TRUE(t->stop(3000, false));
    ASSERT_TRUE(t->start(10000));
    EXPECT_EQ(t->globalIndex(), index);
    EXPECT_NE(t->getThreadId(), firstId);
    EXPECT_EQ(t->status(), unatsRunning);
    ASSERT_TRUE(t->stop(3000, false));
    EXPECT_EQ(r.beforeExecute.load(), 2);
    EXPECT_EQ(r.afterExecute.load(), 2);
}

TEST(unaThread, StartAgainAfterAForcedStopOnceTheOldBodyHasLeft)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::IgnoresStop));
    ASSERT_TRUE(t->start(10000));
    EXPECT_TRUE(t->stop(50, true));
    r.letGo = true;
    ASSERT_TRUE(waitUntil([&] { return r.bodyLeft.load(); }));
    // The old thread may still be on its way out of the object: start waits for that.
    r.bodyLeft = false;
    r.letGo = false;
    ASSERT_TRUE(t->start(10000));
    EXPECT_EQ(t->status(), unatsRunning);
    EXPECT_TRUE(waitUntil([&] { return r.beforeExecute.load() == 2; }));
    r.letGo = true;
    ASSERT_TRUE(waitUntil([&] { return t->status() == unatsStopped; }));
    EXPECT_TRUE(r.bodyLeft.load());
    EXPECT_EQ(t->getExitCode(), 7);
    EXPECT_EQ(r.afterExecute.load(), 1); // the new run only
}

// A new run cannot enter the object while a body given up by a forced stop is still inside:
// start must not report a thread whose body never runs.
TEST(unaThread, StartFailsWhileAGivenUpBodyStaysInsideForTheWholeTimeout)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::IgnoresStop));
    ASSERT_TRUE(t->start(10000));
    EXPECT_TRUE(t->stop(50, true));
    ASSERT_EQ(t->getExitCode(), unaThread::forcedStopExitCode);

    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(t->start(200));
    EXPECT_GE(millisSince(start), 195u); // it waited its timeout for the old body
    EXPECT_EQ(t->status(), unatsStopped);
    // No new run began (and ended without its body): the result is still the forced stop's.
    EXPECT_EQ(t->getExitCode(), unaThread::forcedStopExitCode);
    EXPECT_EQ(r.beforeExecute.load(), 1);

    // A start that is waiting when the old body leaves goes on and runs the new body.
    bool started = false;
    std::thread starter([&] { started = t->start(10000); });
    platform::sleepMs(50); // the start is waiting now, or soon; either way it must succeed
    r.releasedRuns = 1;    // the old body only
    starter.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(t->status(), unatsRunning);
    EXPECT_TRUE(waitUntil([&] { return r.beforeExecute.load() == 2; }));
    r.letGo = true;
    ASSERT_TRUE(waitUntil([&] { return t->status() == unatsStopped; }));
    EXPECT_EQ(t->getExitCode(), 7);
    EXPECT_EQ(r.afterExecute.load(), 1); // the new run's; the given-up body never comes back in
}

TEST(unaThread, DestroyingARunningThreadStopsItFirst)
{
    Record r;
    TestThread* t = unaCreate<TestThread>(r, Body::Cooperative);
    ASSERT_TRUE(t->start(10000));
    const uint64_t start = platform::monotonicMicros();
    unaFree(t);
    EXPECT_LT(millisSince(start), 1000u);
    EXPECT_TRUE(r.bodyLeft.load());
    EXPECT_EQ(r.afterExecute.load(), 1); // ended normally, while the object was whole
}

TEST(unaThread, DestructionWaitsForAGivenUpBodyAndNeverCallsIntoTheObjectAgain)
{
    Record r;
    TestThread* t = unaCreate<TestThread>(r, Body::IgnoresStop);
    ASSERT_TRUE(t->start(10000));
    std::atomic<bool> freed{false};
    std::thread destroyer([&] {
        unaFree(t); // forced stop after 1000 ms, then waits until the body has left
        freed = true;
    });
    platform::sleepMs(1300);
    EXPECT_FALSE(freed.load());
    r.letGo = true;
    destroyer.join();
    EXPECT_TRUE(r.bodyLeft.load());
    platform::sleepMs(50); // the old thread's end steps
    EXPECT_EQ(r.afterExecute.load(), 0);
}

TEST(unaThread, ExceptionsFromTheBodyEndTheThreadWithResultMinusOne)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Throws));
    t->start(10000);
    ASSERT_TRUE(waitUntil([&] { return t->status() == unatsStopped; }));
    EXPECT_EQ(t->getExitCode(), -1);
    EXPECT_EQ(r.afterExecute.load(), 1);
    EXPECT_EQ(t->droppedExceptions(), 1u);
}

TEST(unaThread, EveryDroppedExceptionIsCountedPerObject)
{
    struct Case {
        const char* name;
        bool throwBefore;
        Body body;
        bool throwAfter;
        uint64_t dropped; // per run
        int32_t exitCode;
    };
    const Case cases[] = {
        {"nothing raises", false, Body::Returns, false, 0, 7}, {"beforeExecute", true, Body::Returns, false, 1, 7},
        {"execute", false, Body::Throws, false, 1, -1},        {"afterExecute", false, Body::Returns, true, 1, 7},
        {"all three", true, Body::Throws, true, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r.throwBefore = c.throwBefore;
        r.throwAfter = c.throwAfter;
        unaPtr<TestThread> t(unaCreate<TestThread>(r, c.body));
        Record quiet;
        unaPtr<TestThread> other(unaCreate<TestThread>(quiet, Body::Returns));
        for (uint64_t run = 1; run <= 2; ++run) {
            // A body that returns at once may have ended before start looks, so start's result
            // is not the point here; the run's end is.
            t->start(10000);
            other->start(10000);
            ASSERT_TRUE(waitUntil([&] {
                return r.afterExecute.load() == int(run) && quiet.afterExecute.load() == int(run) &&
                       t->status() == unatsStopped && other->status() == unatsStopped;
            }));
            EXPECT_EQ(t->getExitCode(), c.exitCode);
            EXPECT_EQ(t->droppedExceptions(), run * c.dropped); // counted since construction
            EXPECT_EQ(other->droppedExceptions(), 0u);          // and per object
        }
    }
}

TEST(unaThread, PauseHoldsTheBodyInItsSleepUntilResume)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::CountingFast));
    ASSERT_TRUE(t->start(10000));
    ASSERT_TRUE(waitUntil([&] { return r.loops.load() >= 3; }));

    EXPECT_TRUE(t->pause());
    EXPECT_EQ(t->status(), unatsPaused);
    platform::sleepMs(30); // the body reaches its next sleep
    const int held = r.loops.load();
    platform::sleepMs(100);
    EXPECT_EQ(r.loops.load(), held);

    EXPECT_TRUE(t->resume());
    EXPECT_EQ(t->status(), unatsRunning);
    EXPECT_TRUE(waitUntil([&] { return r.loops.load() > held + 2; }));

    EXPECT_TRUE(t->pause());
    const uint64_t start = platform::monotonicMicros();
    EXPECT_TRUE(t->stop(3000, false)); // a paused thread is resumed and stopped
    EXPECT_LT(millisSince(start), 2000u);
    EXPECT_EQ(t->status(), unatsStopped);
    EXPECT_FALSE(t->resume()); // nothing to resume
    EXPECT_FALSE(t->pause());
}

TEST(unaThread, PriorityIsAppliedWhileRunningAndKeptForTheNextStart)
{
    Record r;
    unaPtr<TestThread> t(unaCreate<TestThread>(r, Body::Cooperative));
    EXPECT_EQ(t->priority(), platform::ThreadPriorityNormal);
    t->setPriority(platform::ThreadPriorityAboveNormal);
    EXPECT_EQ(t->priority(), platform::ThreadPriorityAboveNormal);
    ASSERT_TRUE(t->start(10000));
    EXPECT_EQ(platform::getThreadPriority(t->getHandle()), platform::ThreadPriorityAboveNormal);
    t->setPriority(platform::ThreadPriorityTimeCritical);
    EXPECT_EQ(t->priority(), platform::ThreadPriorityTimeCritical);
    EXPECT_EQ(platform::getThreadPriority(t->getHandle()), platform::ThreadPriorityTimeCritical);
    EXPECT_TRUE(t->stop(3000, false));
}

TEST(unaThread, TheBaseBodyRunsOnExecute)
{
    unaPtr<unaThread> t(unaCreate<unaThread>());
    std::atomic<unaThread*> seen{nullptr};
    t->setOnExecute([&](unaThread* self) -> int32_t {
        seen = self;
        while (!self->shouldStop())
            self->sleepThread(1000);
        return 55;
    });
    ASSERT_TRUE(t->start(10000));
    EXPECT_TRUE(t->stop(3000, false));
    EXPECT_EQ(seen.load(), t.get());
    EXPECT_EQ(t->getExitCode(), 55);

    unaPtr<unaThread> plain(unaCreate<unaThread>());
    plain->start(10000);
    ASSERT_TRUE(waitUntil([&] { return plain->status() == unatsStopped; }));
    EXPECT_EQ(plain->getExitCode(), 0);
}

TEST(unaThread, SleepThreadIsCutShortByWakeUpAndRemembersAnEarlyOne)
{
    unaPtr<unaThread> t(unaCreate<unaThread>());
    EXPECT_FALSE(t->sleepThread(10));
    t->wakeUp();
    const uint64_t start = platform::monotonicMicros();
    EXPECT_TRUE(t->sleepThread(5000));
    EXPECT_LT(millisSince(start), 1000u);
}

TEST(unaThread, WhenAllSlotsAreTakenCreateReportsNoIndexAndStartFails)
{
    std::vector<unaPtr<unaThread>> threads;
    unaPtr<unaThread> last;
    for (uint32_t i = 0; i <= unaThread::threadTableSize; ++i) {
        last.reset(unaCreate<unaThread>());
        if (last->globalIndex() == unaThread::noGlobalIndex)
            break;
        threads.push_back(std::move(last));
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->globalIndex(), unaThread::noGlobalIndex);
    EXPECT_FALSE(last->start(10000));
    EXPECT_EQ(last->status(), unatsStopped);
    EXPECT_TRUE(last->stop(100, true));
    EXPECT_FALSE(last->waitForExecute(0));
    EXPECT_EQ(last->getHandle(), nullptr);
    last.reset();

    // A freed slot is given to the next object.
    const uint32_t freedIndex = threads.back()->globalIndex();
    threads.pop_back();
    unaPtr<unaThread> again(unaCreate<unaThread>());
    EXPECT_EQ(again->globalIndex(), freedIndex);
}
