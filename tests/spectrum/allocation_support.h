#pragma once
// Replaces the program's operator new and delete so that a test can watch and steer the
// allocations of its own thread: count them, or make large ones fail. Include it in one source
// file of a test program only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace allocation_control {
/// While true on a thread, its allocations are counted in allocations.
inline thread_local bool countAllocations = false;
inline thread_local int allocations = 0;

inline thread_local std::size_t failFrom = SIZE_MAX;
inline thread_local int largeOnesLeft = 0; // allocations of failFrom bytes or more still granted

/// Makes allocations of at least bytes fail on this thread (std::bad_alloc) while it lives,
/// after the first granted ones of them.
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
} // namespace allocation_control

// Replaced throughout the program, so new and free always pair; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    using namespace allocation_control;
    if (countAllocations)
        ++allocations;
    if (size >= failFrom && largeOnesLeft-- <= 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
