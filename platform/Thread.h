#pragma once
// System threads: create one running a function, wait for its end with a timeout, detach it,
// and set its scheduling priority.
//
// A thread is represented by a handle owned by its creator until closeThread. The thread keeps
// its own share of the handle's state, so closing the handle of a thread that still runs simply
// detaches it: the thread goes on and frees what is left when it ends. Every function here is
// thread-safe.
//
// Priorities use the classic levels of the desktop system the engine was designed on (the
// ThreadPriority constants below). They are applied as well as the process may: time critical
// asks for real-time FIFO scheduling, the other raised levels for a lower nice value, lowered
// levels for a higher one; what the process may not do is quietly left at normal scheduling.

#include <cstdint>

namespace platform {

// Priority levels.
constexpr int ThreadPriorityIdle = -15;
constexpr int ThreadPriorityLowest = -2;
constexpr int ThreadPriorityBelowNormal = -1;
constexpr int ThreadPriorityNormal = 0;
constexpr int ThreadPriorityAboveNormal = 1;
constexpr int ThreadPriorityHighest = 2;
constexpr int ThreadPriorityTimeCritical = 15;

struct ThreadState;
/// Opaque handle of a system thread; null means none.
using ThreadHandle = ThreadState*;

/// The function a new thread runs; its result becomes the thread's exit code.
using ThreadProc = int32_t (*)(void* arg);

/// Creates a system thread that runs proc(arg) at once, with normal scheduling whatever the
/// caller's. Returns its handle, or null when no thread could be made. When threadId is not
/// null it receives the new thread's identifier (currentThreadId() as seen from that thread),
/// which the thread publishes before proc runs.
ThreadHandle createThread(ThreadProc proc, void* arg, uint32_t* threadId = nullptr);

/// Identifier of the thread (as currentThreadId() reports it on that thread); 0 for null.
uint32_t getThreadId(ThreadHandle handle);

/// Waits up to timeoutMs (-1: no limit; other negatives count as their absolute value) for
/// the thread to end. True when it has ended; exitCode (when not null) then receives proc's
/// result. False for a null handle or when the time ran out.
bool waitForThread(ThreadHandle handle, int32_t timeoutMs, int32_t* exitCode = nullptr);

/// Gives up the handle; it must not be used afterwards. A thread that still runs goes on
/// detached. Null is ignored. A thread may close its own handle.
void closeThread(ThreadHandle handle);

/// Applies a priority level to the thread (best effort, see above). True when the level was
/// taken, even if the system kept normal scheduling; false for a null handle or a thread
/// that has already finished.
bool setThreadPriority(ThreadHandle handle, int priority);

/// The same for the calling thread (any thread, also one not made by createThread).
bool setCurrentThreadPriority(int priority);

/// The level last set through setThreadPriority, normal when none was; 0 for null.
int getThreadPriority(ThreadHandle handle);

/// True when the calling thread runs with a real-time scheduling policy (for diagnostics).
bool currentThreadIsRealTime();

} // namespace platform
