#include "platform/WakeSignal.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal()
{
    if (fd_ >= 0)
        close(fd_);
}

void WakeSignal::signal()
{
    if (fd_ < 0)
        return;
    const uint64_t one = 1;
    // Non-blocking: the counter cannot overflow in practice, and a full one is readable anyway.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

void WakeSignal::drain()
{
    if (fd_ < 0)
        return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
}

} // namespace platform
