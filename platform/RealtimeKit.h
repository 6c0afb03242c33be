#pragma once
// The desktop's RealtimeKit service: it gives real-time scheduling to threads of processes that
// may not take it themselves (a normal desktop user has no CAP_SYS_NICE and no rtprio limit), as
// JACK and PipeWire clients ask for it. It answers on the system D-Bus as
// org.freedesktop.RealtimeKit1.
//
// The service serves a process only while the process limits the time its real-time threads may
// run without sleeping (RLIMIT_RTTIME at most rttimeUsecMax); the caller sets that limit before
// asking. Every call may block for up to a second on the bus, so threads ask once when they start,
// never in their steady work. The interface exists so that tests can put a stand-in behind it.

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace platform {

class RealtimeKit {
public:
    virtual ~RealtimeKit() = default;

    /// Highest real-time priority the service grants; 0 or less when it cannot be reached, with
    /// the reason in why.
    virtual int maxRealtimePriority(std::string& why) = 0;
    /// Longest the service lets a real-time thread run without sleeping, in microseconds; 0 or
    /// less when unknown.
    virtual int64_t rttimeUsecMax(std::string& why) = 0;
    /// Asks for round-robin real-time scheduling at priority for thread tid of process pid. True
    /// when granted; otherwise the reason in why.
    virtual bool makeThreadRealtime(pid_t pid, pid_t tid, uint32_t priority, std::string& why) = 0;
};

/// The service the process uses: a client of the system D-Bus, made on first use, unless a
/// stand-in was installed. Thread-safe (calls are serialised).
RealtimeKit& realtimeKit();

/// Puts a stand-in in place of the D-Bus client (tests); null restores the client. Call it while
/// no thread is raising its priority. The caller keeps ownership.
void setRealtimeKit(RealtimeKit* standIn);

} // namespace platform
