#pragma once
// Waiting on a 32-bit atomic value: sleep while it still holds what the waiter saw, until another
// thread changes it and wakes the waiters, or a timeout. The stand-in for the system's
// wait-on-address service; on Linux a futex, which is no kernel object but the value's address.
//
// The lock of the engine objects waits this way where it used to sleep a fixed time: the waiter
// gives its processor up (so an ordinary thread in the way can run on it, even when the waiter
// has real-time priority) and comes back as soon as the way is free. Nothing here allocates;
// every call is safe on a real-time thread.

#include <atomic>
#include <cstdint>

namespace platform {

/// Sleeps while value holds expected, for at most timeoutUs microseconds. Returns early, without
/// saying why, when the value differs already, when wakeAddressWaiters is called for it, on a
/// signal, or spuriously: callers look at the value again.
void waitOnAddress(const std::atomic<int32_t>& value, int32_t expected, uint32_t timeoutUs);

/// Wakes every thread sleeping in waitOnAddress on *value. Only the address is used, never what
/// is there: the call is safe even when the value's object may have gone meanwhile (a waiter that
/// a release let in may free it), and a waiter on memory reused since just wakes for nothing.
void wakeAddressWaiters(const std::atomic<int32_t>* value);

/// One step of a busy wait that is about to be given up soon: tells the processor that this
/// thread spins (so a sibling hardware thread runs freely). Never gives up the processor.
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace platform
