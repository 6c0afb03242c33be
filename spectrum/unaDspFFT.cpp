// unaDspFFT: conversion of one PCM channel to floats and the locked in-place transform.

#include "spectrum/unaDspFFT.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

unaDspFFT::unaDspFFT(uint32_t windowSize)
    : f_dataProxy(2, 0.0f), f_fft(unaCreate<unaFFTclass>(1)), f_dataC(2, tComplexFloat{0.0f, 0.0f})
{
    setWindowSize(windowSize);
}

unaDspFFT::~unaDspFFT() = default;

void unaDspFFT::setWindowSize(uint32_t size)
{
    uint32_t i = 0;
    for (uint32_t s = size; s > 1; s >>= 1)
        ++i;
    if (i == 0)
        return;
    // The transform stops at 2^25; larger windows are held to that size so the arrays and the
    // transform always agree.
    i = std::min<uint32_t>(i, uint32_t(unaFFTclass::maxLog2));
    const uint32_t newSize = uint32_t(1) << i;
    // The arrays and the transform's tables are all made before the new size is published:
    // when one cannot be allocated (std::bad_alloc reaches the caller), the old size stays
    // with arrays and tables that fit it.
    std::vector<float> dataProxy(f_dataProxy);
    dataProxy.resize(newSize, 0.0f);
    std::vector<tComplexFloat> dataC(f_dataC);
    dataC.resize(newSize, tComplexFloat{0.0f, 0.0f});
    f_fft->setup(int32_t(i));
    f_dataProxy.swap(dataProxy);
    f_dataC.swap(dataC);
    f_steps = i;
    f_windowSize = newSize;
}

void unaDspFFT::setSteps(uint32_t value)
{
    const uint32_t s = value % 32;
    if (s == 0)
        return;
    setWindowSize(uint32_t(1) << s);
}

void unaDspFFT::setFormat(int32_t sps, int32_t bits, int32_t channels)
{
    f_sps = sps;
    f_bits = bits;
    f_channels = channels;
    std::fill(f_dataProxy.begin(), f_dataProxy.end(), 0.0f);
    std::fill(f_dataC.begin(), f_dataC.end(), tComplexFloat{0.0f, 0.0f});
}

void unaDspFFT::convert(const void* samples, uint32_t channel)
{
    // Without samples or with no channel to step over, nothing can be read safely: the
    // previous values stay, as for a sample width that is not converted.
    if (samples == nullptr || f_channels < 1)
        return;
    const auto* bytes = static_cast<const uint8_t*>(samples);
    const size_t step = size_t(f_channels);
    float* out = f_dataProxy.data();
    const size_t n = f_windowSize;
    switch (f_bits) {
    case 8:
        // Unsigned bytes map to (127 - x) / 128: the sign is inverted against the usual
        // (x - 128) / 128; a spectrum shows magnitudes, so it does not matter there.
        for (size_t k = 0; k < n; ++k)
            out[k] = float(127 - int32_t(bytes[channel + k * step])) / 128.0f;
        break;
    case 16: {
        size_t k = 0;
#if defined(__SSE2__)
        // Mono, the display's format: four samples at a time, the same exact values (x / 32768
        // is a product by a power of two).
        if (step == 1) {
            const uint8_t* p = bytes + 2 * size_t(channel);
            const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
            for (; k + 4 <= n; k += 4) {
                const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * k));
                const __m128i x = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
                _mm_storeu_ps(out + k, _mm_mul_ps(_mm_cvtepi32_ps(x), scale));
            }
        }
#endif
        for (; k < n; ++k) {
            const uint8_t* p = bytes + 2 * (channel + k * step);
            const int16_t x = int16_t(uint16_t(p[0] | (uint16_t(p[1]) << 8)));
            out[k] = float(x) / 32768.0f;
        }
        break;
    }
    case 32:
        for (size_t k = 0; k < n; ++k)
            std::memcpy(&out[k], bytes + 4 * (channel + k * step), sizeof(float));
        break;
    default:
        break;
    }
}

void unaDspFFT::fft_complex_forward(const void* samples, uint32_t channel)
{
    if (!acquire(false, lockTimeoutMs))
        return;
    f_fftReady.store(false, std::memory_order_release);
    convert(samples, channel);
    const size_t n = f_windowSize;
    const float* in = f_dataProxy.data();
    tComplexFloat* c = f_dataC.data();
    size_t k = 0;
#if defined(__SSE2__)
    float* cf = reinterpret_cast<float*>(c);
    for (; k + 4 <= n; k += 4) {
        const __m128 v = _mm_loadu_ps(in + k);
        _mm_storeu_ps(cf + 2 * k, _mm_unpacklo_ps(v, _mm_setzero_ps()));
        _mm_storeu_ps(cf + 2 * k + 4, _mm_unpackhi_ps(v, _mm_setzero_ps()));
    }
#endif
    for (; k < n; ++k)
        c[k] = tComplexFloat{in[k], 0.0f};
    f_fft->fft(f_dataC.data(), f_dataC.data());
    f_fftReady.store(true, std::memory_order_release);
    releaseWO();
}
