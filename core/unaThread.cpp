#include "core/unaThread.h"

#include "platform/Clock.h"
#include "platform/ThreadId.h"

#include <algorithm>
#include <atomic>

// How it works. Each object owns one slot of threadTable for its life. A system thread is
// started with its slot index and a run number; it reads only its slot, and calls into the
// object only after "entering" the slot under the table lock, which succeeds only while the
// object is attached and the run is still the slot's current one.
//
// Linux cannot safely terminate or suspend a running thread, so a forced stop that times out
// gives the thread up instead: the slot's run number moves on (the thread is shut out of the
// object and of the slot's status and events from then on), its handle is closed, which
// detaches it, and the stop reports exit code 1973 and unatsStopped at once. The thread keeps
// its slot reference, and with it the slot and its events, until it really ends. Destruction
// waits until no thread is inside the object before it lets the object go, so a body that
// ignores the stop request still never runs in freed memory. Pause likewise takes effect where
// the body is known to be at rest: it is held in sleepThread until resume or stop.

namespace {

struct ThreadSlot {
    // Changed only under the table lock.
    int32_t refCount = 0; // 1 for the object, plus 1 while a system thread exists
    unaEvent* eventStop = nullptr;
    unaEvent* eventHandleReady = nullptr;
    unaEvent* eventRunning = nullptr;
    platform::ThreadHandle handle = nullptr;
    // Also read without the lock (by the body and the status queries).
    std::atomic<int32_t> status{unatsStopped};
    std::atomic<int32_t> priority{platform::ThreadPriorityNormal};
    std::atomic<bool> shouldStop{false};
    std::atomic<uint32_t> threadId{0};
    std::atomic<unaThread*> object{nullptr};
    std::atomic<bool> busy{false};       // a system thread is inside a call into the object
    std::atomic<uint32_t> busyThread{0}; // which one
    std::atomic<bool> released{true};    // the object is gone or not attached yet
    std::atomic<uint64_t> run{0};        // run number of the slot's current system thread, 0 none
    std::atomic<int32_t> exitCode{0};
};

ThreadSlot threadTable[unaThread::threadTableSize];
uint8_t threadTableUsed[unaThread::threadTableSize]; // under the table lock
std::atomic<uint64_t> lastRun{0};

constexpr int32_t tableLockTimeoutMs = 1000;

// Never destroyed: threads may still be finishing while the process exits.
unaObject& tableLock()
{
    static unaObject* lock = new unaObject;
    return *lock;
}

// Bookkeeping that must not be skipped waits as long as it takes; every holder of the table
// lock keeps it only for a few non-blocking steps.
void lockTable()
{
    while (!tableLock().acquire(false, tableLockTimeoutMs)) {
    }
}

bool tryLockTable()
{
    return tableLock().acquire(false, tableLockTimeoutMs);
}

void unlockTable()
{
    tableLock().releaseWO();
}

// Under the table lock. The last reference frees the slot and its events.
void releaseSlotReference(uint32_t index)
{
    ThreadSlot& slot = threadTable[index];
    if (slot.refCount >= 2) {
        --slot.refCount;
        return;
    }
    slot.refCount = 0;
    unaFree(slot.eventStop);
    unaFree(slot.eventHandleReady);
    unaFree(slot.eventRunning);
    slot.eventStop = slot.eventHandleReady = slot.eventRunning = nullptr;
    threadTableUsed[index] = 0;
}

// Entering the slot before a call into the object: only one call at a time, only for the
// slot's current run, and only while the object is attached.
unaThread* enterSlot(uint32_t index, uint64_t run)
{
    if (!tryLockTable())
        return nullptr;
    ThreadSlot& slot = threadTable[index];
    unaThread* obj = nullptr;
    if (!slot.busy && slot.run == run && !slot.released && slot.object != nullptr) {
        obj = slot.object;
        slot.busy = true;
        slot.busyThread = platform::currentThreadId();
    }
    unlockTable();
    return obj;
}

void leaveSlot(uint32_t index)
{
    lockTable();
    threadTable[index].busy = false;
    threadTable[index].busyThread = 0;
    unlockTable();
}

// Sets or resets one of the slot's events, unless the run has been given up meanwhile.
void setEventOfRun(uint32_t index, uint64_t run, unaEvent* ThreadSlot::*event, bool state)
{
    lockTable();
    ThreadSlot& slot = threadTable[index];
    if (slot.run == run)
        (slot.*event)->setState(state);
    unlockTable();
}

bool compareAndSetStatus(ThreadSlot& slot, int32_t from, int32_t to)
{
    return slot.status.compare_exchange_strong(from, to);
}

} // namespace

