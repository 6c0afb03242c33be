/*
 * Checks threads through their handles: ids, exit codes, timed waits, detaching and priorities.
 * Several tests park a thread on an event, look at it while it is certainly still running, then
 * release it, wait for its end and close the handle. The state a thread works on is mostly a local
 * of the test, so the wait has to come before the test returns; the detached thread uses static
 * events instead.
 */
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;

namespace {

// Shared by a test and the thread it parks. result is a plain integer because it is set before the
// thread is created.
struct Probe {
    // 0 until the thread has run, which lets a test poll for its start.
    std::atomic<uint32_t> seenId{0};
    Event release{true, false};
    int32_t result = 0;
};

// Stores the id before it waits, so a non-zero seenId means that the thread is up and about to
// park.
int32_t recordIdAndWait(void* arg)
{
    auto* p = static_cast<Probe*>(arg);
    p->seenId.store(currentThreadId());
    p->release.wait(Event::Infinite);
    return p->result;
}

// The argument is the number itself packed into the pointer, so nothing has to be kept alive for
// the thread.
int32_t returnArgument(void* arg)
{
    return int32_t(reinterpret_cast<intptr_t>(arg));
}

} // namespace

TEST(Thread, RunsTheFunctionAndReportsItsIdAndExitCode)
{
    Probe p;
    p.result = 42;
    uint32_t id = 0;
    ThreadHandle h = createThread(recordIdAndWait, &p, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, currentThreadId());
    // The id is there as soon as createThread returns, whether or not the thread has run yet.
    EXPECT_EQ(getThreadId(h), id);

    int32_t code = -1;
    EXPECT_FALSE(waitForThread(h, 20, &code)); // still waiting for release
    p.release.set();
    EXPECT_TRUE(waitForThread(h, 10000, &code));
    EXPECT_EQ(code, 42);
    EXPECT_EQ(p.seenId.load(), id); // the id is the one the thread itself sees
    closeThread(h);
}

TEST(Thread, WaitTimesOutAfterRoughlyTheTimeout)
{
    Probe p;
    ThreadHandle h = createThread(recordIdAndWait, &p);
    ASSERT_NE(h, nullptr);
    const uint64_t start = monotonicMicros();
    EXPECT_FALSE(waitForThread(h, 50));
    const uint64_t tookUs = monotonicMicros() - start;
    // 1 ms of slack below the 50 ms; the 2 s above leave room for a loaded machine.
    EXPECT_GE(tookUs, 49000u);
    EXPECT_LT(tookUs, 2000000u);
    p.release.set();
    // A wait that timed out leaves the handle usable, so the same thread can be waited for again.
    EXPECT_TRUE(waitForThread(h, -1));
    closeThread(h);
}

TEST(Thread, ClosingTheHandleOfARunningThreadDetachesIt)
{
    // Static, so that they outlive the detached thread whatever happens.
    static Event release{true, false};
    static Event done{true, false};
    ThreadHandle h = createThread(
        [](void*) -> int32_t {
            release.wait(Event::Infinite);
            done.set();
            return 0;
        },
        nullptr);
    ASSERT_NE(h, nullptr);
    // The thread is still running for certain, because release is set only afterwards. With the
    // handle gone, done is the one sign that it finished.
    closeThread(h); // the thread goes on without its handle
    release.set();
    EXPECT_TRUE(done.wait(10000));
}

TEST(Thread, ManyThreadsGetDistinctIds)
{
    constexpr int count = 16;
    ThreadHandle handles[count];
    uint32_t ids[count];
    for (int i = 0; i < count; ++i) {
        handles[i] = createThread(returnArgument, reinterpret_cast<void*>(intptr_t(i)), &ids[i]);
        ASSERT_NE(handles[i], nullptr);
    }
    for (int i = 0; i < count; ++i) {
        int32_t code = -1;
        EXPECT_TRUE(waitForThread(handles[i], 10000, &code));
        EXPECT_EQ(code, i);
        // Compares each id with the earlier ones, so every pair is checked once.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
        closeThread(handles[i]);
    }
}

TEST(Thread, PriorityIsTakenForRunningThreadsAndRefusedForFinishedOnes)
{
    Probe p;
    ThreadHandle h = createThread(recordIdAndWait, &p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(getThreadPriority(h), ThreadPriorityNormal);
    const int levels[] = {ThreadPriorityAboveNormal, ThreadPriorityHighest, ThreadPriorityTimeCritical,
                          ThreadPriorityBelowNormal, ThreadPriorityNormal};
    for (int level : levels) {
        EXPECT_TRUE(setThreadPriority(h, level)) << level;
        EXPECT_EQ(getThreadPriority(h), level);
    }
    p.release.set();
    EXPECT_TRUE(waitForThread(h, 10000));
    // The handle is still open here; the refusal comes from the thread having ended.
    EXPECT_FALSE(setThreadPriority(h, ThreadPriorityHighest));
    closeThread(h);

    // A level the thread sets for itself is seen through its handle too.
    Probe q;
    h = createThread(
        [](void* a) -> int32_t {
            setCurrentThreadPriority(ThreadPriorityAboveNormal);
            return recordIdAndWait(a);
        },
        &q);
    ASSERT_NE(h, nullptr);
    // The thread sets its priority before it stores its id, so the level is in place once this
    // loop ends.
    while (q.seenId.load() == 0)
        sleepMs(1);
    EXPECT_EQ(getThreadPriority(h), ThreadPriorityAboveNormal);
    q.release.set();
    EXPECT_TRUE(waitForThread(h, 10000));
    closeThread(h);

    // A null handle is refused or ignored, not followed.
    EXPECT_FALSE(setThreadPriority(nullptr, ThreadPriorityHighest));
    EXPECT_FALSE(waitForThread(nullptr, 0));
    closeThread(nullptr);
}

TEST(Thread, NewThreadsStartWithNormalSchedulingEvenFromARealTimeThread)
{
    struct Result {
        bool creatorRealTime = false;
        // Starts with the failing value, so the test cannot pass if the child's answer never
        // arrives.
        bool childRealTime = true;
    } result;
    // A thread of its own takes the real-time level, so the thread that runs the tests keeps its
    // normal scheduling.
    ThreadHandle h = createThread(
        [](void* a) -> int32_t {
            auto* r = static_cast<Result*>(a);
            setCurrentThreadPriority(ThreadPriorityTimeCritical);
            r->creatorRealTime = currentThreadIsRealTime();
            ThreadHandle child =
                createThread([](void*) -> int32_t { return currentThreadIsRealTime() ? 1 : 0; }, nullptr);
            // Stays -1 if the wait fails, which then counts as real-time and fails the test.
            int32_t code = -1;
            waitForThread(child, 10000, &code);
            closeThread(child);
            r->childRealTime = code != 0;
            return 0;
        },
        &result);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(waitForThread(h, 10000));
    closeThread(h);
    // Real-time scheduling is only had where the process may; the child never inherits it.
    EXPECT_FALSE(result.childRealTime);
    if (!result.creatorRealTime)
        GTEST_LOG_(INFO) << "real-time scheduling not permitted here; checked the fallback only";
}
