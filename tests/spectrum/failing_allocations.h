#pragma once
// Lets a test make large allocations fail: while a Scope lives on a thread, operator new of at
// least its number of bytes on that thread throws std::bad_alloc, after a given number of such
// allocations have succeeded. Include it in one source file of a test program only: it replaces
// the program's operator new and delete.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace failing_allocations {
inline thread_local std::size_t failFrom = SIZE_MAX;
inline thread_local int largeOnesLeft = 0; // allocations of failFrom bytes or more still granted

/// Makes allocations of at least bytes fail on this thread while it lives, after the first
/// granted ones of them.
class Scope {
public:
    explicit Scope(std::size_t bytes, int granted = 0) : m_previous(failFrom), m_previousLeft(largeOnesLeft)
    {
        failFrom = bytes;
        largeOnesLeft = granted;
    }
    ~Scope()
    {
        failFrom = m_previous;
        largeOnesLeft = m_previousLeft;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::size_t m_previous;
    int m_previousLeft;
};
} // namespace failing_allocations

// Replaced throughout the program, so new and free always pair; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (size >= failing_allocations::failFrom && failing_allocations::largeOnesLeft-- <= 0)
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