unaThread::unaThread(bool active, int priority) : f_initialActive(active)
{
    f_sleepEvent = unaMakePtr<unaEvent>(false, false);
    unaEvent* eventStop = unaCreate<unaEvent>(true, false);
    unaEvent* eventHandleReady = unaCreate<unaEvent>(false, false);
    unaEvent* eventRunning = unaCreate<unaEvent>(true, false);

    lockTable();
    for (uint32_t i = 0; i < threadTableSize; ++i) {
        if (threadTableUsed[i] != 0)
            continue;
        threadTableUsed[i] = 1;
        ThreadSlot& slot = threadTable[i];
        slot.refCount = 1;
        slot.status = unatsStopped;
        slot.priority = priority;
        slot.shouldStop = false;
        slot.handle = nullptr;
        slot.threadId = 0;
        slot.eventStop = eventStop;
        slot.eventHandleReady = eventHandleReady;
        slot.eventRunning = eventRunning;
        slot.busy = false;
        slot.busyThread = 0;
        slot.run = 0;
        slot.exitCode = 0;
        slot.object = this;
        slot.released = false;
        f_globalThreadIndex = i;
        break;
    }
    unlockTable();

    if (f_globalThreadIndex == noGlobalIndex) {
        unaFree(eventStop);
        unaFree(eventHandleReady);
        unaFree(eventRunning);
        return;
    }
    f_eventStop = eventStop;
    f_eventHandleReady = eventHandleReady;
    f_eventRunning = eventRunning;
}

unaThread::~unaThread()
{
    // Safety net for an object deleted without BeforeDestruction: no thread may stay inside.
    if (!f_detached) {
        stop(1000, true);
        detachFromSlot();
    }
}

void unaThread::AfterConstruction()
{
    unaObject::AfterConstruction();
    if (f_initialActive)
        start(10000);
}

void unaThread::BeforeDestruction()
{
    stop(1000, true);
    unaObject::BeforeDestruction();
    detachFromSlot();
}

void unaThread::detachFromSlot()
{
    if (f_detached)
        return;
    f_detached = true;
    if (f_globalThreadIndex == noGlobalIndex)
        return;
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    const uint32_t self = platform::currentThreadId();
    // A body that outlived a forced stop may still be inside the object; the object must stay
    // whole until it has left (a body destroying its own object is the one exception).
    for (;;) {
        lockTable();
        if (!slot.busy || slot.busyThread == self) {
            slot.object = nullptr;
            slot.released = true;
            releaseSlotReference(f_globalThreadIndex);
            unlockTable();
            break;
        }
        unlockTable();
        platform::sleepMs(2);
    }
    f_eventStop = f_eventHandleReady = f_eventRunning = nullptr;
}

int32_t unaThread::threadMain(void* arg)
{
    const auto token = reinterpret_cast<uintptr_t>(arg);
    const uint32_t index = uint32_t(token & 0xFFFF);
    const uint64_t run = uint64_t(token >> 16);
    ThreadSlot& slot = threadTable[index];
    int32_t result = 0;

    // The thread's slot reference keeps the events alive until its end steps. Waiting for the
    // handle first also makes sure the end steps find it stored.
    slot.eventHandleReady->waitFor(2000);
    if (slot.run == run && slot.status == unatsBeforeRunning) {
        platform::setCurrentThreadPriority(slot.priority);
        compareAndSetStatus(slot, unatsBeforeRunning, unatsRunning);
        if (unaThread* obj = enterSlot(index, run)) {
            try {
                obj->beforeExecute();
            } catch (...) {
                obj->countDroppedException();
            }
            leaveSlot(index);
        }
        setEventOfRun(index, run, &ThreadSlot::eventRunning, true);
        if (unaThread* obj = enterSlot(index, run)) {
            try {
                result = obj->execute(index);
            } catch (...) {
                obj->countDroppedException();
                result = -1;
            }
            leaveSlot(index);
        } else {
            result = -1;
        }
        if (unaThread* obj = enterSlot(index, run)) {
            try {
                obj->afterExecute();
            } catch (...) {
                obj->countDroppedException();
            }
            leaveSlot(index);
        }
        setEventOfRun(index, run, &ThreadSlot::eventRunning, false);
    }

    // End steps; a thread that was given up only lets go of its reference.
    lockTable();
    if (slot.run == run) {
        slot.run = 0;
        slot.exitCode = result;
        slot.status = unatsStopped;
        platform::closeThread(slot.handle);
        slot.handle = nullptr;
        slot.eventStop->setState(true);
    }
    releaseSlotReference(index);
    unlockTable();
    return result;
}

