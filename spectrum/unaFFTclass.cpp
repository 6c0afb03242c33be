// unaFFTclass: how it works.
//
// The transform is a radix-2 decimation in time. Its defining form is a recursion over halves:
// after reordering the input by the bit-reversal table and summing/differencing neighbour
// pairs, a block of size 2c is finished by first finishing both halves and then combining
// element i of the lower half (q) with element i of the upper half (x) through the twiddle
// w = ws[i * N / 2c]: t = x * w, lower = q + t, upper = q - t. The blocks of one size never
// touch each other, so running all blocks of size 4, then all of size 8, and so on up to N
// computes exactly the same butterflies on exactly the same values; that is what fft() does,
// two block sizes per pass over the data so the values stay in registers in between.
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

#if VELMORA_FFT_SSE2
// Two butterflies at once on (re, im, re, im) vectors, with their twiddles at w as laid out by
// setup: (w.re, w.re) twice, then (-w.im, w.im) twice.
inline void butterfly2(__m128& lower, __m128& upper, const float* w)
{
    const __m128 x = upper;
    const __m128 xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 t = _mm_add_ps(_mm_mul_ps(x, _mm_loadu_ps(w)), _mm_mul_ps(xs, _mm_loadu_ps(w + 4)));
    const __m128 q = lower;
    upper = _mm_sub_ps(q, t);
    lower = _mm_add_ps(q, t);
}
#endif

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

    // All tables are made first and taken over only when every one of them could be made, so
    // the size and the tables always agree: a size whose tables cannot be allocated leaves the
    // old ones (std::bad_alloc reaches the caller).
    const int32_t N = int32_t(1) << T;
    unaFFT_ws ws(size_t(N / 2), tComplexFloat{0.0f, 0.0f});
    unaFFT_R r(size_t(N), 0);

    // Angles in extended precision, each factor rounded once to float.
    ws[0] = tComplexFloat{1.0f, -0.0f};
    if (N > 3) {
        const long double n = static_cast<long double>(N);
        for (int32_t i = 1; i < N / 2; ++i) {
            const long double a = static_cast<long double>(i) * 6.283185307179586477L;
            ws[size_t(i)] = tComplexFloat{static_cast<float>(std::cos(a / n)), static_cast<float>(-std::sin(a / n))};
        }
    }

    // r[i] is r[i / 2] shifted down one place with the low bit of i on top.
    for (int32_t i = 1; i < N; ++i)
        r[size_t(i)] = (r[size_t(i >> 1)] >> 1) | ((i & 1) << (T - 1));

    std::vector<int32_t> swaps;
    std::vector<float> stageW;
    if (T <= fastLog2) {
        for (int32_t i = 0; i < N; ++i) {
            if (i < r[size_t(i)]) {
                swaps.push_back(i);
                swaps.push_back(r[size_t(i)]);
            }
        }
        // Per block size 2 * half (half = 2, 4, ..., N/2), for the butterfly pairs (i, i + 1):
        // w.re, w.re of i, w.re, w.re of i + 1, then -w.im, w.im of i, -w.im, w.im of i + 1.
        // The stage of half h starts at float 4 * (h - 2).
        if (N >= 4) {
            stageW.resize(size_t(4) * size_t(N - 2));
            for (int32_t half = 2; half <= N / 2; half *= 2) {
                float* w = stageW.data() + size_t(4) * size_t(half - 2);
                const int32_t stride = N / (2 * half);
                for (int32_t i = 0; i < half; i += 2, w += 8) {
                    const tComplexFloat w0 = ws[size_t(i * stride)];
                    const tComplexFloat w1 = ws[size_t((i + 1) * stride)];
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

    f_ws.swap(ws);
    f_r.swap(r);
    f_swaps.swap(swaps);
    f_stageW.swap(stageW);
    f_log2ws = T;
    f_windowSize = N;
}

void unaFFTclass::fft(const tComplexFloat* input, tComplexFloat* output) const
{
    if (f_windowSize < 2 || input == nullptr || output == nullptr)
        return;
#if VELMORA_FFT_SSE2
    if (!f_stageW.empty()) {
        vectorFFT(input, output);
        return;
    }
#endif
    if (input == output)
        reorderInPlace(output);
    else
        reorderFrom(input, output);
    scalarStages(output);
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

void unaFFTclass::scalarStages(tComplexFloat* data) const
{
    const int32_t N = f_windowSize;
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

#if VELMORA_FFT_SSE2
namespace {

// Pair step and the stage of half 2 on one block of four values (x0, x1 | x2, x3), given as
// v0 = (x0, x1) and v1 = (x2, x3); w holds the stage's twiddles. Stores the block at dst.
inline void firstBlock(__m128 v0, __m128 v1, const float* w, float* dst)
{
    const __m128 e = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0)); // x0, x2
    const __m128 o = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2)); // x1, x3
    const __m128 s = _mm_add_ps(e, o);                                // x0 + x1, x2 + x3
    const __m128 m = _mm_sub_ps(e, o);                                // x0 - x1, x2 - x3
    __m128 lower = _mm_movelh_ps(s, m);                               // x0 + x1, x0 - x1
    __m128 upper = _mm_movehl_ps(m, s);                               // x2 + x3, x2 - x3
    butterfly2(lower, upper, w);
    _mm_storeu_ps(dst, lower);
    _mm_storeu_ps(dst + 4, upper);
}

// The stages of half h and 2h on every block of 4h values, from src to dst (which may be the
// same array): the stage of half h combines the quarters (0, 1) and (2, 3), then the stage of
// half 2h combines (0, 2) and (1, 3). The values stay in registers between the two stages.
void pairedStages(const float* src, float* dst, int32_t N, int32_t half, const float* w)
{
    const float* w1 = w + size_t(4) * size_t(half - 2);
    const float* w2 = w + size_t(4) * size_t(2 * half - 2);
    const int32_t q = 2 * half; // floats per quarter
    for (int32_t b = 0; b < 2 * N; b += 4 * q) {
        const float* s = src + b;
        float* d = dst + b;
        for (int32_t i = 0; i < q; i += 4) {
            __m128 a0 = _mm_loadu_ps(s + i);
            __m128 a1 = _mm_loadu_ps(s + q + i);
            __m128 a2 = _mm_loadu_ps(s + 2 * q + i);
            __m128 a3 = _mm_loadu_ps(s + 3 * q + i);
            butterfly2(a0, a1, w1 + 2 * i);
            butterfly2(a2, a3, w1 + 2 * i);
            butterfly2(a0, a2, w2 + 2 * i);
            butterfly2(a1, a3, w2 + 2 * i + 2 * q);
            _mm_storeu_ps(d + i, a0);
            _mm_storeu_ps(d + q + i, a1);
            _mm_storeu_ps(d + 2 * q + i, a2);
            _mm_storeu_ps(d + 3 * q + i, a3);
        }
    }
}

// The last stage alone (half = N/2), from src to dst.
void lastStage(const float* src, float* dst, int32_t N, const float* w)
{
    const float* sw = w + size_t(4) * size_t(N / 2 - 2);
    for (int32_t i = 0; i < N; i += 4) {
        __m128 a0 = _mm_loadu_ps(src + i);
        __m128 a1 = _mm_loadu_ps(src + N + i);
        butterfly2(a0, a1, sw + 2 * i);
        _mm_storeu_ps(dst + i, a0);
        _mm_storeu_ps(dst + N + i, a1);
    }
}

// Two complex values (8 bytes each, any alignment) as one vector.
inline __m128 loadTwo(const tComplexFloat* a, const tComplexFloat* b)
{
    const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a));
    return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(b));
}

} // namespace

