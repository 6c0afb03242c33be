#include "platform/AddressWait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "a futex needs the plain 32-bit value");

int32_t* wordOf(const std::atomic<int32_t>& value)
{
    return reinterpret_cast<int32_t*>(const_cast<std::atomic<int32_t>*>(&value));
}

} // namespace

void waitOnAddress(const std::atomic<int32_t>& value, int32_t expected, uint32_t timeoutUs)
{
    const timespec timeout{time_t(timeoutUs / 1000000u), long(timeoutUs % 1000000u) * 1000L};
    // Private: the value never lives in memory shared with another process.
    syscall(SYS_futex, wordOf(value), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void wakeAddressWaiters(const std::atomic<int32_t>* value)
{
    // A private wake names the address only; the kernel does not read the memory.
    syscall(SYS_futex, reinterpret_cast<const int32_t*>(value), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

} // namespace platform
