/*
 * Gives milliseconds and microseconds from the monotonic clock, and sleeps. The 32-bit tick wraps,
 * so timeMark extends it against the last mark, kept in one atomic shared by all threads.
 * timeElapsed takes its present time from there too.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <sched.h>

namespace platform {

namespace {
uint64_t monotonicNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
} // namespace

uint32_t getTickCount32()
{
    return uint32_t(monotonicNanos() / 1000000ull);
}

uint64_t monotonicMicros()
{
    return monotonicNanos() / 1000ull;
}

uint64_t extendTick(uint32_t tick, uint64_t lastMark)
{
    uint64_t high = lastMark & 0xFFFFFFFF00000000ull;
    // With lastMark 0x1FFFFFFF0, a tick of 0x10 is below the low half, so the result is
    // 0x200000010.
    if (tick < uint32_t(lastMark))
        high += 0x100000000ull;
    return high | tick;
}

void sleepMs(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
        // interrupted by a signal: sleep the rest
    }
}

} // namespace platform

uint64_t timeMark()
{
    // The last mark handed out; a CAS loop keeps it monotonic when threads race.
    static std::atomic<uint64_t> last{platform::getTickCount32()};
    uint64_t seen = last.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t mark = platform::extendTick(platform::getTickCount32(), seen);
        if (mark <= seen)
            return seen;
        // On failure seen holds the current mark and the tick is read afresh, so an old tick
        // cannot pass for a wrap.
        if (last.compare_exchange_weak(seen, mark, std::memory_order_relaxed))
            return mark;
    }
}

uint64_t timeElapsed(uint64_t mark)
{
    uint64_t now = timeMark();
    return now > mark ? now - mark : 0;
}
