#pragma once
// Priority for the threads that do the audio work on time: the periodic timers' threads (the
// mixer's clock), the output's notification thread (the clock of the synthesis) and the silent
// output's pacer. Threads that only wait need none of this.
//
// A thread raises itself once, when it starts:
// 1. real-time FIFO scheduling, where the process may take it (root, CAP_SYS_NICE, or an rtprio
//    limit, up to which it then goes);
// 2. otherwise round-robin real-time scheduling granted by the desktop's RealtimeKit service
//    (RealtimeKit.h), which first needs the process's RLIMIT_RTTIME set to the service's limit;
// 3. otherwise normal scheduling, and one line on stderr, once per process, saying so and why.
// The calls may block for up to about a second (the bus) and may allocate: never call this in a
// thread's steady work.

#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace platform {

/// The real-time priority asked for: below the kernel's interrupt threads (FIFO 50).
constexpr int audioRealtimePriority = 40;

/// What a thread got from raiseCurrentThreadForAudio.
enum class AudioScheduling {
    realTime,    ///< FIFO scheduling taken by the process itself
    realtimeKit, ///< real-time scheduling granted by RealtimeKit
    normal,      ///< neither was possible; normal scheduling
};

/// Names the calling thread (at most 15 characters are kept; shown by ps -L and debuggers), raises
/// it as described above and tells what it got.
AudioScheduling raiseCurrentThreadForAudio(const char* name);

/// The same for another thread of this process, by its kernel thread id: for a thread made by a
/// library (PortAudio's callback thread), named and raised from a thread of ours. A thread that
/// already runs with real-time scheduling (a JACK client's process thread) keeps its scheduling.
AudioScheduling raiseThreadForAudio(pid_t tid, const char* name);

/// Raises (raiseThreadForAudio, keeping their name) every thread of this process called name that
/// does not run real-time yet: for a library's own I/O thread on the audio path. Returns how many
/// it raised.
int raiseThreadsNamedForAudio(const char* name);

/// Puts a thread of this process (and every thread called name, when name is not null) back to
/// normal scheduling: for a library's thread raised above that is being given up (a stream that
/// died or is closing), which must not spin at real-time priority should the library loop in it.
void lowerThreadsToNormal(pid_t tid, const char* name);

/// The scheduling policy (SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...; without the reset-on-fork flag)
/// of the thread of this process named name, as the kernel has it; -1 when there is none
/// (diagnostics and tests: reads /proc).
int schedulingPolicyOfThread(const char* name);

/// The threads of this process called name (reads /proc).
std::vector<pid_t> threadsNamed(const char* name);

/// True once the fallback line has been written to stderr in this process (tests).
bool audioPriorityFallbackReported();

} // namespace platform
