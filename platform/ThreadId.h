#pragma once
// Identifiers of system threads as the engine sees them: non-zero 32-bit values,
// unique for the life of the process (0 marks "no thread" in the lock's hold table).

#include <cstdint>

namespace platform {

/// The calling thread's identifier; never 0, never reused by another thread.
uint32_t currentThreadId();

} // namespace platform
