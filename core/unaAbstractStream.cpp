/*
 * Puts the shared checks around storage that a subclass supplies. A write passes the limit test
 * before doWrite stores the block and signals f_dataEvent; a read goes to doRead first and then
 * resets the event if nothing is left. Seeking only records f_pos, which the base subtracts from
 * the size to get the available bytes.
 */
#include "core/unaAbstractStream.h"

#include <algorithm>

unaAbstractStream::unaAbstractStream(int32_t lockTimeout) : f_dataEvent(unaCreate<unaEvent>(false, false))
{
    f_lockTimeout.store(lockTimeout, std::memory_order_relaxed);
}

unaAbstractStream::~unaAbstractStream() = default;

int32_t unaAbstractStream::write(const void* buf, int32_t size)
{
    // A limit of 0 or less means unlimited. With limit 100 and 60 bytes held, 39 more are accepted
    // but 40 are refused.
    const int32_t limit = maxSize();
    // 64-bit sum: a huge size must not wrap around and slip under the limit.
    if (limit > 0 && int64_t(getSize()) + int64_t(size) >= int64_t(limit))
        return 0;
    return doWrite(buf, size);
}

int32_t unaAbstractStream::read(void* buf, int32_t size, bool remove)
{
    if (size <= 0)
        return 0;
    const int32_t done = doRead(buf, size, remove);
    if (getSize() <= 0)
        f_dataEvent->setState(false);
    return done;
}

unaAbstractStream* unaAbstractStream::clear()
{
    doClear();
    return this;
}

bool unaAbstractStream::waitForData(int32_t timeout)
{
    if (isEmpty() && timeout > 0)
        f_dataEvent->waitFor(timeout);
    // Emptiness is tested again because another consumer may have taken the data after the
    // wake-up.
    return !isEmpty();
}

int32_t unaAbstractStream::seek(int32_t position, bool fromBeggining)
{
    // From the end, offsets are added: size 100 and position -30 give 70. The result is not capped
    // at the size.
    int64_t target = fromBeggining ? int64_t(position) : int64_t(getSize()) + position;
    if (target < 0)
        target = 0;
    if (target > INT32_MAX)
        target = INT32_MAX;
    f_pos.store(int32_t(target), std::memory_order_relaxed);
    return int32_t(target);
}

int32_t unaAbstractStream::seekD(int32_t delta)
{
    // Clamped before narrowing: position 10 with delta -25 gives 0.
    return seek(int32_t(std::max<int64_t>(0, std::min<int64_t>(INT32_MAX, int64_t(getPosition()) + delta))), true);
}

int32_t unaAbstractStream::getPosition()
{
    return f_pos.load(std::memory_order_relaxed);
}

void unaAbstractStream::doClear()
{
    f_summarySize.store(0, std::memory_order_relaxed);
    f_pos.store(0, std::memory_order_relaxed);
}

int32_t unaAbstractStream::doWrite(const void* /*buf*/, int32_t size)
{
    if (size > 0)
        f_dataEvent->setState(true);
    return size;
}

int32_t unaAbstractStream::doGetSize()
{
    return f_summarySize.load(std::memory_order_relaxed);
}

int32_t unaAbstractStream::doGetAvailableSize()
{
    // Negative when a seek went past the end, hence the floor of 0.
    const int32_t available = getSize() - getPosition();
    return available > 0 ? available : 0;
}
