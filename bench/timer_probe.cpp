// Measures how late the periodic timer's ticks arrive.
//
// Usage: timer_probe [seconds=10] [periodMs=20] [platform|una]
//   platform: the timer service's events directly (default)
//   una:      through unaMMTimer, as the mixer uses it (adds the tick's lock)
// Tick n is due at start + n * period; lateness is how far after the last due time a tick
// came. Prints the median, 99th percentile and maximum in microseconds, and how many ticks
// came against how many were due.

#include "core/unaMMTimer.h"
#include "platform/Clock.h"
#include "platform/PeriodicTimer.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Recorder {
    std::vector<uint64_t> at; // tick times in µs, preallocated
    std::atomic<size_t> count{0};
    std::atomic<bool> realTime{false};

    void record()
    {
        const uint64_t now = platform::monotonicMicros();
        const size_t i = count.load(std::memory_order_relaxed);
        if (i == 0)
            realTime = platform::currentThreadIsRealTime();
        if (i < at.size()) {
            at[i] = now;
            count.store(i + 1, std::memory_order_release);
        }
    }
};

void platformTick(uint32_t, void* user)
{
    static_cast<Recorder*>(user)->record();
}

uint64_t percentile(const std::vector<uint64_t>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t i = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[i];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const uint32_t periodMs = argc > 2 ? uint32_t(std::atoi(argv[2])) : 20;
    const bool viaUna = argc > 3 && std::strcmp(argv[3], "una") == 0;
    if (seconds <= 0 || periodMs == 0) {
        std::fprintf(stderr, "usage: timer_probe [seconds] [periodMs] [platform|una]\n");
        return 2;
    }

    Recorder rec;
    rec.at.resize(size_t(seconds) * 1000 / periodMs + 16);

    const uint64_t periodUs = uint64_t(periodMs) * 1000;
    uint64_t start = 0;
    uint64_t stop = 0;
    if (viaUna) {
        unaPtr<unaMMTimer> timer(unaCreate<unaMMTimer>(periodMs));
        timer->setOnTimer([&rec](unaAbstractTimer*) { rec.record(); });
        start = platform::monotonicMicros();
        timer->start();
        platform::sleepMs(uint32_t(seconds) * 1000 + periodMs / 2);
        timer->stop();
        stop = platform::monotonicMicros();
    } else {
        start = platform::monotonicMicros();
        const uint32_t id = platform::timeSetEvent(periodMs, 0, platformTick, &rec);
        if (id == 0) {
            std::fprintf(stderr, "timer refused\n");
            return 1;
        }
        platform::sleepMs(uint32_t(seconds) * 1000 + periodMs / 2);
        platform::timeKillEvent(id);
        stop = platform::monotonicMicros();
    }

    const size_t due = size_t((stop - start) / periodUs);
    const size_t n = rec.count.load(std::memory_order_acquire);
    std::vector<uint64_t> late;
    late.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t sinceStart = rec.at[i] - start;
        late.push_back(sinceStart % periodUs); // after the last due time
    }
    std::sort(late.begin(), late.end());
    std::printf("timer_probe: %s timer, period %u ms, %d s, %s scheduling\n", viaUna ? "unaMMTimer" : "platform",
                periodMs, seconds, rec.realTime ? "real-time" : "normal");
    std::printf("ticks %zu of %zu due\n", n, due);
    std::printf("lateness us: median %llu  p99 %llu  max %llu\n", (unsigned long long)percentile(late, 0.5),
                (unsigned long long)percentile(late, 0.99), (unsigned long long)(late.empty() ? 0 : late.back()));
    return 0;
}
