// The audio threads' priority: real-time FIFO scheduling where the process may take it, else
// RealtimeKit (here a stand-in behind its interface), else normal scheduling with one line on
// stderr per process. Which threads are raised: the periodic timer's, the output's notification
// thread and the silent output's pacer.
//
// The cases without permission need a process that may not use real-time scheduling. Run as root,
// the test runs them in a copy of itself as an unprivileged user (setpriv, no capabilities, no
// rtprio limit) and checks what that copy reports; run as a normal user, they run directly.

#include "platform/AudioThreadPriority.h"
#include "platform/PeriodicTimer.h"
#include "platform/RealtimeKit.h"
#include "platform/waveout/WaveOut.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::AudioScheduling;

constexpr const char* childVariable = "VELMORA_PRIORITY_CHILD";
constexpr const char* fallbackText = "real-time scheduling is not available";

bool isChild()
{
    return std::getenv(childVariable) != nullptr;
}

/// Whether this process may take FIFO scheduling itself (asked on a thread of its own).
bool fifoPermitted()
{
    bool permitted = false;
    std::thread([&permitted] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return permitted;
}

/// Raises a new thread and reports what it got and its policy afterwards.
struct Raised {
    AudioScheduling got = AudioScheduling::normal;
    int policy = -1;
    int priority = -1;
};

Raised raiseOnNewThread(const char* name)
{
    Raised r;
    std::thread([&r, name] {
        r.got = platform::raiseCurrentThreadForAudio(name);
        sched_param param{};
        pthread_getschedparam(pthread_self(), &r.policy, &param);
        r.priority = param.sched_priority;
    }).join();
    return r;
}

/// A RealtimeKit stand-in: grants (or refuses) and records what it was asked.
class FakeKit : public platform::RealtimeKit {
public:
    int maxPriority = 20;
    int64_t usecMax = 200000;
    bool grant = true;
    std::string unreachable; // when set, the service "cannot be reached" for this reason

    int maxRealtimePriority(std::string& why) override
    {
        ++propertyCalls;
        if (!unreachable.empty()) {
            why = unreachable;
            return 0;
        }
        return maxPriority;
    }
    int64_t rttimeUsecMax(std::string& why) override
    {
        ++propertyCalls;
        if (!unreachable.empty()) {
            why = unreachable;
            return 0;
        }
        return usecMax;
    }
    bool makeThreadRealtime(pid_t pid, pid_t tid, uint32_t priority, std::string& why) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back({pid, tid, priority});
        // What the service checks first: the caller's run-time limit.
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        limitWhenAsked = limit.rlim_max;
        if (!grant)
            why = "refused";
        return grant;
    }

    struct Request {
        pid_t pid;
        pid_t tid;
        uint32_t priority;
    };
    std::mutex mutex;
    std::vector<Request> asked;
    std::atomic<int> propertyCalls{0};
    rlim_t limitWhenAsked = 0;
};

/// Installs a stand-in for one test.
class KitInPlace {
public:
    explicit KitInPlace(platform::RealtimeKit* kit) { platform::setRealtimeKit(kit); }
    ~KitInPlace() { platform::setRealtimeKit(nullptr); }
};

/// Runs this test program again, as the unprivileged user 65534 without capabilities, on the
/// tests matching filter; returns its exit status and what it wrote to stderr.
struct ChildRun {
    int status = -1;
    std::string err;
};

