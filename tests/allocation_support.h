#pragma once
// Counting allocations on the audio paths: the global operator new (and, outside the sanitizer
// builds, malloc, calloc and realloc) replaced for the whole test program by versions that count
// every call made on a watched thread while the counter is armed. The same operator new can also
// make large allocations fail on one thread (FailingScope), for the paths that must survive that.
//
// A test watches the threads of the path it proves (its own with watchThisThread, a callback's by
// calling watchThisThread from inside the callback), reaches the steady state, arms, lets the
// path run, disarms and expects allocations() to be 0. Other threads and unarmed stretches are
// never counted.
//
// Include this header in exactly one source file of a test program (each test program here is one
// source file): it defines the replacement functions, which the program may have only once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace allocation_counter {

inline std::atomic<bool> armed{false};
inline std::atomic<int64_t> counted{0};
// Plain thread_local of the program: reading it allocates nothing, so malloc may look at it.
inline thread_local bool watched = false;

// Allocations through operator new of at least failFrom bytes fail on this thread once
// largeOnesLeft of them have been granted.
inline thread_local std::size_t failFrom = SIZE_MAX;
inline thread_local int largeOnesLeft = 0;

/// Makes allocations of at least bytes through operator new fail on this thread (std::bad_alloc)
/// while it lives, after the first granted ones of them.
class FailingScope {
public:
    explicit FailingScope(std::size_t bytes, int granted = 0) : m_previous(failFrom), m_previousLeft(largeOnesLeft)
    {
        failFrom = bytes;
        largeOnesLeft = granted;
    }
    ~FailingScope()
    {
        failFrom = m_previous;
        largeOnesLeft = m_previousLeft;
    }
    FailingScope(const FailingScope&) = delete;
    FailingScope& operator=(const FailingScope&) = delete;

private:
    std::size_t m_previous;
    int m_previousLeft;
};

inline bool mayAllocate(std::size_t size)
{
    return size < failFrom || largeOnesLeft-- > 0;
}

inline void note()
{
    if (watched && armed.load(std::memory_order_relaxed))
        counted.fetch_add(1, std::memory_order_relaxed);
}

} // namespace allocation_counter

/// Counts allocations on watched threads while armed. One counter serves the program.
class AllocationCounter {
public:
    /// Counts the calling thread from now on (until unwatchThisThread or the thread's end).
    static void watchThisThread() { allocation_counter::watched = true; }
    static void unwatchThisThread() { allocation_counter::watched = false; }

    /// Starts counting from 0.
    static void arm()
    {
        allocation_counter::counted.store(0);
        allocation_counter::armed.store(true);
    }
    static void disarm() { allocation_counter::armed.store(false); }
    /// Allocations counted since arm.
    static int64_t allocations() { return allocation_counter::counted.load(); }
};

#ifndef VELMORA_SANITIZED
// The C allocation functions are counted too (the lock's hold table and the lists grow with
// realloc); they pass on to the C library's own. The sanitizers replace these themselves, so
// there only operator new is counted.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size)
{
    allocation_counter::note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    allocation_counter::note();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    allocation_counter::note();
    return __libc_realloc(p, size);
}
}
namespace allocation_counter {
inline void* uncountedMalloc(std::size_t size)
{
    return __libc_malloc(size);
}
} // namespace allocation_counter
#else
namespace allocation_counter {
inline void* uncountedMalloc(std::size_t size)
{
    return std::malloc(size);
}
} // namespace allocation_counter
#endif

// Replaced throughout the program, so new and delete always pair; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocation_counter::note();
    if (!allocation_counter::mayAllocate(size))
        throw std::bad_alloc();
    if (void* p = allocation_counter::uncountedMalloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    allocation_counter::note();
    if (!allocation_counter::mayAllocate(size))
        return nullptr;
    return allocation_counter::uncountedMalloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