bool unaThread::start(int32_t timeout)
{
    if (f_globalThreadIndex == noGlobalIndex)
        return false;
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    switch (slot.status.load()) {
    case unatsStopped:
        break;
    case unatsStopping:
        stop(-1, false);
        return slot.status == unatsStopped && start(10000);
    case unatsPaused:
        slot.shouldStop = false;
        resume();
        return slot.status == unatsRunning || slot.status == unatsBeforeRunning;
    default: // running or about to
        return true;
    }

    // A body given up by a forced stop may still be inside the object, and a new run could not
    // enter it: wait for it to leave, within the timeout.
    const uint64_t startMark = timeMark();
    if (!waitForGivenUpBody(timeout))
        return false;
    timeout = int32_t(std::max<int64_t>(0, int64_t(timeout) - int64_t(timeElapsed(startMark))));

    if (!acquire(false, timeout))
        return false;
    bool began = false;
    if (slot.status == unatsStopped && doStart()) {
        slot.status = unatsBeforeRunning;
        f_eventRunning->setState(false);
        f_eventStop->setState(false);
        slot.shouldStop = false;
        f_eventHandleReady->setState(false);
        f_sleepEvent->setState(false);

        const uint64_t run = ++lastRun;
        lockTable();
        ++slot.refCount;
        slot.run = run;
        unlockTable();

        uint32_t id = 0;
        const uintptr_t token = (uintptr_t(run) << 16) | f_globalThreadIndex;
        platform::ThreadHandle handle = platform::createThread(threadMain, reinterpret_cast<void*>(token), &id);
        lockTable();
        if (handle == nullptr) {
            if (slot.run == run) {
                slot.run = 0;
                slot.status = unatsStopped;
                f_eventStop->setState(true);
            }
            releaseSlotReference(f_globalThreadIndex);
        } else {
            slot.threadId = id;
            if (slot.run == run)
                slot.handle = handle;
            else
                platform::closeThread(handle); // given up already
        }
        unlockTable();

        if (handle != nullptr) {
            f_eventHandleReady->setState(true);
            // A thread stopped before its body began ends without running it: stop waiting then.
            platform::Event* events[] = {f_eventRunning->handle(), f_eventStop->handle()};
            began = platform::Event::waitAny(events, 2, timeout) == 0;
        }
    }
    releaseWO();
    return began && (slot.status == unatsRunning || slot.status == unatsBeforeRunning);
}

bool unaThread::stop(int32_t timeout, bool force)
{
    if (f_globalThreadIndex == noGlobalIndex)
        return true;
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    if (timeout == -1)
        timeout = f_defaultStopTimeout;
    else if (timeout < 0)
        timeout = -timeout;
    const auto stoppedOrStopping = [&slot] {
        const int32_t s = slot.status;
        return s == unatsStopped || s == unatsStopping;
    };

    int32_t current = slot.status;
    switch (current) {
    case unatsStopped:
        return true;
    case unatsPaused: {
        const bool resumed = resume();
        if (resumed && slot.status == unatsPaused) {
            setRunningFromPaused();
            stop(-1, false);
        } else if (resumed) {
            stop(timeout, false);
        } else {
            compareAndSetStatus(slot, unatsPaused, unatsStopping);
        }
        return stoppedOrStopping();
    }
    default:
        break;
    }

    // Running, about to run, or stopping: never overwrite an end that happened meanwhile.
    while (current != unatsStopped && current != unatsStopping && current != unatsPaused &&
           !slot.status.compare_exchange_weak(current, unatsStopping)) {
    }
    if (current == unatsStopped)
        return true;
    if (current == unatsPaused)
        return stop(timeout, force);
    const uint64_t run = slot.run;

    if (!force && !doStop())
        return stoppedOrStopping();
    slot.shouldStop = true;
    wakeUp();
    if (slot.threadId == platform::currentThreadId())
        return true; // called by the body itself: it returns by itself

    bool ended = false;
    if (acquire(false, timeout)) {
        if (timeout > 0 && f_eventStop->waitFor(timeout)) {
            slot.shouldStop = false;
            ended = true;
        }
        releaseWO();
    }
    if (force && !ended)
        giveUpThread(run);
    return stoppedOrStopping();
}