ChildRun runCopyUnprivileged(const std::string& filter, rlim_t rtprio)
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ChildRun run;
    if (n <= 0)
        return run;
    char errPath[] = "/tmp/velmora-priority-err.XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0)
        return run;
    fchmod(errFd, 0666);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{rtprio, rtprio};
        setrlimit(RLIMIT_RTPRIO, &limit);
        dup2(errFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        setenv(childVariable, "1", 1);
        const std::string filterArg = "--gtest_filter=" + filter;
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", self,
               filterArg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errFd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::ifstream in(errPath);
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(errPath);
    return run;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

/// Where the cases without permission run.
enum class Unprivileged { here, inACopy, cannot };

/// For the cases without permission: here when this process may not use real-time scheduling;
/// otherwise, as root, the test runs in an unprivileged copy and checkChild checks what the copy
/// wrote (inACopy); otherwise it cannot run.
Unprivileged runUnprivileged(const char* testName, const std::function<void(const ChildRun&)>& checkChild,
                             rlim_t rtprio = 0)
{
    if (isChild()) {
        if (rtprio == 0 && fifoPermitted())
            ADD_FAILURE() << "the unprivileged copy may still use real-time scheduling";
        return Unprivileged::here;
    }
    if (rtprio == 0 && !fifoPermitted())
        return Unprivileged::here;
    if (geteuid() != 0)
        return Unprivileged::cannot;
    const ChildRun child = runCopyUnprivileged(std::string("AudioThreadPriority.") + testName, rtprio);
    EXPECT_EQ(child.status, 0) << "the unprivileged copy failed:\n" << child.err;
    checkChild(child);
    return Unprivileged::inACopy;
}

#define RUN_UNPRIVILEGED(name, check, rtprio)                                                                          \
    switch (runUnprivileged(name, check, rtprio)) {                                                                    \
    case Unprivileged::inACopy:                                                                                        \
        return;                                                                                                        \
    case Unprivileged::cannot:                                                                                         \
        GTEST_SKIP() << "this user may use real-time scheduling and cannot give it up";                                \
    case Unprivileged::here:                                                                                           \
        break;                                                                                                         \
    }

void noteDone(void*, uint32_t msg, uintptr_t instance, uintptr_t, uintptr_t)
{
    if (msg == WOM_DONE)
        reinterpret_cast<std::atomic<int>*>(instance)->fetch_add(1);
}

void countTick(uint32_t, void* user)
{
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

} // namespace

TEST(AudioThreadPriority, WherePermittedTheThreadTakesFifoItselfAndAsksNoService)
{
    if (!fifoPermitted())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    FakeKit kit;
    KitInPlace inPlace(&kit);
    const Raised r = raiseOnNewThread("test-audio");
    EXPECT_EQ(r.got, AudioScheduling::realTime);
    EXPECT_EQ(r.policy, SCHED_FIFO);
    EXPECT_EQ(r.priority, platform::audioRealtimePriority);
    EXPECT_EQ(kit.propertyCalls.load(), 0);
    EXPECT_TRUE(kit.asked.empty());
    EXPECT_FALSE(platform::audioPriorityFallbackReported());
}

TEST(AudioThreadPriority, WithAnRtprioLimitBelowOursTheThreadTakesFifoUpToIt)
{
    RUN_UNPRIVILEGED(
        "WithAnRtprioLimitBelowOursTheThreadTakesFifoUpToIt",
        [](const ChildRun& child) { EXPECT_EQ(countOf(child.err, fallbackText), 0u) << child.err; }, 10);
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    if (limit.rlim_cur != 10)
        GTEST_SKIP() << "runs in a copy with an rtprio limit of 10";
    FakeKit kit;
    KitInPlace inPlace(&kit);
    const Raised r = raiseOnNewThread("test-audio");
    EXPECT_EQ(r.got, AudioScheduling::realTime);
    EXPECT_EQ(r.policy, SCHED_FIFO);
    EXPECT_EQ(r.priority, 10);
    EXPECT_EQ(kit.propertyCalls.load(), 0);
}

TEST(AudioThreadPriority, WithoutPermissionRealtimeKitIsAskedForTheThreadWithinItsLimits)
{
    RUN_UNPRIVILEGED(
        "WithoutPermissionRealtimeKitIsAskedForTheThreadWithinItsLimits",
        [](const ChildRun& child) { EXPECT_EQ(countOf(child.err, fallbackText), 0u); }, 0);
    FakeKit kit;
    KitInPlace inPlace(&kit);
    pid_t tid = 0;
    AudioScheduling got = AudioScheduling::normal;
    std::thread([&] {
        tid = gettid();
        got = platform::raiseCurrentThreadForAudio("test-audio");
    }).join();
    EXPECT_EQ(got, AudioScheduling::realtimeKit);
    ASSERT_EQ(kit.asked.size(), 1u);
    EXPECT_EQ(kit.asked[0].pid, getpid());
    EXPECT_EQ(kit.asked[0].tid, tid);
    // The service's highest priority when it is below ours.
    EXPECT_EQ(kit.asked[0].priority, 20u);
    // The run-time limit was in place before the service was asked.
    EXPECT_EQ(kit.limitWhenAsked, rlim_t(200000));
    EXPECT_FALSE(platform::audioPriorityFallbackReported());

    // Below the service's limit: our own priority.
    kit.maxPriority = 99;
    EXPECT_EQ(raiseOnNewThread("test-audio").got, AudioScheduling::realtimeKit);
    ASSERT_EQ(kit.asked.size(), 2u);
    EXPECT_EQ(kit.asked[1].priority, uint32_t(platform::audioRealtimePriority));
}

TEST(AudioThreadPriority, WithoutPermissionOrServiceThreadsRunNormallyAndOneLineSaysSo)
{
    RUN_UNPRIVILEGED(
        "WithoutPermissionOrServiceThreadsRunNormallyAndOneLineSaysSo",
        [](const ChildRun& child) {
            EXPECT_EQ(countOf(child.err, fallbackText), 1u) << child.err;
            EXPECT_EQ(countOf(child.err, "no bus here"), 1u) << child.err;
        },
        0);
    FakeKit kit;
    kit.unreachable = "no bus here";
    KitInPlace inPlace(&kit);
    // Several threads, also at once: the line comes once per process.
    std::vector<std::thread> threads;
    std::atomic<int> normal{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&normal] {
            if (platform::raiseCurrentThreadForAudio("test-audio") == AudioScheduling::normal)
                ++normal;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(normal.load(), 4);
    EXPECT_TRUE(platform::audioPriorityFallbackReported());
    // A service that refuses is a fallback too, and says nothing more.
    kit.unreachable.clear();
    kit.grant = false;
    const Raised r = raiseOnNewThread("test-audio");
    EXPECT_EQ(r.got, AudioScheduling::normal);
    EXPECT_EQ(r.policy, SCHED_OTHER);
}

TEST(AudioThreadPriority, TheDbusClientWithoutABusFallsBackWithTheReason)
{
    RUN_UNPRIVILEGED(
        "TheDbusClientWithoutABusFallsBackWithTheReason",
        [](const ChildRun& child) {
            EXPECT_EQ(countOf(child.err, fallbackText), 1u) << child.err;
            EXPECT_EQ(countOf(child.err, "D-Bus"), 1u) << child.err;
        },
        0);
    // No system bus at this address: the real client must fail quickly and cleanly.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
    const auto start = std::chrono::steady_clock::now();
    const Raised r = raiseOnNewThread("test-audio");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.got, AudioScheduling::normal);
    EXPECT_TRUE(platform::audioPriorityFallbackReported());
}

/// A private bus with the RealtimeKit stand-in on it, for as long as the object lives; its address
/// is empty when they could not be started (no dbus-daemon, no python3-dbus).
class StandInService {
public:
    StandInService()
    {
        char dirTemplate[] = "/tmp/velmora-rtkit.XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr)
            return;
        dir_ = dirTemplate;
        chmod(dir_.c_str(), 0755);
        const std::string socket = dir_ + "/bus";
        const std::string config = dir_ + "/bus.conf";
        {
            std::ofstream conf(config);
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>system</type><listen>unix:path="
                 << socket
                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                    "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                    "</busconfig>\n";
        }
        busPid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + config}, -1);
        for (int i = 0; i < 50 && access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (access(socket.c_str(), F_OK) != 0)
            return;
        chmod(socket.c_str(), 0777); // the unprivileged copy connects too
        const std::string address = "unix:path=" + socket;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        servicePid_ = spawn({VELMORA_RTKIT_STANDIN, address}, fds[1]);
        close(fds[1]);
        // Ready once it says so (it owns its name then), or not at all.
        std::string said;
        char c = 0;
        pollfd p{fds[0], POLLIN, 0};
        while (said.find("ready") == std::string::npos && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1)
            said += c;
        close(fds[0]);
        if (said.find("ready") != std::string::npos)
            address_ = address;
    }
    ~StandInService()
    {
        for (pid_t pid : {servicePid_, busPid_})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        if (!dir_.empty()) {
            unlink((dir_ + "/bus").c_str());
            unlink((dir_ + "/bus.conf").c_str());
            rmdir(dir_.c_str());
        }
    }
    const std::string& address() const { return address_; }

private:
    static pid_t spawn(const std::vector<std::string>& args, int outFd)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (outFd >= 0)
                dup2(outFd, STDOUT_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    std::string dir_;
    std::string address_;
    pid_t busPid_ = -1;
    pid_t servicePid_ = -1;
};

// The D-Bus client itself, against a RealtimeKit on a bus (a stand-in on a private one): an
// unprivileged process gets real-time scheduling for its thread, with its run time limited first.
TEST(AudioThreadPriority, AnUnprivilegedThreadGetsRealTimeFromTheServiceOnTheBus)
{
    if (isChild()) {
        if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "runs in a copy given the stand-in's bus";
        const Raised r = raiseOnNewThread("test-audio");
        EXPECT_EQ(r.got, AudioScheduling::realtimeKit);
        EXPECT_EQ(r.policy & ~SCHED_RESET_ON_FORK, SCHED_RR);
        EXPECT_EQ(r.priority, 20) << "the stand-in's maximum, below ours";
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        EXPECT_EQ(limit.rlim_max, rlim_t(200000));
        EXPECT_FALSE(platform::audioPriorityFallbackReported());
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "the stand-in service sets other users' threads' scheduling: it needs root";
    StandInService service;
    if (service.address().empty())
        GTEST_SKIP() << "no dbus-daemon or python3-dbus to run the stand-in service";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", service.address().c_str(), 1);
    const ChildRun child =
        runCopyUnprivileged("AudioThreadPriority.AnUnprivilegedThreadGetsRealTimeFromTheServiceOnTheBus", 0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(countOf(child.err, fallbackText), 0u) << child.err;
}

TEST(AudioThreadPriority, TheTimerTheNotificationThreadAndThePacerAreRaised)
{
    if (!fifoPermitted())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    std::atomic<int> ticks{0};
    const uint32_t timer = platform::timeSetEvent(5, 0, &countTick, &ticks);
    ASSERT_NE(timer, 0u);

    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 44100;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 88200;
    std::atomic<int> done{0};
    platform::HWAVEOUT out = nullptr;
    ASSERT_EQ(platform::waveOutOpen(&out, platform::waveOutGetSilentDeviceId(), &format, &noteDone,
                                    reinterpret_cast<uintptr_t>(&done), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<char> data(1764);
    WAVEHDR header{};
    header.lpData = data.data();
    header.dwBufferLength = 1764;
    ASSERT_EQ(platform::waveOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
    ASSERT_EQ(platform::waveOutWrite(out, &header), MMSYSERR_NOERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((done.load() == 0 || ticks.load() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::map<std::string, int> policies;
    for (const char* name : {"velmora-timer", "velmora-notify", "velmora-pacer"})
        policies[name] = platform::schedulingPolicyOfThread(name);
    platform::timeKillEvent(timer);
    platform::waveOutReset(out);
    platform::waveOutClose(out);

    for (const char* name : {"velmora-timer", "velmora-notify", "velmora-pacer"}) {
        ASSERT_GE(policies[name], 0) << name << " not found";
        EXPECT_EQ(policies[name], SCHED_FIFO) << name;
    }
}
