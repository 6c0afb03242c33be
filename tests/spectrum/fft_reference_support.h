#pragma once
// The transform written out plainly, as a yardstick for the optimised one: tables from the
// extended-precision angles, bit-reversed reordering with the pair step, and the recursion over
// halves, every value rounded to float. The optimised engine must agree with it bit for bit.

#include "spectrum/FFTTypes.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#define FFT_REFERENCE_NO_FMA __attribute__((optimize("fp-contract=off")))
#else
#define FFT_REFERENCE_NO_FMA
#endif

namespace fftref {

struct Tables {
    int32_t T = 0;
    int32_t N = 0;
    std::vector<int32_t> r;
    std::vector<tComplexFloat> ws;
};

inline Tables makeTables(int32_t T)
{
    Tables tb;
    tb.T = T;
    tb.N = int32_t(1) << T;
    tb.ws.assign(size_t(tb.N / 2), tComplexFloat{0.0f, 0.0f});
    tb.ws[0] = tComplexFloat{1.0f, -0.0f};
    if (tb.N > 3) {
        for (int32_t i = 1; i < tb.N / 2; ++i) {
            const long double a = (long double)i * 6.283185307179586477L;
            tb.ws[size_t(i)].re = (float)std::cos(a / (long double)tb.N);
            tb.ws[size_t(i)].im = (float)-std::sin(a / (long double)tb.N);
        }
    }
    tb.r.assign(size_t(tb.N), 0);
    for (int32_t i = 0; i < tb.N; ++i) {
        int32_t v = 0;
        for (int32_t b = 0; b < T; ++b)
            if (i & (1 << b))
                v |= 1 << (T - 1 - b);
        tb.r[size_t(i)] = v;
    }
    return tb;
}

FFT_REFERENCE_NO_FMA inline void combine(const Tables& tb, tComplexFloat* out, int32_t count, int32_t depth,
                                         int32_t index)
{
    if (depth >= tb.T - 1)
        return;
    count /= 2;
    combine(tb, out, count, depth + 1, index);
    combine(tb, out, count, depth + 1, index + count);
    for (int32_t i = 0; i < count; ++i) {
        const tComplexFloat w = tb.ws[size_t(i) * (size_t(1) << depth)];
        const tComplexFloat x = out[index + count + i];
        tComplexFloat t;
        t.re = x.re * w.re - x.im * w.im;
        t.im = x.re * w.im + x.im * w.re;
        const tComplexFloat q = out[index + i];
        out[index + count + i] = tComplexFloat{q.re - t.re, q.im - t.im};
        out[index + i] = tComplexFloat{q.re + t.re, q.im + t.im};
    }
}

/// In place, as the transform is used by the PCM adapter.
FFT_REFERENCE_NO_FMA inline void fftInPlace(const Tables& tb, tComplexFloat* data)
{
    for (int32_t i = 0; i < tb.N; ++i)
        if (i < tb.r[size_t(i)])
            std::swap(data[i], data[tb.r[size_t(i)]]);
    for (int32_t j = 0; j < tb.N / 2; ++j) {
        const tComplexFloat a = data[2 * j];
        const tComplexFloat b = data[2 * j + 1];
        data[2 * j] = tComplexFloat{a.re + b.re, a.im + b.im};
        data[2 * j + 1] = tComplexFloat{a.re - b.re, a.im - b.im};
    }
    combine(tb, data, tb.N, 0, 0);
}

/// Out of place: the pair step reads the input through the bit-reversal table.
FFT_REFERENCE_NO_FMA inline void fftFrom(const Tables& tb, const tComplexFloat* in, tComplexFloat* out)
{
    for (int32_t i = 0; i < tb.N; i += 2) {
        const tComplexFloat a = in[tb.r[size_t(i)]];
        const tComplexFloat b = in[tb.r[size_t(i + 1)]];
        out[i] = tComplexFloat{a.re + b.re, a.im + b.im};
        out[i + 1] = tComplexFloat{a.re - b.re, a.im - b.im};
    }
    combine(tb, out, tb.N, 0, 0);
}

} // namespace fftref
