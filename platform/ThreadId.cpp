/*
 * Draws a number from a shared counter on a thread's first call, then answers from its
 * thread-local copy.
 */
#include "platform/ThreadId.h"

#include <atomic>

namespace platform {

uint32_t currentThreadId()
{
    static std::atomic<uint32_t> next{0};
    thread_local uint32_t id = 0;
    if (id == 0) {
        uint32_t v;
        do {
            // With next at 4294967295 the sum wraps to 0, so the loop draws again.
            v = next.fetch_add(1, std::memory_order_relaxed) + 1;
        } while (v == 0);
        id = v;
    }
    return id;
}

} // namespace platform
