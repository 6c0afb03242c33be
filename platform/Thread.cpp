#include "platform/Thread.h"

#include "platform/ThreadId.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

// How it works. createThread allocates a ThreadState shared by the handle and the thread (two
// references). The thread publishes its identifiers first, then runs proc, then records the
// result and drops its reference; closeThread detaches the pthread and drops the handle's. The
// threads are never joined: waitForThread waits on the recorded end instead, which also gives
// it a timeout.

namespace platform {

struct ThreadState {
    std::atomic<int> refs{2};
    ThreadProc proc = nullptr;
    void* arg = nullptr;
    pthread_t pthread{};

    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;  // id and tid are published
    bool finished = false; // proc has returned
    uint32_t id = 0;
    pid_t tid = 0;
    int32_t exitCode = 0;
    int priority = ThreadPriorityNormal;
};

namespace {

void releaseState(ThreadState* s)
{
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete s;
}

// The state of the calling thread when createThread made it.
thread_local ThreadState* currentState = nullptr;

void* threadMain(void* p)
{
    auto* s = static_cast<ThreadState*>(p);
    currentState = s;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->id = currentThreadId();
        s->tid = gettid();
        s->started = true;
    }
    s->cv.notify_all();
    const int32_t result = s->proc(s->arg);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->exitCode = result;
        s->finished = true;
        s->cv.notify_all();
    }
    currentState = nullptr;
    releaseState(s);
    return nullptr;
}

// Time critical stays below the kernel's interrupt threads (FIFO 50).
constexpr int timeCriticalFifoPriority = 40;

struct Scheduling {
    int policy;
    int fifoPriority; // for SCHED_FIFO
    int nice;         // for the other policies, and the fallback of SCHED_FIFO
};

Scheduling schedulingFor(int priority)
{
    if (priority >= ThreadPriorityTimeCritical)
        return {SCHED_FIFO, timeCriticalFifoPriority, -15};
    if (priority >= ThreadPriorityHighest)
        return {SCHED_OTHER, 0, -10};
    if (priority == ThreadPriorityAboveNormal)
        return {SCHED_OTHER, 0, -5};
    if (priority == ThreadPriorityNormal)
        return {SCHED_OTHER, 0, 0};
    if (priority == ThreadPriorityBelowNormal)
        return {SCHED_OTHER, 0, 5};
    if (priority > ThreadPriorityIdle)
        return {SCHED_OTHER, 0, 10};
    return {SCHED_IDLE, 0, 19};
}

// Best effort: every step that the process is not permitted to take is skipped.
void applyScheduling(pthread_t thread, pid_t tid, int priority)
{
    const Scheduling want = schedulingFor(priority);
    if (want.policy == SCHED_FIFO) {
        sched_param param{};
        param.sched_priority = want.fifoPriority;
        if (pthread_setschedparam(thread, SCHED_FIFO, &param) == 0)
            return;
    } else {
        sched_param param{};
        param.sched_priority = 0;
        pthread_setschedparam(thread, want.policy, &param);
    }
    // The nice value is per thread on Linux when addressed by the thread's own id.
    setpriority(PRIO_PROCESS, id_t(tid), want.nice);
}

std::chrono::steady_clock::time_point deadlineFor(int32_t timeoutMs)
{
    if (timeoutMs == -1)
        return std::chrono::steady_clock::time_point::max();
    const int64_t ms = timeoutMs < 0 ? -int64_t(timeoutMs) : int64_t(timeoutMs);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

} // namespace

ThreadHandle createThread(ThreadProc proc, void* arg, uint32_t* threadId)
{
    if (proc == nullptr)
        return nullptr;
    auto* s = new ThreadState;
    s->proc = proc;
    s->arg = arg;

    // Explicit normal scheduling: a thread made by a real-time thread must not inherit it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    pthread_attr_setschedparam(&attr, &param);
    const int rc = pthread_create(&s->pthread, &attr, threadMain, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        return nullptr;
    }

    std::unique_lock<std::mutex> lock(s->mutex);
    s->cv.wait(lock, [s] { return s->started; });
    if (threadId != nullptr)
        *threadId = s->id;
    return s;
}

uint32_t getThreadId(ThreadHandle handle)
{
    if (handle == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(handle->mutex);
    return handle->id;
}

bool waitForThread(ThreadHandle handle, int32_t timeoutMs, int32_t* exitCode)
{
    if (handle == nullptr)
        return false;
    const auto deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(handle->mutex);
    if (deadline == std::chrono::steady_clock::time_point::max())
        handle->cv.wait(lock, [handle] { return handle->finished; });
    else if (!handle->cv.wait_until(lock, deadline, [handle] { return handle->finished; }))
        return false;
    if (exitCode != nullptr)
        *exitCode = handle->exitCode;
    return true;
}

void closeThread(ThreadHandle handle)
{
    if (handle == nullptr)
        return;
    pthread_detach(handle->pthread);
    releaseState(handle);
}

bool setThreadPriority(ThreadHandle handle, int priority)
{
    if (handle == nullptr)
        return false;
    // Under the state's lock the thread cannot pass its end, so its ids are still its own.
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->finished)
        return false;
    applyScheduling(handle->pthread, handle->tid, priority);
    handle->priority = priority;
    return true;
}

bool setCurrentThreadPriority(int priority)
{
    applyScheduling(pthread_self(), gettid(), priority);
    if (currentState != nullptr) {
        std::lock_guard<std::mutex> lock(currentState->mutex);
        currentState->priority = priority;
    }
    return true;
}

int getThreadPriority(ThreadHandle handle)
{
    if (handle == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(handle->mutex);
    return handle->priority;
}

bool currentThreadIsRealTime()
{
    // The kernel's view: a policy set by another thread (or a service such as RealtimeKit) by
    // the thread's id is not in pthread's record of a thread made with explicit scheduling.
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

} // namespace platform
