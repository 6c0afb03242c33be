#include "core/Random.h"

#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace {

// The process-wide generator's state. Relaxed loads and stores: draws come from one thread,
// and a draw that overlaps another merely repeats a value instead of racing.
std::atomic<uint64_t> g_state{0};
std::atomic<bool> g_seeded{false};

uint64_t seededState(uint64_t seedValue)
{
    return Pcg32(seedValue).state();
}

uint64_t clockSeed()
{
    // Wall clock for a different run each time, monotonic clock for sub-microsecond spread.
    const auto wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    return wall ^ (platform::monotonicMicros() << 20);
}

} // namespace

void randomize()
{
    randomSeed(clockSeed());
}

void randomSeed(uint64_t seedValue)
{
    g_state.store(seededState(seedValue), std::memory_order_relaxed);
    g_seeded.store(true, std::memory_order_release);
}

uint32_t randomNext32()
{
    if (!g_seeded.load(std::memory_order_acquire)) [[unlikely]]
        randomize();
    const uint64_t old = g_state.load(std::memory_order_relaxed);
    g_state.store(Pcg32::advance(old), std::memory_order_relaxed);
    return Pcg32::output(old);
}

uint64_t randomState()
{
    if (!g_seeded.load(std::memory_order_acquire)) [[unlikely]]
        randomize();
    return g_state.load(std::memory_order_relaxed);
}

void randomSetState(uint64_t state)
{
    g_state.store(state, std::memory_order_relaxed);
}

int32_t Random(int32_t n)
{
    if (n <= 0)
        return 0;
    return int32_t(Pcg32::scale(randomNext32(), uint32_t(n)));
}
