#pragma once
// unaThread: a worker thread whose body is the virtual execute.
//
// start creates a system thread and waits until the body runs; stop asks the body to return
// (shouldStop becomes true and a sleepThread in progress is cut short) and waits for it, with
// an optional forced stop after the timeout; pause and resume hold the body in sleepThread.
// The state the system thread needs (status, stop flag, handle, identifier, events, the object)
// lives in a slot of a process-wide table addressed by globalIndex, not in the object, so a
// thread that outlives its object never touches it.
//
// start, stop, pause, resume, wakeUp and the queries may be called from any thread; set
// onExecute before start. A body loops until shouldStop() is true and sleeps with sleepThread.
//
// Object life: destruction (unaFree) stops the thread (1000 ms, forced) and detaches the object
// from its slot; it returns only once no system thread is inside the object any more.

#include "core/unaEvent.h"
#include "core/unaObject.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>

enum unaThreadStatus : int32_t {
    unatsStopped = 0,      // no system thread runs for this object
    unatsStopping = 1,     // a stop was requested; the body has not returned yet
    unatsPaused = 2,       // the body is held (in sleepThread)
    unatsRunning = 3,      // the body runs
    unatsBeforeRunning = 4 // the system thread was made and has not entered the body yet
};

class unaThread;

/// Body callback used by the base execute; returns the thread's result.
using unaThreadOnExecuteMethod = std::function<int32_t(unaThread* thread)>;

class unaThread : public unaObject {
public:
    /// Number of slots in the process-wide thread table.
    static constexpr uint32_t threadTableSize = 1024;
    /// globalIndex of an object that got no slot because all were taken. Such an object never
    /// starts (start returns false) and reports unatsStopped.
    static constexpr uint32_t noGlobalIndex = 0xFFFFFFFFu;
    /// Exit code reported for a thread whose forced stop timed out.
    static constexpr int32_t forcedStopExitCode = 1973;

    /// active: start (10000 ms) as soon as construction completes (in AfterConstruction).
    /// priority: one of the platform::ThreadPriority levels.
    explicit unaThread(bool active = false, int priority = platform::ThreadPriorityNormal);
    ~unaThread() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    /// True when the thread runs or is about to run when start returns. False when the
    /// object's lock is not had within timeout ms, doStart refuses, there is no slot, or the
    /// body does not begin within timeout ms. A body given up by a forced stop that is still
    /// inside the object is waited for within the same timeout; false if it stays.
    bool start(int32_t timeout = 10000);
    /// Asks the body to return and waits up to timeout ms (-1: the default of 3000 ms) for it.
    /// With force, a body that has not returned by then is given up: see forcedStopExitCode.
    /// True when the status is unatsStopped or unatsStopping at the end.
    bool stop(int32_t timeout = -1, bool force = false);
    /// Holds the body the next time it sleeps in sleepThread (at once when it sleeps now),
    /// until resume or stop. Returns doPause.
    bool pause();
    /// Releases a paused body. Returns doResume.
    bool resume();

    /// For the body: waits up to value ms (-1: no limit) for wakeUp. True when woken (a wakeUp
    /// that came while the body was busy makes the next call return at once). While the thread
    /// is paused the body stays in here.
    bool sleepThread(int32_t value);
    /// Cuts the body's sleepThread short.
    void wakeUp();
    /// Waits up to timeout ms until the body runs; true when it does.
    bool waitForExecute(int32_t timeout);

    /// Handle of the current system thread, null when none. Informational: it is closed when
    /// the thread ends.
    platform::ThreadHandle getHandle() const;
    /// Identifier of the last system thread made for this object, 0 when none.
    uint32_t getThreadId() const;
    /// Result of the body of the last thread that ended (forcedStopExitCode after a forced
    /// stop that timed out, -1 when the body raised an exception); 0 before.
    int32_t getExitCode() const;
    /// Exceptions raised on this object's threads and dropped there, since construction: by
    /// beforeExecute, execute and afterExecute, and by the passes of a body that catches its
    /// own (countDroppedException). Nothing is logged; this count shows that something was
    /// dropped. Any thread.
    uint64_t droppedExceptions() const { return f_droppedExceptions.load(std::memory_order_relaxed); }

    uint32_t globalIndex() const { return f_globalThreadIndex; }
    /// For the body: true when it should return soon.
    bool shouldStop() const;
    unaThreadStatus status() const;
    int priority() const;
    /// Applies the level to a running thread (stored only when that succeeds); otherwise
    /// stores it for the next start.
    void setPriority(int value);
    const unaThreadOnExecuteMethod& onExecute() const { return f_onExecute; }
    void setOnExecute(unaThreadOnExecuteMethod handler) { f_onExecute = std::move(handler); }

protected:
    /// The body; runs on the system thread. The base returns onExecute(this) when set, else 0.
    virtual int32_t execute(uint32_t globalIndex);
    /// Called by start before the system thread is made; false cancels the start.
    virtual bool doStart();
    /// Called by a non-forced stop after the status became unatsStopping; false cancels the
    /// rest of the stop.
    virtual bool doStop();
    /// Run on the new thread right before and right after execute.
    virtual void beforeExecute();
    virtual void afterExecute();
    /// Results of pause and resume. Base: the status is unatsPaused / unatsRunning.
    virtual bool doPause();
    virtual bool doResume();
    /// For a body that catches and drops an exception itself and goes on: counts it.
    void countDroppedException() { f_droppedExceptions.fetch_add(1, std::memory_order_relaxed); }

private:
    static int32_t threadMain(void* arg);

    bool setRunningFromPaused();
    void holdWhilePaused();
    void giveUpThread(uint64_t run);
    // Waits up to timeout ms until no system thread is inside the object; false if one stays
    // (or it is the calling thread).
    bool waitForGivenUpBody(int32_t timeout);
    void detachFromSlot();

    uint32_t f_globalThreadIndex = noGlobalIndex;
    bool f_initialActive = false;
    int32_t f_defaultStopTimeout = 3000;
    unaThreadOnExecuteMethod f_onExecute;
    // The three events the system thread signals belong to the slot, which keeps them until
    // both the object and the thread have let go of it; these point at them (null without a slot).
    unaEvent* f_eventStop = nullptr;
    unaEvent* f_eventHandleReady = nullptr;
    unaEvent* f_eventRunning = nullptr;
    unaPtr<unaEvent> f_sleepEvent;
    bool f_detached = false;
    std::atomic<uint64_t> f_droppedExceptions{0};
};
