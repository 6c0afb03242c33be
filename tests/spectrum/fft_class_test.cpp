// unaFFTclass: sizes and tables, bit-for-bit agreement with the plain recursion, and the
// spectra of a sine and of a constant.

#include "allocation_support.h"
#include "spectrum/fft_reference_support.h"
#include "spectrum/unaFFTclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Runs the transform on known and random blocks and compares the outcome with tables and a plain
// transform that fftref builds for the same size. Where the two must agree, floats are compared as
// bit patterns, so a rounding difference in the last place already fails. The sine and constant
// tests need no reference, because their spectra are known in advance. Each test makes its own
// transform, so no table or size carries over from one test to the next.
bool sameBits(float a, float b)
{
    // Comparing the bytes tells 0.0f from -0.0f, which == calls equal, and lets a NaN match an
    // identical NaN.
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// Index of the first entry whose bits differ, -1 when all agree.
int32_t firstDifference(const std::vector<tComplexFloat>& a, const std::vector<tComplexFloat>& b)
{
    // The loop runs to the size of a, so b must be at least as long; the callers pass blocks of
    // equal length.
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i].re, b[i].re) || !sameBits(a[i].im, b[i].im))
            return int32_t(i);
    return -1;
}

std::vector<tComplexFloat> randomBlock(int32_t n, uint32_t seed)
{
    // The generator starts from the given seed, so a failing block can be made again. The braces
    // below evaluate left to right, which fixes that re is drawn before im.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<tComplexFloat> v(static_cast<size_t>(n));
    for (auto& c : v)
        c = tComplexFloat{dist(gen), dist(gen)};
    return v;
}

float magnitude(tComplexFloat c)
{
    return std::hypot(c.re, c.im);
}

} // namespace

TEST(FftTransform, SetupClampsAndSizes)
{
    struct Case {
        int32_t requested, log2, size;
    };
    // The request is the exponent, not the number of points: 9 gives 512. Values below 1 are
    // raised to 1, and 30 is held to 25.
    const Case cases[] = {{0, 1, 2}, {-5, 1, 2}, {1, 1, 2}, {9, 9, 512}, {12, 12, 4096}, {30, 25, 1 << 25}};
    for (const Case& c : cases) {
        unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(c.requested));
        EXPECT_EQ(fft->log2ws(), c.log2) << "T " << c.requested;
        EXPECT_EQ(fft->windowSize(), c.size) << "T " << c.requested;
    }
}

TEST(FftTransform, SetupWithTheSameSizeKeepsTheTables)
{
    unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(9));
    const tComplexFloat* ws = fft->twiddles();
    const int32_t* r = fft->bitReversal();
    // Equal addresses afterwards show that the tables were not allocated anew. Once setup(10) has
    // run, the saved pointers may be stale, so just the size is checked.
    fft->setup(9);
    EXPECT_EQ(fft->twiddles(), ws);
    EXPECT_EQ(fft->bitReversal(), r);
    fft->setup(10);
    EXPECT_EQ(fft->windowSize(), 1024);
}

// A new size is taken only once its tables are made: when they cannot be allocated, the
// transform keeps its old size and tables and still works.
TEST(FftTransform, ASizeWhoseTablesCannotBeAllocatedLeavesTheOldOne)
{
    unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(9));
    {
        // The limit is 1 MB, while 2^20 points need 2^19 twiddles of two floats, about 4 MB. The
        // block ends the scope, otherwise the later setup(20) would fail too.
        const allocation_counter::FailingScope largeOnesFail(1 << 20);
        EXPECT_THROW(fft->setup(20), std::bad_alloc);
    }
    EXPECT_EQ(fft->log2ws(), 9);
    EXPECT_EQ(fft->windowSize(), 512);
    // An untouched transform of the same size gives the expected output, so a half-replaced table
    // in the other one would show as a difference.
    unaPtr<unaFFTclass> fresh(unaCreate<unaFFTclass>(9));
    const std::vector<tComplexFloat> in = randomBlock(512, 5);
    std::vector<tComplexFloat> expected(512), got(512);
    fresh->fft(in.data(), expected.data());
    fft->fft(in.data(), got.data());
    EXPECT_EQ(firstDifference(got, expected), -1);
    fft->setup(20); // and the size can be taken later
    EXPECT_EQ(fft->windowSize(), 1 << 20);
}

TEST(FftTransform, TablesMatchTheirDefinition)
{
    for (int32_t T : {1, 2, 3, 9, 13}) {
        unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(T));
        const fftref::Tables tb = fftref::makeTables(T);
        const int32_t N = tb.N;
        // Entry 0 is (1, -0), the sign of the zero included.
        EXPECT_TRUE(sameBits(fft->twiddles()[0].re, 1.0f));
        EXPECT_TRUE(sameBits(fft->twiddles()[0].im, -0.0f));
        for (int32_t i = 0; i < N / 2; ++i) {
            ASSERT_TRUE(sameBits(fft->twiddles()[i].re, tb.ws[size_t(i)].re)) << "N " << N << " i " << i;
            ASSERT_TRUE(sameBits(fft->twiddles()[i].im, tb.ws[size_t(i)].im)) << "N " << N << " i " << i;
        }
        for (int32_t i = 0; i < N; ++i)
            ASSERT_EQ(fft->bitReversal()[i], tb.r[size_t(i)]) << "N " << N << " i " << i;
    }
    // With 8 points an index has three bits: 1 is 001 and reverses to 100, which is 4, and 6 is
    // 110 and reverses to 011, which is 3. Twiddle 2 has the angle pi / 2, whose rounded cosine
    // need not be exactly zero, hence the tolerance.
    unaPtr<unaFFTclass> fft8(unaCreate<unaFFTclass>(3));
    EXPECT_EQ(fft8->bitReversal()[1], 4);
    EXPECT_EQ(fft8->bitReversal()[6], 3);
    EXPECT_NEAR(fft8->twiddles()[2].re, 0.0f, 1e-7f);
    EXPECT_FLOAT_EQ(fft8->twiddles()[2].im, -1.0f);
}

