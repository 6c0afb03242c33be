#pragma once
// unaDspFFT: the FFT over one channel of interleaved PCM.
//
// fft_complex_forward() takes one channel out of a block of samples, converts it to floats
// (data()), runs the transform in place on dataC() and marks the result ready. It holds the
// object's lock exclusively for the whole conversion and transform (waiting 100 ms at most,
// otherwise it skips the block); a reader copies dataC() under the lock taken shared, and only
// when fftReady() is true. It runs on the FFT pipe's timer thread and allocates nothing.
//
// setWindowSize(), setSteps() and setFormat() take no lock: they are called only while no
// transform can run (before the pipe is switched on).

#include "core/unaObject.h"
#include "spectrum/FFTTypes.h"
#include "spectrum/unaFFTclass.h"

#include <atomic>
#include <cstdint>
#include <vector>

class unaDspFFT : public unaObject {
public:
    /// Starts at N = 2 (steps 1), then applies setWindowSize(windowSize).
    explicit unaDspFFT(uint32_t windowSize);
    ~unaDspFFT() override;

    /// N becomes the largest power of two not above size (size 0 or 1 changes nothing);
    /// resizes both arrays and the transform. When they cannot be allocated, std::bad_alloc is
    /// thrown and the old size stays with everything that fits it.
    void setWindowSize(uint32_t size);
    uint32_t windowSize() const { return f_windowSize; }

    /// log2 N. setSteps(value) sets N = 2^(value mod 32); a result of 0 changes nothing.
    uint32_t steps() const { return f_steps; }
    void setSteps(uint32_t value);

    /// Sample format of the blocks; clears both arrays. Bits 8, 16 and 32 (float) are
    /// converted; with other widths the previous values are transformed again.
    void setFormat(int32_t sps, int32_t bits, int32_t channels);
    int32_t sampleRate() const { return f_sps; }
    int32_t bits() const { return f_bits; }
    int32_t channels() const { return f_channels; }

    /// Converts N samples of channel `channel` from the interleaved block and transforms them.
    /// The caller guarantees the block holds channel + (N - 1) * channels + 1 samples.
    /// Skipped (fftReady unchanged) when the lock cannot be had within 100 ms.
    void fft_complex_forward(const void* samples, uint32_t channel);

    /// The converted samples (N floats) and the transform's result (N complex values).
    const float* data() const { return f_dataProxy.data(); }
    const tComplexFloat* dataC() const { return f_dataC.data(); }
    /// False while a transform runs, true after one; read by the display thread.
    bool fftReady() const { return f_fftReady.load(std::memory_order_acquire); }

    /// The exclusive lock wait of fft_complex_forward, in ms.
    static constexpr int32_t lockTimeoutMs = 100;

private:
    void convert(const void* samples, uint32_t channel);

    int32_t f_bits = 16;
    int32_t f_channels = 2;
    int32_t f_sps = 0;
    uint32_t f_steps = 1;
    uint32_t f_windowSize = 2;
    std::vector<float> f_dataProxy;
    unaPtr<unaFFTclass> f_fft;
    std::vector<tComplexFloat> f_dataC;
    std::atomic<bool> f_fftReady{false};
};
