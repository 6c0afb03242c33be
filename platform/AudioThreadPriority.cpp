#include "platform/AudioThreadPriority.h"

#include "platform/RealtimeKit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<bool> fallbackReported{false};

bool takeFifoAt(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

/// Our priority where permitted; else the highest an rtprio limit allows (a user in an audio
/// group often has 95, sometimes less).
bool takeFifo()
{
    if (takeFifoAt(audioRealtimePriority))
        return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return takeFifoAt(int(std::min<rlim_t>(limit.rlim_cur, rlim_t(audioRealtimePriority))));
}

/// RealtimeKit serves a process only while its RLIMIT_RTTIME is at most the service's limit: a
/// real-time thread that runs longer without sleeping gets SIGXCPU (and the process would be
/// killed). Ours sleep every chunk. A limit already as tight is kept.
bool limitRealtimeRunTime(int64_t usecMax, std::string& why)
{
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) == 0 && current.rlim_max != RLIM_INFINITY &&
        current.rlim_max <= rlim_t(usecMax) && current.rlim_cur <= current.rlim_max)
        return true;
    const rlimit wanted{rlim_t(usecMax), rlim_t(usecMax)};
    if (setrlimit(RLIMIT_RTTIME, &wanted) != 0) {
        why = "the real-time run time of the process cannot be limited as RealtimeKit requires";
        return false;
    }
    return true;
}

bool askRealtimeKit(std::string& why)
{
    RealtimeKit& kit = realtimeKit();
    const int maxPriority = kit.maxRealtimePriority(why);
    if (maxPriority <= 0) {
        if (why.empty())
            why = "RealtimeKit grants no real-time priority";
        return false;
    }
    const int64_t usecMax = kit.rttimeUsecMax(why);
    if (usecMax <= 0) {
        if (why.empty())
            why = "RealtimeKit gives no run-time limit";
        return false;
    }
    if (!limitRealtimeRunTime(usecMax, why))
        return false;
    const auto priority = uint32_t(std::min(audioRealtimePriority, maxPriority));
    return kit.makeThreadRealtime(getpid(), gettid(), priority, why);
}

void reportFallbackOnce(const std::string& why)
{
    if (fallbackReported.exchange(true))
        return;
    std::fprintf(stderr,
                 "velmora: real-time scheduling is not available (not permitted to this process; %s); the audio "
                 "threads run at normal priority and may stutter under load\n",
                 why.c_str());
}

} // namespace

AudioScheduling raiseCurrentThreadForAudio(const char* name)
{
    char shortName[16] = {};
    std::snprintf(shortName, sizeof shortName, "%s", name != nullptr ? name : "");
    pthread_setname_np(pthread_self(), shortName);
    if (takeFifo())
        return AudioScheduling::realTime;
    std::string why;
    if (askRealtimeKit(why))
        return AudioScheduling::realtimeKit;
    reportFallbackOnce(why);
    return AudioScheduling::normal;
}

bool audioPriorityFallbackReported()
{
    return fallbackReported.load();
}

} // namespace platform
