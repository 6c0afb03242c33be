// unaFFTclass: how it works.
//
// The transform is a radix-2 decimation in time. Its defining form is a recursion over halves:
// after reordering the input by the bit-reversal table and summing/differencing neighbour
// pairs, a block of size 2c is finished by first finishing both halves and then combining
// element i of the lower half (q) with element i of the upper half (x) through the twiddle
// w = ws[i * N / 2c]: t = x * w, lower = q + t, upper = q - t. The blocks of one size never
// touch each other, so running all blocks of size 4, then all of size 8, and so on up to N
// computes exactly the same butterflies on exactly the same values; that is what fft() does.
//
// Every butterfly performs the same float operations as the recursion, each rounded to float:
//     t.re = x.re * w.re - x.im * w.im      t.im = x.re * w.im + x.im * w.re
//     lower = (q.re + t.re, q.im + t.im)    upper = (q.re - t.re, q.im - t.im)
// The vector path works on two butterflies per SSE2 register, interleaved as (re, im, re, im).
// It forms t as x * (w.re, w.re) + swap(x) * (-w.im, w.im): the product by a negated factor is
// the negated product, a + (-b) is a - b, and the sum of two products is the same in either
// order, so each lane holds the value of the formula above bit for bit. The library is built
// with -ffp-contract=off, so the compiler never fuses a multiply and an add.

#include "spectrum/unaFFTclass.h"

#include <cmath>
#include <cstddef>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELMORA_FFT_SSE2 1
#endif

namespace {

// t = x * w, each product and sum rounded to float.
inline tComplexFloat product(tComplexFloat x, tComplexFloat w)
{
    tComplexFloat t;
    t.re = x.re * w.re - x.im * w.im;
    t.im = x.re * w.im + x.im * w.re;
    return t;
}

// (lower, upper) = (q + t, q - t) with q = lower, t = upper * w.
inline void butterfly(tComplexFloat& lower, tComplexFloat& upper, tComplexFloat w)
{
    const tComplexFloat t = product(upper, w);
    const tComplexFloat q = lower;
    upper.re = q.re - t.re;
    upper.im = q.im - t.im;
    lower.re = q.re + t.re;
    lower.im = q.im + t.im;
}

// Neighbour pair (a, b) becomes (a + b, a - b).
inline void pairStep(tComplexFloat& a, tComplexFloat& b)
{
    const tComplexFloat x = a;
    const tComplexFloat y = b;
    a.re = x.re + y.re;
    a.im = x.im + y.im;
    b.re = x.re - y.re;
    b.im = x.im - y.im;
}

} // namespace

unaFFTclass::unaFFTclass(int32_t T)
{
    setup(T);
}

void unaFFTclass::setup(int32_t T)
{
    if (T > maxLog2)
        T = maxLog2;
    if (T < 1)
        T = 1;
    if (T == f_log2ws)
        return;

    const int32_t N = int32_t(1) << T;
    f_log2ws = T;
    f_windowSize = N;
    f_ws.assign(size_t(N / 2), tComplexFloat{0.0f, 0.0f});
    f_r.assign(size_t(N), 0);

    // Angles in extended precision, each factor rounded once to float.
    f_ws[0] = tComplexFloat{1.0f, -0.0f};
    if (N > 3) {
        const long double n = static_cast<long double>(N);
        for (int32_t i = 1; i < N / 2; ++i) {
            const long double a = static_cast<long double>(i) * 6.283185307179586477L;
            f_ws[size_t(i)] = tComplexFloat{static_cast<float>(std::cos(a / n)), static_cast<float>(-std::sin(a / n))};
        }
    }

    // r[i] is r[i / 2] shifted down one place with the low bit of i on top.
    for (int32_t i = 1; i < N; ++i)
        f_r[size_t(i)] = (f_r[size_t(i >> 1)] >> 1) | ((i & 1) << (T - 1));

    f_swaps.clear();
    f_stageW.clear();
    if (T > fastLog2)
        return;
    for (int32_t i = 0; i < N; ++i) {
        if (i < f_r[size_t(i)]) {
            f_swaps.push_back(i);
            f_swaps.push_back(f_r[size_t(i)]);
        }
    }
    // Per block size 2 * half (half = 2, 4, ..., N/2), for the butterfly pairs (i, i + 1):
    // w.re, w.re of i, w.re, w.re of i + 1, then -w.im, w.im of i, -w.im, w.im of i + 1.
    // The stage of half h starts at float 4 * (h - 2).
    if (N >= 4) {
        f_stageW.resize(size_t(4) * size_t(N - 2));
        for (int32_t half = 2; half <= N / 2; half *= 2) {
            float* w = f_stageW.data() + size_t(4) * size_t(half - 2);
            const int32_t stride = N / (2 * half);
            for (int32_t i = 0; i < half; i += 2, w += 8) {
                const tComplexFloat w0 = f_ws[size_t(i * stride)];
                const tComplexFloat w1 = f_ws[size_t((i + 1) * stride)];
                w[0] = w0.re;
                w[1] = w0.re;
                w[2] = w1.re;
                w[3] = w1.re;
                w[4] = -w0.im;
                w[5] = w0.im;
                w[6] = -w1.im;
                w[7] = w1.im;
            }
        }
    }
}

