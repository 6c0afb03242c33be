#pragma once
// unaFFTclass: radix-2 complex forward FFT of a fixed power-of-two size N = 2^T (1 <= T <= 25).
//
// setup(T) builds the bit-reversal table and the twiddle factors once per size; fft() then
// allocates nothing. The transform is unscaled, X[k] = sum x[n] e^(-2 pi i k n / N), and every
// intermediate value is a rounded 32-bit float, so its result is fixed bit for bit by the order
// of the butterflies (decimation in time over halves), whatever the compiler or the stage order.
//
// Not locked: setup() and fft() on one object must not run at the same time. fft() keeps no
// state, so several threads may transform with one object while nobody calls setup().

#include "core/unaObject.h"
#include "spectrum/FFTTypes.h"

#include <cstdint>
#include <vector>

class unaFFTclass : public unaObject {
public:
    /// Runs setup(T).
    explicit unaFFTclass(int32_t T);

    /// Chooses the size 2^T, T clamped to 1..25, and rebuilds the tables; an unchanged T
    /// does nothing. When the tables cannot be allocated, std::bad_alloc is thrown and the
    /// old size and tables stay.
    void setup(int32_t T);

    /// Forward transform of N values from input into output; input == output transforms in
    /// place. Both arrays hold windowSize() entries; they must not overlap otherwise.
    void fft(const tComplexFloat* input, tComplexFloat* output) const;

    /// N, 0 before the first setup.
    int32_t windowSize() const { return f_windowSize; }
    /// T, 0 before the first setup.
    int32_t log2ws() const { return f_log2ws; }

    /// The bit-reversal table (N entries) and the twiddle table (N/2 entries).
    const int32_t* bitReversal() const { return f_r.data(); }
    const tComplexFloat* twiddles() const { return f_ws.data(); }

    static constexpr int32_t maxLog2 = 25;

private:
    void reorderInPlace(tComplexFloat* data) const;
    void reorderFrom(const tComplexFloat* input, tComplexFloat* output) const;
    void scalarStages(tComplexFloat* data) const;
    // Defined where SSE2 is available; fft() uses it whenever the stage tables exist.
    void vectorFFT(const tComplexFloat* input, tComplexFloat* output) const;

    unaFFT_R f_r;
    unaFFT_ws f_ws;
    int32_t f_log2ws = 0;
    int32_t f_windowSize = 0;

    // Derived from the two tables for speed, for sizes up to 2^fastLog2: the index pairs the
    // in-place reorder swaps, and for every stage its twiddles laid out for two butterflies
    // per vector (see unaFFTclass.cpp). Empty above that size, where the plain tables serve.
    static constexpr int32_t fastLog2 = 16;
    // Up to this size the vector path keeps its intermediate values in a stack block.
    static constexpr int32_t scratchMax = 4096;
    std::vector<int32_t> f_swaps;
    std::vector<float> f_stageW;
};
