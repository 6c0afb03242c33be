/*
 * Passes blocks from writer threads to the owner pipe's doWrite through a ring of reused buffers.
 * A writer copies its block in, publishes it by moving f_head and sets the event; the thread
 * wakes, claims entries by moving f_tail and calls the owner. Starting resets both indices, so
 * blocks left from an earlier run are discarded.
 */
#include "spectrum/unaDataProxyThread.h"

#include "spectrum/unaInOutPipe.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int32_t startTimeoutMs = 10000;
constexpr int32_t dataWaitMs = 100;
} // namespace

unaDataProxyThread::unaDataProxyThread(unaInOutPipe* owner)
    : unaThread(false, platform::ThreadPriorityTimeCritical), f_owner(owner),
      f_dataEvent(unaCreate<unaEvent>(false, false))
{
}

unaDataProxyThread::~unaDataProxyThread()
{
    for (Entry& e : f_dataArray)
        std::free(e.buffer);
}

void unaDataProxyThread::BeforeDestruction()
{
    // Refusal comes first: otherwise a late queue() could start the thread again after the
    // inherited step stopped it.
    setDestroying();
    unaThread::BeforeDestruction();
}

void unaDataProxyThread::setDestroying()
{
    std::lock_guard<std::mutex> guard(f_queueLock);
    f_destroying.store(true, std::memory_order_relaxed);
}

uint32_t unaDataProxyThread::queue(const void* data, uint32_t len, unaInOutPipe* provider)
{
    if (data == nullptr || len == 0 || f_destroying.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> guard(f_queueLock);
    if (f_destroying.load(std::memory_order_relaxed)) // checked again under the lock
        return 0;
    // Must precede the reading of f_head, since a start sets both indices back to 0.
    if (!start(startTimeoutMs)) // returns at once when the thread runs
        return 0;
    const uint32_t head = f_head.load(std::memory_order_relaxed);
    // Wraps at the end: after entry 63 comes entry 0.
    const uint32_t next = (head + 1) % ringSize;
    if (next == f_tail.load(std::memory_order_acquire))
        return 0; // full: the block is dropped
    Entry& e = f_dataArray[next];
    if (e.capacity < len) {
        void* grown = std::realloc(e.buffer, len);
        // On failure the old buffer and capacity remain valid, and f_head has not moved, so the
        // entry stays unpublished.
        if (grown == nullptr)
            return 0;
        e.buffer = static_cast<uint8_t*>(grown);
        e.capacity = len;
    }
    std::memcpy(e.buffer, data, len);
    e.size = len;
    e.provider = provider;
    // The release store makes the entry's contents visible to the thread before the new index.
    f_head.store(next, std::memory_order_release);
    f_dataEvent->setState(true);
    return len;
}

uint32_t unaDataProxyThread::waitingCount() const
{
    const uint32_t head = f_head.load(std::memory_order_acquire);
    const uint32_t tail = f_tail.load(std::memory_order_acquire);
    // Adding ringSize handles a wrapped head: head 2 and tail 62 give (2 + 64 - 62) % 64 = 4.
    return (head + ringSize - tail) % ringSize;
}

bool unaDataProxyThread::doStart()
{
    f_head.store(0, std::memory_order_relaxed);
    f_tail.store(0, std::memory_order_relaxed);
    f_dataEvent->setState(false);
    return unaThread::doStart();
}

int32_t unaDataProxyThread::execute(uint32_t /*globalIndex*/)
{
    // Read once per run, so a later change takes effect at the next start.
    const bool dumpInput = f_owner->f_dumpInputOK.load(std::memory_order_relaxed);
    while (!shouldStop()) {
        // Checking the ring before waiting picks up blocks left when an exception ended a pass.
        if (f_tail.load(std::memory_order_relaxed) != f_head.load(std::memory_order_acquire) ||
            f_dataEvent->waitFor(dataWaitMs)) {
            try {
                drain(dumpInput);
            } catch (...) {
                // ends only this pass
                countDroppedException();
            }
        }
    }
    return 0;
}

void unaDataProxyThread::drain(bool dumpInput)
{
    while (!shouldStop()) {
        const uint32_t tail = f_tail.load(std::memory_order_relaxed);
        if (tail == f_head.load(std::memory_order_acquire))
            break;
        const uint32_t next = (tail + 1) % ringSize;
        // Moving the tail first keeps writers off this entry while it is handed out: a writer
        // stops at the entry before it.
        f_tail.store(next, std::memory_order_release);
        const Entry& e = f_dataArray[next];
        // The buffer is only lent for this call; a writer may refill it once f_tail moves on.
        f_owner->doWrite(e.buffer, e.size, e.provider);
        if (dumpInput)
            f_owner->appendDump(true, e.buffer, e.size);
    }
}
