#pragma once
// Event objects with manual or automatic reset, the stand-in for the system's event handles.
//
// An auto-reset event stays set until one wait consumes it; a manual-reset event stays set
// until reset. waitAny waits on several events at once and reports the first one signalled.
// Every operation is thread-safe; set and reset never block for long (a short mutex).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

class Event {
public:
    /// Result of waitAny when nothing was signalled in time.
    static constexpr int WaitTimeout = -1;
    /// Result of waitAny for a call it cannot serve (no events, a null event).
    static constexpr int WaitFailed = -2;
    /// Timeout value meaning "wait without limit".
    static constexpr int32_t Infinite = -1;

    Event(bool manualReset, bool initialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isManualReset() const { return manualReset_; }

    /// Waits up to timeoutMs (Infinite: no limit; other negatives count as their absolute
    /// value). True when the event was signalled in time; an auto-reset event is consumed.
    bool wait(int32_t timeoutMs);

    /// Waits until one of events[0..count-1] is signalled and returns its index (the lowest
    /// index when several are); consumes an auto-reset event it reports. WaitTimeout when
    /// the time ran out, WaitFailed for an empty set or a null entry.
    static int waitAny(Event* const* events, int count, int32_t timeoutMs);

private:
    struct MultiWaiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool fired = false;
    };

    bool tryConsumeLocked();
    void addWaiter(MultiWaiter* w);
    void removeWaiter(MultiWaiter* w);

    const bool manualReset_;
    bool signaled_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<MultiWaiter*> waiters_; // waitAny calls parked on this event
};

} // namespace platform
