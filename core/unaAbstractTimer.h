#pragma once
// unaAbstractTimer: a periodic timer object that calls its onTimer handler every interval ms
// on a thread of the timing service, never on the owner's thread.
//
// A derived class provides the periodic source (doStart/doStop) and feeds every period into
// timerTick. A tick takes the timer's lock shared (for half the interval at most, otherwise the
// tick is skipped), so ticks never wait for each other; stopping takes it exclusively and so
// waits for a tick in progress. Exceptions from the handler are dropped (and counted). A handler's work must
// fit well within the interval.
//
// start, stop, pause, resume and setInterval may be called from any thread, the handler
// included; start, stop and interval changes are carried out one at a time. Set onTimer
// before start.

#include "core/unaObject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class unaAbstractTimer;

/// Tick handler; sender is the timer. Runs on the timing service's thread.
using unaTimerEvent = std::function<void(unaAbstractTimer* sender)>;

class unaAbstractTimer : public unaObject {
public:
    /// Stores the interval (ms); the timer starts stopped.
    explicit unaAbstractTimer(uint32_t interval = 1000);

    /// The base tear-down, then stop; also waits for a tick still in progress. A handler must
    /// not destroy its own timer.
    void BeforeDestruction() override;

    /// Starts the periodic source when not running (and resumes a paused timer). True when
    /// the timer runs afterwards.
    bool start();
    /// Stops the periodic source when running; once it returns no tick of this timer runs
    /// (a handler that stops its own timer finishes its current tick). A tick in progress is
    /// waited for as doStop says: on unaMMTimer until it has returned, however long it takes.
    void stop();
    /// Ticks are ignored while paused; the source keeps running.
    void pause() { f_isPaused = true; }
    void resume() { f_isPaused = false; }
    bool isRunning() const { return f_isRunning; }
    bool isPaused() const { return f_isPaused; }

    uint32_t interval() const { return f_interval; }
    /// A new value stops the timer, lets changeInterval adjust it, stores it and starts the
    /// timer again when it was running. The same value changes nothing.
    void setInterval(uint32_t value);

    /// The timer's lock, always shared: keeps ticks from being stopped mid-way.
    bool enter(int32_t timeout) { return acquire(true, timeout); }
    void leave() { releaseRO(); }

    /// Exceptions raised by doTimer or onTimer and dropped by their tick, since construction.
    /// Nothing is logged; this count shows that something was dropped. Any thread.
    uint64_t droppedExceptions() const { return f_droppedExceptions.load(std::memory_order_relaxed); }

    const unaTimerEvent& onTimer() const { return f_onTimerEvent; }
    void setOnTimer(unaTimerEvent handler) { f_onTimerEvent = std::move(handler); }

protected:
    /// One period's work, called by the periodic source on its thread.
    void timerTick();

    /// Called on every tick before onTimer. Base: nothing.
    virtual void doTimer();
    /// Called while the interval changes, before the new value is stored; may adjust it.
    virtual void changeInterval(uint32_t& interval);
    /// Starts the periodic source; true when it runs.
    virtual bool doStart() = 0;
    /// Stops the periodic source. Base: waits for a tick in progress by taking the lock
    /// exclusively, giving up after 5000 ms; a source that already waits for its running tick
    /// when it stops (unaMMTimer) leaves nothing for this step.
    virtual void doStop();

private:
    bool lockControl();
    void startLocked();
    void stopLocked();
    void waitForTick();

    std::atomic<uint32_t> f_interval;
    std::atomic<bool> f_isRunning{false};
    std::atomic<bool> f_isPaused{false};
    unaTimerEvent f_onTimerEvent;

    // Serialises start, stop and interval changes. A handler's own call cannot simply wait for
    // it: a stop on another thread may hold it while waiting for that very handler to return.
    std::mutex f_control;
    std::atomic<bool> f_stopping{false};   // a stop holding f_control waits for ticks
    std::atomic<uint32_t> f_tickThread{0}; // thread inside a tick, 0 when none
    std::atomic<uint64_t> f_droppedExceptions{0};
};
