#pragma once
// unaMMTimer: unaAbstractTimer on the multimedia timer service (platform/PeriodicTimer.h).
//
// Each start makes one periodic event of the service at the current interval; ticks arrive on
// the service's thread for that event. Changing the interval also asks the service for a
// matching timer resolution (minPeriod, or a tenth of the interval when minPeriod is 0, never
// below the service's smallest period); the request is made once per interval change and
// withdrawn when the timer is destroyed.

#include "core/unaAbstractTimer.h"
#include "platform/MMSystem.h"

#include <atomic>
#include <cstdint>

class unaMMTimer : public unaAbstractTimer {
public:
    /// Reads the service's capabilities; no resolution is requested until the interval changes.
    explicit unaMMTimer(uint32_t interval = 1000, uint32_t minPeriod = 0);
    ~unaMMTimer() override;

    /// The base tear-down (which stops the timer), then the resolution request is withdrawn.
    void BeforeDestruction() override;

    uint32_t minPeriod() const { return f_minPeriod; }
    /// Takes effect at the next interval change.
    void setMinPeriod(uint32_t value) { f_minPeriod = value; }
    /// The resolution currently requested from the service, 0 when none.
    uint32_t lastMinPeriod() const { return f_lastMinPeriod; }

protected:
    void changeInterval(uint32_t& interval) override;
    /// Starts a periodic event. Reports true even when the service refuses the event; such a
    /// timer never ticks.
    bool doStart() override;
    /// Kills the event, which waits without a limit until a tick in progress has returned (with
    /// a limit, a late handler could still run in a timer that is freed meanwhile); the
    /// inherited step then finds no tick left.
    void doStop() override;

private:
    static void timerProc(uint32_t timerId, void* user);
    void killEvent();
    void releaseResolution();

    std::atomic<uint32_t> f_timeEvent{0};
    std::atomic<uint32_t> f_minPeriod;
    std::atomic<uint32_t> f_lastMinPeriod{0};
    TIMECAPS f_caps{};
};
