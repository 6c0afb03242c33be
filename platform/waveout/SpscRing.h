#pragma once
// A fixed-capacity first-in first-out ring for one producer thread and one consumer thread.
//
// push and pop never block, never allocate and take no lock, so the consumer may be a real-time
// audio callback. The producer (or consumer) role may pass from one thread to another only with a
// happens-before edge between them (a mutex both hold in turn, a thread join).

#include <array>
#include <atomic>
#include <cstddef>

namespace platform {

template <typename T, size_t Capacity> class SpscRing {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    /// Producer: appends value; false when the ring is full.
    bool push(const T& value)
    {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == Capacity)
            return false;
        slots_[tail & (Capacity - 1)] = value;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    /// Consumer: the oldest value without removing it; false when the ring is empty.
    bool front(T& value) const
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        value = slots_[head & (Capacity - 1)];
        return true;
    }

    /// Consumer: removes the oldest value into value; false when the ring is empty.
    bool pop(T& value)
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        value = slots_[head & (Capacity - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    /// Either side: true when nothing is queued (a snapshot).
    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

    static constexpr size_t capacity() { return Capacity; }

private:
    std::array<T, Capacity> slots_{};
    alignas(64) std::atomic<size_t> head_{0}; // next slot to read; written by the consumer
    alignas(64) std::atomic<size_t> tail_{0}; // next slot to write; written by the producer
};

} // namespace platform
