// How the lock waits when the thread in the way cannot run: a real-time thread (the audio paths
// run on such threads) shares one processor with an ordinary thread (the UI thread) that keeps
// taking and giving the same lock. The ordinary thread can only go on while the real-time one
// gives the processor up, so every wait must give it up, and end soon after the way is free: a
// wait that spins, yields or sleeps a long fixed time holds a channel's feeding or the mix for
// several chunks.

#include "core/unaObject.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

bool pinToProcessor(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

/// The processor this process may use first.
int firstProcessor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

struct WaitFigures {
    bool realTime = false;
    int attempts = 0;
    int failed = 0;
    uint64_t longestUs = 0;
};

/// The real-time side: every 2 ms one acquire of the given kind, timed; the ordinary side loops
/// taking and giving the lock exclusively (busyRO false) or shared (busyRO true).
WaitFigures measure(bool ro, bool busyRO, int attempts)
{
    const int cpu = firstProcessor();
    unaObject obj;
    std::atomic<bool> stop{false};
    std::atomic<bool> busyRunning{false};
    std::thread busy([&] {
        pinToProcessor(cpu);
        busyRunning = true;
        while (!stop.load(std::memory_order_relaxed)) {
            if (obj.acquire(busyRO, 1000))
                obj.releaseRO();
        }
    });
    while (!busyRunning)
        std::this_thread::yield();

    WaitFigures figures;
    std::thread audio([&] {
        pinToProcessor(cpu);
        sched_param param{};
        param.sched_priority = 40;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
            return;
        figures.realTime = true;
        for (int i = 0; i < attempts; ++i) {
            const timespec pause{0, 2000000};
            nanosleep(&pause, nullptr);
            const uint64_t start = platform::monotonicMicros();
            const bool got = obj.acquire(ro, 1000);
            const uint64_t took = platform::monotonicMicros() - start;
            if (got)
                obj.releaseRO();
            else
                ++figures.failed;
            ++figures.attempts;
            figures.longestUs = std::max(figures.longestUs, took);
        }
    });
    audio.join();
    stop = true;
    busy.join();
    return figures;
}

} // namespace

// The old waits slept 79 ms on the table guard (and yielded in vain before), so a real-time
// waiter lost 80 to 240 ms here. Now a wait ends as soon as the ordinary thread has let go, and
// that thread shares its processor with the rest of the machine's work: under a load of about 9 on
// two processors its time slices stretch a wait to some 25 ms. Below 50 ms means it never slept
// past the release.
constexpr uint64_t longestWaitUs = 50000;

class unaObjectWait : public ::testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(unaObjectWait, ARealTimeThreadWaitsBrieflyForAnOrdinaryThreadOnItsProcessor)
{
    const auto [ro, busyRO] = GetParam();
    const WaitFigures figures = measure(ro, busyRO, 300);
    if (!figures.realTime)
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    std::printf("%s acquire against %s holds: %d attempts, longest wait %.2f ms\n", ro ? "shared" : "exclusive",
                busyRO ? "shared" : "exclusive", figures.attempts, double(figures.longestUs) / 1000.0);
    EXPECT_EQ(figures.failed, 0);
    EXPECT_LT(figures.longestUs, longestWaitUs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, unaObjectWait,
                         ::testing::Values(std::make_pair(true, false), std::make_pair(false, false),
                                           std::make_pair(true, true), std::make_pair(false, true)),
                         [](const auto& info) {
                             return std::string(info.param.first ? "Shared" : "Exclusive") + "AgainstBusy" +
                                    (info.param.second ? "Shared" : "Exclusive");
                         });
