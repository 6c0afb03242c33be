#include "platform/AudioThreadPriority.h"

#include "platform/RealtimeKit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<bool> fallbackReported{false};

/// The thread's policy without the reset-on-fork flag (RealtimeKit grants SCHED_RR with it).
int schedulingPolicyOf(pid_t tid)
{
    const int policy = sched_getscheduler(tid);
    return policy < 0 ? policy : policy & ~SCHED_RESET_ON_FORK;
}

bool takeFifoAt(pid_t tid, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    // The calling thread through pthread, whose own record of the policy then stays true; another
    // thread by its id (sched_setscheduler sets that one thread's policy).
    if (tid == gettid())
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    return sched_setscheduler(tid, SCHED_FIFO, &param) == 0;
}

/// Our priority where permitted; else the highest an rtprio limit allows (a user in an audio
/// group often has 95, sometimes less).
bool takeFifo(pid_t tid)
{
    if (takeFifoAt(tid, audioRealtimePriority))
        return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return takeFifoAt(tid, int(std::min<rlim_t>(limit.rlim_cur, rlim_t(audioRealtimePriority))));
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

bool askRealtimeKit(pid_t tid, std::string& why)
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
    return kit.makeThreadRealtime(getpid(), tid, priority, why);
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

std::vector<pid_t> threadsNamed(const char* name)
{
    std::vector<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return tids;
    while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        char comm[32] = {};
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr)
                comm[0] = 0;
            std::fclose(f);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) == 0)
            tids.push_back(pid_t(tid));
    }
    closedir(dir);
    return tids;
}

AudioScheduling raiseCurrentThreadForAudio(const char* name)
{
    return raiseThreadForAudio(gettid(), name);
}

AudioScheduling raiseThreadForAudio(pid_t tid, const char* name)
{
    // What pthread_setname_np does for a thread of this process.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", int(tid));
    if (FILE* comm = std::fopen(path, "w")) {
        std::fprintf(comm, "%.15s", name != nullptr ? name : "");
        std::fclose(comm);
    }
    const int policy = schedulingPolicyOf(tid);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return AudioScheduling::realTime;
    if (takeFifo(tid))
        return AudioScheduling::realTime;
    std::string why;
    if (askRealtimeKit(tid, why))
        return AudioScheduling::realtimeKit;
    reportFallbackOnce(why);
    return AudioScheduling::normal;
}

void lowerThreadsToNormal(pid_t tid, const char* name)
{
    std::vector<pid_t> tids;
    if (tid > 0)
        tids.push_back(tid);
    if (name != nullptr)
        for (const pid_t named : threadsNamed(name))
            tids.push_back(named);
    const sched_param param{};
    for (const pid_t t : tids)
        sched_setscheduler(t, SCHED_OTHER, &param);
}

int schedulingPolicyOfThread(const char* name)
{
    const std::vector<pid_t> tids = threadsNamed(name);
    return tids.empty() ? -1 : schedulingPolicyOf(tids.front());
}

int raiseThreadsNamedForAudio(const char* name)
{
    int raised = 0;
    for (const pid_t tid : threadsNamed(name)) {
        const int policy = schedulingPolicyOf(tid);
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            continue;
        if (raiseThreadForAudio(tid, name) != AudioScheduling::normal)
            ++raised;
    }
    return raised;
}

bool audioPriorityFallbackReported()
{
    return fallbackReported.load();
}

} // namespace platform
