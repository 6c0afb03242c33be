#include "core/unaAbstractTimer.h"

#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace {
constexpr int32_t stopWaitTimeoutMs = 5000;
} // namespace

unaAbstractTimer::unaAbstractTimer(uint32_t interval) : f_interval(interval) {}

void unaAbstractTimer::BeforeDestruction()
{
    unaObject::BeforeDestruction();
    stop();
    // A handler that stopped its own timer may still be finishing that tick: wait for it too.
    waitForTick();
}

// A call from inside a tick waits for the control lock only while no stop holds it: that stop
// waits for this tick, and it stops the timer anyway. Other callers simply wait.
bool unaAbstractTimer::lockControl()
{
    if (f_tickThread != platform::currentThreadId()) {
        f_control.lock();
        return true;
    }
    for (;;) {
        if (f_control.try_lock())
            return true;
        if (f_stopping)
            return false;
        platform::sleepMs(1);
    }
}

bool unaAbstractTimer::start()
{
    if (lockControl()) {
        startLocked();
        f_control.unlock();
    }
    return f_isRunning;
}

void unaAbstractTimer::startLocked()
{
    if (!f_isRunning)
        f_isRunning = doStart();
    else if (f_isPaused)
        resume();
}

void unaAbstractTimer::stop()
{
    if (!lockControl())
        return;
    stopLocked();
    f_control.unlock();
}

void unaAbstractTimer::stopLocked()
{
    if (!f_isRunning)
        return;
    f_stopping = true;
    doStop();
    f_isRunning = false;
    f_stopping = false;
}

void unaAbstractTimer::setInterval(uint32_t value)
{
    if (value == f_interval || !lockControl())
        return;
    const bool wasRunning = f_isRunning;
    stopLocked();
    try {
        changeInterval(value);
        f_interval = value;
    } catch (...) {
        // the timer restarts with its old interval
    }
    if (wasRunning)
        startLocked();
    f_control.unlock();
}

void unaAbstractTimer::timerTick()
{
    if (f_isPaused)
        return;
    // Half the interval at most: a tick that cannot have the lock (the timer is being
    // stopped) is skipped rather than delayed into the next one.
    if (!acquire(true, int32_t(f_interval / 2)))
        return;
    f_tickThread = platform::currentThreadId();
    try {
        doTimer();
        if (f_onTimerEvent)
            f_onTimerEvent(this);
    } catch (...) {
        // a failing handler must not reach the timing service's thread
        f_droppedExceptions.fetch_add(1, std::memory_order_relaxed);
    }
    f_tickThread = 0;
    releaseRO();
}

void unaAbstractTimer::doTimer() {}

void unaAbstractTimer::changeInterval(uint32_t& /*interval*/) {}

void unaAbstractTimer::doStop()
{
    waitForTick();
}

void unaAbstractTimer::waitForTick()
{
    if (acquire(false, stopWaitTimeoutMs))
        releaseWO();
}