// Every size up to 512 and some beyond, across the limits of the vector path (stack block up
// to 4096, tables up to 65536), in place and out of place.
TEST(FftTransform, AgreesBitForBitWithThePlainRecursion)
{
    for (int32_t T : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 16, 17}) {
        unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(T));
        const fftref::Tables tb = fftref::makeTables(T);
        for (uint32_t seed : {1u, 2u, 3u}) {
            // The seed mixes round and exponent, for example 2009 for round 2 and T 9, so each
            // combination gets its own block.
            const std::vector<tComplexFloat> input = randomBlock(tb.N, seed * 1000u + uint32_t(T));
            std::vector<tComplexFloat> expected = input;
            fftref::fftInPlace(tb, expected.data());

            std::vector<tComplexFloat> inPlace = input;
            fft->fft(inPlace.data(), inPlace.data());
            EXPECT_EQ(firstDifference(inPlace, expected), -1) << "in place, N " << tb.N << " seed " << seed;

            // The values drawn lie between -1 and 1; filling the output with 9 first makes an
            // entry that was never written stand out.
            std::vector<tComplexFloat> outOfPlace(input.size(), tComplexFloat{9.0f, 9.0f});
            fft->fft(input.data(), outOfPlace.data());
            EXPECT_EQ(firstDifference(outOfPlace, expected), -1) << "out of place, N " << tb.N << " seed " << seed;

            // This compares the two reference forms with each other, so a failure here points to
            // the yardstick and not to the transform.
            std::vector<tComplexFloat> referenceFrom(input.size());
            fftref::fftFrom(tb, input.data(), referenceFrom.data());
            EXPECT_EQ(firstDifference(referenceFrom, expected), -1) << "reference forms, N " << tb.N;
        }
    }
}

TEST(FftTransform, SizeTwoIsTheSumAndTheDifference)
{
    // A request of 0 becomes exponent 1, so two points. The sum of 3+1i and 1-2i is 4-1i, the
    // difference 2+3i.
    unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(0));
    tComplexFloat d[2] = {{3.0f, 1.0f}, {1.0f, -2.0f}};
    fft->fft(d, d);
    EXPECT_EQ(d[0].re, 4.0f);
    EXPECT_EQ(d[0].im, -1.0f);
    EXPECT_EQ(d[1].re, 2.0f);
    EXPECT_EQ(d[1].im, 3.0f);
}

// A whole number of periods puts A * N / 2 into bin k and its mirror N - k, nothing elsewhere.
TEST(FftTransform, SineOfWholePeriodsLandsInItsBin)
{
    struct Case {
        int32_t T, k;
        float A;
        bool cosine;
    };
    // The first case peaks at 0.5 * 512 / 2 = 128 in bins 10 and 502, and other bins must stay
    // below 0.0128. Bin 255 puts the peak and its mirror 257 close to the middle.
    const Case cases[] = {{9, 10, 0.5f, false}, {9, 1, 1.0f, true}, {9, 255, 0.25f, false}, {12, 300, 0.75f, true}};
    for (const Case& c : cases) {
        unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(c.T));
        const int32_t N = fft->windowSize();
        std::vector<tComplexFloat> d(static_cast<size_t>(N));
        for (int32_t n = 0; n < N; ++n) {
            const double a = 2.0 * std::numbers::pi * double(c.k) * double(n) / double(N);
            d[size_t(n)] = tComplexFloat{float(c.A * (c.cosine ? std::cos(a) : std::sin(a))), 0.0f};
        }
        fft->fft(d.data(), d.data());
        const float peak = c.A * float(N) / 2.0f;
        for (int32_t k = 0; k < N; ++k) {
            const float m = magnitude(d[size_t(k)]);
            if (k == c.k || k == N - c.k)
                EXPECT_NEAR(m, peak, peak * 1e-4f) << "N " << N << " bin " << k;
            else
                ASSERT_LT(m, peak * 1e-4f) << "N " << N << " k " << c.k << " bin " << k;
        }
    }
}

TEST(FftTransform, ConstantGoesToBinZeroOnly)
{
    // Both constants are powers of two in size, so the sums are exact: 0.25 * 512 gives 128. Equal
    // neighbours cancel in the pair step, which is why the other bins can be compared with zero
    // without a tolerance.
    for (float c : {0.25f, -1.0f}) {
        unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(9));
        std::vector<tComplexFloat> d(512, tComplexFloat{c, 0.0f});
        fft->fft(d.data(), d.data());
        EXPECT_EQ(d[0].re, c * 512.0f);
        EXPECT_EQ(d[0].im, 0.0f);
        for (size_t k = 1; k < d.size(); ++k) {
            ASSERT_EQ(d[k].re, 0.0f) << "bin " << k;
            ASSERT_EQ(d[k].im, 0.0f) << "bin " << k;
        }
    }
}