void unaFFTclass::vectorFFT(const tComplexFloat* input, tComplexFloat* output) const
{
    const int32_t N = f_windowSize;
    const float* w = f_stageW.data();
    float* out = reinterpret_cast<float*>(output);

    // Small sizes: the first pass gathers the input through the bit-reversal table into a
    // scratch block on the stack, the middle stages work there, and the last pass writes the
    // output; in place or not, no separate reordering pass is needed. Only N = 4 has a single
    // pass, which loads its one block entirely before storing it.
    if (N <= scratchMax) {
        alignas(16) float scratch[2 * scratchMax];
        const bool single = N == 4;
        float* first = single ? out : scratch;
        const int32_t* r = f_r.data();
        for (int32_t b = 0; b < N; b += 4) {
            const __m128 v0 = loadTwo(&input[r[b]], &input[r[b + 1]]);
            const __m128 v1 = loadTwo(&input[r[b + 2]], &input[r[b + 3]]);
            firstBlock(v0, v1, w, first + 2 * b);
        }
        if (single)
            return;
        int32_t half = 4;
        for (; 4 * half < N; half *= 4)
            pairedStages(scratch, scratch, N, half, w);
        // Left: either the stages N/4 and N/2 together, or the stage N/2 alone.
        if (2 * half < N)
            pairedStages(scratch, out, N, half, w);
        else
            lastStage(scratch, out, N, w);
        return;
    }

    // Larger sizes: reorder into the output, then every pass works in place there.
    if (input == output)
        reorderInPlace(output);
    else
        reorderFrom(input, output);
    for (int32_t b = 0; b < N; b += 4)
        firstBlock(_mm_loadu_ps(out + 2 * b), _mm_loadu_ps(out + 2 * b + 4), w, out + 2 * b);
    int32_t half = 4;
    for (; 2 * half < N; half *= 4)
        pairedStages(out, out, N, half, w);
    if (half < N)
        lastStage(out, out, N, w);
}
#endif