bool unaThread::waitForGivenUpBody(int32_t timeout)
{
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    const uint32_t self = platform::currentThreadId();
    const uint64_t mark = timeMark();
    for (;;) {
        lockTable();
        const bool inside = slot.busy;
        const bool itself = slot.busyThread == self;
        unlockTable();
        if (!inside)
            return true;
        if (itself || timeElapsed(mark) >= uint64_t(std::max(timeout, 0)))
            return false; // a body cannot wait for itself to leave
        platform::sleepMs(1);
    }
}

void unaThread::giveUpThread(uint64_t run)
{
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    lockTable();
    if (run != 0 && slot.run == run) {
        slot.run = 0;
        slot.exitCode = forcedStopExitCode;
        slot.status = unatsStopped;
        slot.shouldStop = false;
        platform::closeThread(slot.handle);
        slot.handle = nullptr;
        slot.eventRunning->setState(false);
        slot.eventStop->setState(true);
    }
    unlockTable();
}

bool unaThread::pause()
{
    if (f_globalThreadIndex != noGlobalIndex &&
        compareAndSetStatus(threadTable[f_globalThreadIndex], unatsRunning, unatsPaused))
        wakeUp(); // a body asleep now is held at once
    return doPause();
}

bool unaThread::resume()
{
    wakeUp();
    setRunningFromPaused();
    return doResume();
}

bool unaThread::setRunningFromPaused()
{
    if (f_globalThreadIndex == noGlobalIndex ||
        !compareAndSetStatus(threadTable[f_globalThreadIndex], unatsPaused, unatsRunning))
        return false;
    wakeUp(); // release the body held in sleepThread
    return true;
}

bool unaThread::doPause()
{
    return status() == unatsPaused;
}

bool unaThread::doResume()
{
    return status() == unatsRunning;
}

void unaThread::holdWhilePaused()
{
    const ThreadSlot& slot = threadTable[f_globalThreadIndex];
    while (slot.status == unatsPaused && !slot.shouldStop)
        f_sleepEvent->waitFor(100);
}

bool unaThread::sleepThread(int32_t value)
{
    const bool ownThread = f_globalThreadIndex != noGlobalIndex &&
                           threadTable[f_globalThreadIndex].threadId == platform::currentThreadId();
    if (ownThread && status() == unatsPaused) {
        holdWhilePaused();
        return true;
    }
    bool woken = f_sleepEvent->waitFor(value);
    if (ownThread && status() == unatsPaused) {
        holdWhilePaused();
        woken = true;
    }
    return woken;
}

void unaThread::wakeUp()
{
    f_sleepEvent->setState(true);
}

bool unaThread::waitForExecute(int32_t timeout)
{
    return f_eventRunning != nullptr && f_eventRunning->waitFor(timeout);
}

platform::ThreadHandle unaThread::getHandle() const
{
    if (f_globalThreadIndex == noGlobalIndex)
        return nullptr;
    lockTable();
    platform::ThreadHandle handle = threadTable[f_globalThreadIndex].handle;
    unlockTable();
    return handle;
}

uint32_t unaThread::getThreadId() const
{
    return f_globalThreadIndex == noGlobalIndex ? 0 : threadTable[f_globalThreadIndex].threadId.load();
}

int32_t unaThread::getExitCode() const
{
    return f_globalThreadIndex == noGlobalIndex ? 0 : threadTable[f_globalThreadIndex].exitCode.load();
}

bool unaThread::shouldStop() const
{
    return f_globalThreadIndex != noGlobalIndex && threadTable[f_globalThreadIndex].shouldStop;
}

unaThreadStatus unaThread::status() const
{
    if (f_globalThreadIndex == noGlobalIndex)
        return unatsStopped;
    return unaThreadStatus(threadTable[f_globalThreadIndex].status.load());
}

int unaThread::priority() const
{
    return f_globalThreadIndex == noGlobalIndex ? platform::ThreadPriorityNormal
                                                : threadTable[f_globalThreadIndex].priority.load();
}

void unaThread::setPriority(int value)
{
    if (f_globalThreadIndex == noGlobalIndex)
        return;
    ThreadSlot& slot = threadTable[f_globalThreadIndex];
    if (value == slot.priority)
        return;
    if (slot.status != unatsRunning) {
        slot.priority = value;
        return;
    }
    lockTable(); // keeps the handle from being closed meanwhile
    if (platform::setThreadPriority(slot.handle, value))
        slot.priority = value;
    unlockTable();
}

int32_t unaThread::execute(uint32_t /*globalIndex*/)
{
    return f_onExecute ? f_onExecute(this) : 0;
}

bool unaThread::doStart()
{
    return true;
}

bool unaThread::doStop()
{
    return true;
}

void unaThread::beforeExecute() {}

void unaThread::afterExecute() {}