void unaFFTclass::fft(const tComplexFloat* input, tComplexFloat* output) const
{
    if (f_windowSize < 2 || input == nullptr || output == nullptr)
        return;
    if (input == output)
        reorderInPlace(output);
    else
        reorderFrom(input, output);
    combineStages(output);
}

void unaFFTclass::reorderInPlace(tComplexFloat* data) const
{
    if (f_log2ws <= fastLog2) {
        const int32_t* s = f_swaps.data();
        const int32_t* end = s + f_swaps.size();
        for (; s != end; s += 2)
            std::swap(data[s[0]], data[s[1]]);
        return;
    }
    for (int32_t i = 0; i < f_windowSize; ++i) {
        const int32_t j = f_r[size_t(i)];
        if (i < j)
            std::swap(data[i], data[j]);
    }
}

void unaFFTclass::reorderFrom(const tComplexFloat* input, tComplexFloat* output) const
{
    // The pair step that follows gives out[i] = in[r[i]] + in[r[i + 1]] and
    // out[i + 1] = in[r[i]] - in[r[i + 1]], the same values as reordering in place.
    const int32_t* r = f_r.data();
    for (int32_t i = 0; i < f_windowSize; ++i)
        output[i] = input[r[i]];
}

void unaFFTclass::combineStages(tComplexFloat* data) const
{
    const int32_t N = f_windowSize;
#if VELMORA_FFT_SSE2
    if (!f_stageW.empty()) {
        float* d = reinterpret_cast<float*>(data);
        const float* w = f_stageW.data();
        // Pair step and blocks of 4 in one pass; each block of 4 is (x0, x1 | x2, x3).
        const __m128 wr = _mm_loadu_ps(w);
        const __m128 wi = _mm_loadu_ps(w + 4);
        for (int32_t b = 0; b < N; b += 4) {
            const __m128 v0 = _mm_loadu_ps(d + 2 * b);     // x0, x1
            const __m128 v1 = _mm_loadu_ps(d + 2 * b + 4); // x2, x3
            const __m128 e = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0)); // x0, x2
            const __m128 o = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2)); // x1, x3
            const __m128 s = _mm_add_ps(e, o); // x0 + x1, x2 + x3
            const __m128 m = _mm_sub_ps(e, o); // x0 - x1, x2 - x3
            const __m128 q = _mm_movelh_ps(s, m); // lower half: x0 + x1, x0 - x1
            const __m128 x = _mm_movehl_ps(m, s); // upper half: x2 + x3, x2 - x3
            const __m128 xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 t = _mm_add_ps(_mm_mul_ps(x, wr), _mm_mul_ps(xs, wi));
            _mm_storeu_ps(d + 2 * b, _mm_add_ps(q, t));
            _mm_storeu_ps(d + 2 * b + 4, _mm_sub_ps(q, t));
        }
        for (int32_t half = 4; half < N; half *= 2) {
            const float* sw = w + size_t(4) * size_t(half - 2);
            for (int32_t b = 0; b < N; b += 2 * half) {
                float* lo = d + 2 * b;
                float* hi = lo + 2 * half;
                const float* pw = sw;
                for (int32_t i = 0; i < 2 * half; i += 4, pw += 8) {
                    const __m128 x = _mm_loadu_ps(hi + i);
                    const __m128 q = _mm_loadu_ps(lo + i);
                    const __m128 xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
                    const __m128 t = _mm_add_ps(_mm_mul_ps(x, _mm_loadu_ps(pw)), _mm_mul_ps(xs, _mm_loadu_ps(pw + 4)));
                    _mm_storeu_ps(hi + i, _mm_sub_ps(q, t));
                    _mm_storeu_ps(lo + i, _mm_add_ps(q, t));
                }
            }
        }
        return;
    }
#endif
    for (int32_t i = 0; i < N; i += 2)
        pairStep(data[i], data[i + 1]);
    const tComplexFloat* ws = f_ws.data();
    for (int32_t half = 2; half < N; half *= 2) {
        const int32_t stride = N / (2 * half);
        for (int32_t b = 0; b < N; b += 2 * half) {
            for (int32_t i = 0; i < half; ++i)
                butterfly(data[b + i], data[b + half + i], ws[size_t(i) * size_t(stride)]);
        }
    }
}
