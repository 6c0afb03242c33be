#include "core/unaMMTimer.h"

#include "platform/PeriodicTimer.h"

unaMMTimer::unaMMTimer(uint32_t interval, uint32_t minPeriod) : unaAbstractTimer(interval), f_minPeriod(minPeriod)
{
    platform::timeGetDevCaps(&f_caps, sizeof f_caps);
}

unaMMTimer::~unaMMTimer()
{
    // Safety net for an object deleted without BeforeDestruction: no tick may reach it.
    killEvent();
    releaseResolution();
}

void unaMMTimer::BeforeDestruction()
{
    unaAbstractTimer::BeforeDestruction();
    killEvent(); // an event left by racing start and stop calls
    releaseResolution();
}

void unaMMTimer::timerProc(uint32_t /*timerId*/, void* user)
{
    static_cast<unaMMTimer*>(user)->timerTick();
}

bool unaMMTimer::doStart()
{
    // Exchanging the identifier makes sure that no event is ever left without an owner.
    const uint32_t id = platform::timeSetEvent(interval(), 0, timerProc, this);
    const uint32_t previous = f_timeEvent.exchange(id);
    if (previous != 0)
        platform::timeKillEvent(previous);
    return true;
}

void unaMMTimer::doStop()
{
    killEvent();
    unaAbstractTimer::doStop();
}

void unaMMTimer::killEvent()
{
    // Identifier 0 (a refused event) is passed on too; the service answers it with an error.
    platform::timeKillEvent(f_timeEvent.exchange(0));
}

void unaMMTimer::changeInterval(uint32_t& interval)
{
    uint32_t period = f_minPeriod != 0 ? f_minPeriod.load() : interval / 10;
    if (period < f_caps.wPeriodMin)
        period = f_caps.wPeriodMin;
    if (period == f_lastMinPeriod)
        return;
    releaseResolution();
    if (platform::timeBeginPeriod(period) == MMSYSERR_NOERROR)
        f_lastMinPeriod = period;
}

void unaMMTimer::releaseResolution()
{
    const uint32_t period = f_lastMinPeriod.exchange(0);
    if (period != 0)
        platform::timeEndPeriod(period);
}
