#pragma once
// Millisecond clocks and sleeping.
//
// getTickCount32 is a 32-bit millisecond count on the monotonic clock that wraps about
// every 49.7 days; timeMark extends it to 64 bits so that it keeps rising across the wrap.
// All functions are thread-safe and never allocate.

#include <cstdint>

namespace platform {

/// Milliseconds on the monotonic clock, low 32 bits (wraps).
uint32_t getTickCount32();

/// Microseconds on the monotonic clock; for pacing and measurement.
uint64_t monotonicMicros();

/// Extends a 32-bit tick to 64 bits given the last extended value seen (lastMark).
/// A tick below the low half of lastMark is taken to have wrapped once.
uint64_t extendTick(uint32_t tick, uint64_t lastMark);

/// Puts the calling thread to sleep for at least ms milliseconds (0 yields).
void sleepMs(uint32_t ms);

} // namespace platform

/// 64-bit millisecond mark built on the 32-bit tick count; rises across its wrap-around.
uint64_t timeMark();

/// Milliseconds from mark to now; 0 when now is earlier than mark.
uint64_t timeElapsed(uint64_t mark);
