#pragma once
// Waiting in a test for a state another thread reaches where that state has no event of its own
// to wait on: the condition is polled every millisecond, up to a limit.

#include "platform/Clock.h"

#include <cstdint>

/// Polls cond until it holds (true) or about timeoutMs have passed (false).
template <class Cond> bool waitUntil(Cond cond, int64_t timeoutMs = 10000)
{
    const uint64_t start = platform::monotonicMicros();
    while (!cond()) {
        if (platform::monotonicMicros() - start > uint64_t(timeoutMs) * 1000)
            return false;
        platform::sleepMs(1);
    }
    return true;
}
