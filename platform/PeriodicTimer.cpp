#include "platform/PeriodicTimer.h"

#include "platform/AudioThreadPriority.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/prctl.h>
#include <time.h>

// How it works. Every event has a thread of its own (raised as an audio thread, see
// AudioThreadPriority.h; minimal timer slack) that sleeps with clock_nanosleep to absolute deadlines on
// CLOCK_MONOTONIC: deadline n is start + n * period, so no error accumulates. After a tick
// the next deadline still ahead is chosen, which drops the missed ones. Killing an event
// marks it under its mutex and waits until a tick in progress has left proc; the thread sees
// the mark when it next wakes (it sleeps in slices of at most 50 ms for that) and ends by
// itself. The thread shares the event record with the registry, so it never touches anything
// that a kill frees.

namespace platform {

namespace {

constexpr uint64_t nsPerMs = 1000000ull;
constexpr uint64_t sleepSliceNs = 50 * nsPerMs;

uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void sleepUntilNs(uint64_t deadlineNs)
{
    timespec ts{time_t(deadlineNs / 1000000000ull), long(deadlineNs % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        // a signal cut the sleep short: sleep on to the same deadline
    }
}

struct TimerEvent {
    uint32_t id = 0;
    uint64_t periodNs = 0;
    uint64_t startNs = 0;
    TimerProc proc = nullptr;
    void* user = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    bool killed = false;
    bool inTick = false;
    uint32_t tickThreadId = 0;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<TimerEvent>> events;
    uint32_t lastId = 0;
    std::map<uint32_t, uint32_t> periodRequests; // period ms -> outstanding requests
};

// Never destroyed: timer threads may still be finishing while the process exits.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

int32_t timerThread(void* arg)
{
    // The thread owns one reference to its event, handed over through arg.
    std::unique_ptr<std::shared_ptr<TimerEvent>> holder(static_cast<std::shared_ptr<TimerEvent>*>(arg));
    TimerEvent& ev = **holder;

    raiseCurrentThreadForAudio("velmora-timer");
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        ev.tickThreadId = currentThreadId();
    }

    uint64_t deadline = ev.startNs + ev.periodNs;
    for (;;) {
        // Sleep to the deadline in slices, so that a killed event's thread ends soon.
        for (;;) {
            const uint64_t now = monotonicNs();
            if (now >= deadline)
                break;
            sleepUntilNs(deadline - now > sleepSliceNs ? now + sleepSliceNs : deadline);
            std::lock_guard<std::mutex> lock(ev.mutex);
            if (ev.killed)
                return 0;
        }
        {
            std::lock_guard<std::mutex> lock(ev.mutex);
            if (ev.killed)
                return 0;
            ev.inTick = true;
        }
        ev.proc(ev.id, ev.user);
        {
            std::lock_guard<std::mutex> lock(ev.mutex);
            ev.inTick = false;
            if (ev.killed) {
                ev.cv.notify_all();
                return 0;
            }
        }
        deadline += ev.periodNs;
        const uint64_t now = monotonicNs();
        if (deadline <= now)
            deadline += ((now - deadline) / ev.periodNs + 1) * ev.periodNs;
    }
}

} // namespace

uint32_t timeSetEvent(uint32_t periodMs, uint32_t /*resolutionMs*/, TimerProc proc, void* user)
{
    if (proc == nullptr || periodMs < timerPeriodMinMs || periodMs > timerPeriodMaxMs)
        return 0;
    auto ev = std::make_shared<TimerEvent>();
    ev->periodNs = uint64_t(periodMs) * nsPerMs;
    ev->startNs = monotonicNs();
    ev->proc = proc;
    ev->user = user;

    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        do {
            ++r.lastId;
        } while (r.lastId == 0 || r.events.count(r.lastId) != 0);
        ev->id = r.lastId;
        r.events.emplace(ev->id, ev);
    }
    auto* arg = new std::shared_ptr<TimerEvent>(ev);
    ThreadHandle thread = createThread(timerThread, arg);
    if (thread == nullptr) {
        delete arg;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.events.erase(ev->id);
        return 0;
    }
    closeThread(thread);
    return ev->id;
}

MMRESULT timeKillEvent(uint32_t timerId)
{
    std::shared_ptr<TimerEvent> ev;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.events.find(timerId);
        if (it == r.events.end())
            return MMSYSERR_INVALPARAM;
        ev = std::move(it->second);
        r.events.erase(it);
    }
    std::unique_lock<std::mutex> lock(ev->mutex);
    ev->killed = true;
    if (ev->tickThreadId != currentThreadId())
        ev->cv.wait(lock, [&] { return !ev->inTick; });
    return MMSYSERR_NOERROR;
}

MMRESULT timeGetDevCaps(TIMECAPS* caps, uint32_t size)
{
    if (caps == nullptr || size < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    caps->wPeriodMin = timerPeriodMinMs;
    caps->wPeriodMax = timerPeriodMaxMs;
    return MMSYSERR_NOERROR;
}

MMRESULT timeBeginPeriod(uint32_t periodMs)
{
    if (periodMs < timerPeriodMinMs || periodMs > timerPeriodMaxMs)
        return TIMERR_NOCANDO;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.periodRequests[periodMs];
    return MMSYSERR_NOERROR;
}

MMRESULT timeEndPeriod(uint32_t periodMs)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.periodRequests.find(periodMs);
    if (it == r.periodRequests.end())
        return TIMERR_NOCANDO;
    if (--it->second == 0)
        r.periodRequests.erase(it);
    return MMSYSERR_NOERROR;
}

uint32_t timePeriodRequests(uint32_t periodMs)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.periodRequests.find(periodMs);
    return it == r.periodRequests.end() ? 0 : it->second;
}

} // namespace platform
