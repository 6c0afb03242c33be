#pragma once
// The process-wide uniform pseudo-random generator, and the generator itself (Pcg32).
//
// Pcg32 is the 32-bit permuted congruential generator (64-bit state, XSH-RR output) on the
// fixed stream 54, so a run seeded with the same value draws the same numbers on every
// platform and compiler.
//
// The process-wide instance is seeded once from the clock on its first use unless a caller
// seeds it explicitly first (randomSeed, or randomize at start-up). Draws are meant for one
// thread at a time (the output notification thread draws for the tone channels); its state
// is one relaxed atomic word, so concurrent draws never tear or race, they merely may repeat
// a value. Nothing here allocates or blocks.

#include <cstdint>

/// One PCG32 generator; a plain value, not thread-safe by itself.
class Pcg32 {
public:
    static constexpr uint64_t multiplier = 6364136223846793005ull;
    static constexpr uint64_t increment = (54ull << 1) | 1ull;

    explicit Pcg32(uint64_t seedValue = 0) { seed(seedValue); }

    /// Restarts the sequence from seedValue.
    void seed(uint64_t seedValue)
    {
        m_state = 0;
        next32();
        m_state += seedValue;
        next32();
    }

    /// The next 32 random bits.
    uint32_t next32()
    {
        const uint64_t old = m_state;
        m_state = advance(old);
        return output(old);
    }

    /// A uniform integer 0..n-1 (0 when n is 0).
    uint32_t below(uint32_t n) { return scale(next32(), n); }

    uint64_t state() const { return m_state; }

    /// The state that follows old.
    static constexpr uint64_t advance(uint64_t old) { return old * multiplier + increment; }

    /// The 32 output bits drawn from the state old.
    static constexpr uint32_t output(uint64_t old)
    {
        const uint32_t xorshifted = uint32_t(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = uint32_t(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    /// Maps 32 random bits onto 0..n-1 by multiplication (no division).
    static constexpr uint32_t scale(uint32_t bits, uint32_t n) { return uint32_t((uint64_t(bits) * n) >> 32); }

private:
    uint64_t m_state = 0;
};

/// Seeds the process-wide generator from the clock.
void randomize();

/// Seeds the process-wide generator with seedValue; the draws that follow are reproducible.
void randomSeed(uint64_t seedValue);

/// The next 32 random bits of the process-wide generator (seeds it from the clock on first use).
uint32_t randomNext32();

/// A uniformly drawn integer 0..n-1 from the process-wide generator (0 when n is 0 or less).
int32_t Random(int32_t n);

/// The process-wide generator's state (seeds it from the clock first if nothing has). A thread
/// drawing many numbers in a row, like the synthesis of a noise chunk, advances a copy of it in
/// a register (Pcg32::advance, Pcg32::output, Pcg32::scale give exactly the draws Random would)
/// and hands it back with randomSetState: the same numbers as drawing one by one, without a
/// load and store of the shared word per draw.
uint64_t randomState();

/// Makes state the process-wide generator's state; the next draw comes from it.
void randomSetState(uint64_t state);
