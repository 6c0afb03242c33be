// unaDspFFT: window size and steps, sample conversion per width, channel selection, the
// result of a real signal, and the lock that a transform waits for.

#include "allocation_support.h"
#include "core/lock_holder_support.h"
#include "spectrum/fft_reference_support.h"
#include "spectrum/unaDspFFT.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

namespace {

unaPtr<unaDspFFT> makeDsp(uint32_t windowSize)
{
    return unaPtr<unaDspFFT>(unaCreate<unaDspFFT>(windowSize));
}

float magnitude(tComplexFloat c)
{
    return std::hypot(c.re, c.im);
}

} // namespace

TEST(FftDsp, StartsAtTheRequestedSize)
{
    struct Case {
        uint32_t requested, size, steps;
    };
    const Case cases[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {512, 512, 9}, {1000, 512, 9}};
    for (const Case& c : cases) {
        auto dsp = makeDsp(c.requested);
        EXPECT_EQ(dsp->windowSize(), c.size) << "requested " << c.requested;
        EXPECT_EQ(dsp->steps(), c.steps) << "requested " << c.requested;
        EXPECT_EQ(dsp->bits(), 16);
        EXPECT_EQ(dsp->channels(), 2);
        EXPECT_EQ(dsp->sampleRate(), 0);
        EXPECT_FALSE(dsp->fftReady());
    }
}

TEST(FftDsp, WindowSizeAndStepsRules)
{
    struct Case {
        const char* what;
        bool bySteps;
        uint32_t value, size, steps;
    };
    // Every case starts from N = 256 (steps 8). Windows above the largest transform (2^25) are
    // held to it, so the arrays and the transform keep the same size.
    const Case cases[] = {
        {"size 1000 rounds down", false, 1000, 512, 9},
        {"size 1 changes nothing", false, 1, 256, 8},
        {"size 0 changes nothing", false, 0, 256, 8},
        {"size 2", false, 2, 2, 1},
        {"size 4096", false, 4096, 4096, 12},
        {"steps 9", true, 9, 512, 9},
        {"steps 32 is 0 modulo 32", true, 32, 256, 8},
        {"steps 0", true, 0, 256, 8},
        {"steps 33 is 1", true, 33, 2, 1},
        {"steps 31 stops at the largest transform", true, 31, 1u << 25, 25},
    };
    for (const Case& c : cases) {
        auto dsp = makeDsp(256);
        if (c.bySteps)
            dsp->setSteps(c.value);
        else
            dsp->setWindowSize(c.value);
        EXPECT_EQ(dsp->windowSize(), c.size) << c.what;
        EXPECT_EQ(dsp->steps(), c.steps) << c.what;
    }
}

// A new window size is taken only once both arrays and the transform's tables are made: when
// they cannot be allocated, the old size stays, its arrays and tables agree, and it transforms.
TEST(FftDsp, AWindowSizeThatCannotBeAllocatedLeavesTheOldOne)
{
    std::vector<int16_t> samples(512);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(10000.0 * std::sin(2.0 * std::numbers::pi * 8.0 * double(i) / 512.0));
    // A window of 2^21 needs four blocks of several MB (the two arrays, the transform's two
    // tables); each round lets one more of them through.
    for (int granted = 0; granted < 4; ++granted) {
        SCOPED_TRACE(testing::Message() << granted << " large allocations granted");
        auto dsp = makeDsp(512);
        dsp->setFormat(44100, 16, 1);
        {
            const allocation_counter::FailingScope largeOnesFail(1 << 20, granted);
            EXPECT_THROW(dsp->setWindowSize(1 << 21), std::bad_alloc);
        }
        EXPECT_EQ(dsp->windowSize(), 512u);
        EXPECT_EQ(dsp->steps(), 9u);
        dsp->fft_complex_forward(samples.data(), 0);
        ASSERT_TRUE(dsp->fftReady());
        EXPECT_NEAR(magnitude(dsp->dataC()[8]), 10000.0 / 32768.0 * 256.0, 0.01);
    }
}

TEST(FftDsp, TransformFollowsTheWindowSize)
{
    auto dsp = makeDsp(2);
    dsp->setSteps(8);
    dsp->setSteps(9);
    dsp->setFormat(44100, 32, 1);
    std::vector<float> samples(512, 0.5f);
    dsp->fft_complex_forward(samples.data(), 0);
    EXPECT_EQ(dsp->dataC()[0].re, 256.0f);
    for (uint32_t k = 1; k < 512; ++k)
        ASSERT_EQ(dsp->dataC()[k].re, 0.0f) << "bin " << k;
}

TEST(FftDsp, SetFormatStoresAndClears)
{
    auto dsp = makeDsp(8);
    dsp->setFormat(8000, 32, 1);
    const std::vector<float> samples(8, 1.0f);
    dsp->fft_complex_forward(samples.data(), 0);
    ASSERT_EQ(dsp->data()[3], 1.0f);
    dsp->setFormat(44100, 16, 1);
    EXPECT_EQ(dsp->sampleRate(), 44100);
    EXPECT_EQ(dsp->bits(), 16);
    EXPECT_EQ(dsp->channels(), 1);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(dsp->data()[k], 0.0f);
        EXPECT_EQ(dsp->dataC()[k].re, 0.0f);
        EXPECT_EQ(dsp->dataC()[k].im, 0.0f);
    }
}

// One sample per case, repeated across a window of 4, mono.
TEST(FftDsp, ConvertsEachSampleWidth)
{
    struct Case {
        int32_t bits;
        std::vector<uint8_t> element; // one sample, little-endian
        float expected;
    };
    float f = -0.375f;
    std::vector<uint8_t> fBytes(4);
    std::memcpy(fBytes.data(), &f, 4);
    const Case cases[] = {
        {8, {0}, 127.0f / 128.0f},  // (127 - 0) / 128: the sign is inverted
        {8, {128}, -1.0f / 128.0f}, // the midpoint is not zero
        {8, {255}, -1.0f},
        {8, {127}, 0.0f},
        {16, {0x00, 0x80}, -1.0f}, // -32768
        {16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {16, {0x00, 0x40}, 0.5f},
        {16, {0xFF, 0xFF}, -1.0f / 32768.0f},
        {32, fBytes, -0.375f},
    };
    for (const Case& c : cases) {
        auto dsp = makeDsp(4);
        dsp->setFormat(44100, c.bits, 1);
        std::vector<uint8_t> block;
        for (int k = 0; k < 4; ++k)
            block.insert(block.end(), c.element.begin(), c.element.end());
        dsp->fft_complex_forward(block.data(), 0);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(dsp->data()[k], c.expected) << c.bits << " bits, entry " << k;
        EXPECT_EQ(dsp->dataC()[0].re, 4.0f * c.expected) << c.bits << " bits";
        EXPECT_EQ(dsp->dataC()[0].im, 0.0f);
        EXPECT_TRUE(dsp->fftReady());
    }
}

// Widths without a conversion (24 bits) leave the converted values as they were, and these
// are transformed again; setFormat has cleared them, so they stay zero whatever the block holds.
TEST(FftDsp, UnconvertedWidthKeepsThePreviousValues)
{
    auto dsp = makeDsp(4);
    dsp->setFormat(44100, 16, 1);
    const int16_t first[4] = {16384, 16384, 16384, 16384};
    dsp->fft_complex_forward(first, 0);
    ASSERT_EQ(dsp->dataC()[0].re, 2.0f);

    dsp->setFormat(44100, 24, 1);
    const uint8_t other[12] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    for (int round = 0; round < 2; ++round) {
        dsp->fft_complex_forward(other, 0);
        EXPECT_TRUE(dsp->fftReady());
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(dsp->data()[k], 0.0f) << "round " << round << " entry " << k;
            EXPECT_EQ(dsp->dataC()[k].re, 0.0f) << "round " << round << " entry " << k;
            EXPECT_EQ(dsp->dataC()[k].im, 0.0f) << "round " << round << " entry " << k;
        }
    }
}

// Interleaved channels: each transform reads only its channel's elements (mono with an offset
// starts that many samples in).
TEST(FftDsp, SelectsOneChannelOfInterleavedSamples)
{
    constexpr uint32_t N = 64;
    struct Case {
        int32_t channels;
        uint32_t channel;
    };
    const Case cases[] = {{2, 0}, {2, 1}, {3, 2}, {1, 3}};
    for (const Case& c : cases) {
        // Channel `channel` holds 8192 (0.25) everywhere, every other element varies over full scale.
        std::vector<int16_t> block(size_t(c.channels) * N + c.channel);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = int16_t((i * 7919u) % 65536u - 32768);
        for (uint32_t k = 0; k < N; ++k)
            block[c.channel + k * uint32_t(c.channels)] = 8192;
        auto dsp = makeDsp(N);
        dsp->setFormat(44100, 16, c.channels);
        dsp->fft_complex_forward(block.data(), c.channel);
        EXPECT_EQ(dsp->dataC()[0].re, 0.25f * float(N)) << c.channels << " channels, channel " << c.channel;
        for (uint32_t k = 1; k < N; ++k)
            ASSERT_EQ(magnitude(dsp->dataC()[k]), 0.0f) << c.channels << " channels, bin " << k;
    }
}

// The system's use: 512 points of 16-bit mono at 44100 Hz. A tone on bin 10 (861.3 Hz) shows as
// A * N / 2 there and at its mirror, and the result is the plain transform of data().
TEST(FftDsp, SineAtTheSystemsFormat)
{
    auto dsp = makeDsp(2);
    dsp->setSteps(9);
    dsp->setFormat(44100, 16, 1);
    const double A = 0.5;
    std::vector<int16_t> block(512);
    for (size_t n = 0; n < block.size(); ++n)
        block[n] = int16_t(std::lround(A * 32767.0 * std::sin(2.0 * std::numbers::pi * 10.0 * double(n) / 512.0)));
    dsp->fft_complex_forward(block.data(), 0);
    ASSERT_TRUE(dsp->fftReady());
    const float peak = float(A * 32767.0 / 32768.0) * 256.0f;
    for (uint32_t k = 0; k < 512; ++k) {
        if (k == 10 || k == 502)
            EXPECT_NEAR(magnitude(dsp->dataC()[k]), peak, peak * 1e-3f) << "bin " << k;
        else
            ASSERT_LT(magnitude(dsp->dataC()[k]), peak * 1e-3f) << "bin " << k;
    }
    const fftref::Tables tb = fftref::makeTables(9);
    std::vector<tComplexFloat> expected(512);
    for (size_t n = 0; n < 512; ++n) {
        ASSERT_EQ(dsp->data()[n], float(block[n]) / 32768.0f);
        expected[n] = tComplexFloat{dsp->data()[n], 0.0f};
    }
    fftref::fftInPlace(tb, expected.data());
    EXPECT_EQ(std::memcmp(expected.data(), dsp->dataC(), sizeof(tComplexFloat) * 512), 0);
}

// A transform waits 100 ms for the lock; held longer elsewhere, the block is skipped and the
// previous result and its readiness stay.
TEST(FftDsp, LockHeldElsewhereSkipsTheTransform)
{
    for (bool holderShared : {false, true}) {
        for (bool transformedBefore : {false, true}) {
            auto dsp = makeDsp(8);
            dsp->setFormat(44100, 32, 1);
            const std::vector<float> before(8, 1.0f);
            if (transformedBefore)
                dsp->fft_complex_forward(before.data(), 0);
            const std::vector<tComplexFloat> resultBefore(dsp->dataC(), dsp->dataC() + 8);
            const bool readyBefore = dsp->fftReady();
            ASSERT_EQ(readyBefore, transformedBefore);

            LockHolder holder(*dsp, holderShared);
            ASSERT_TRUE(holder.holds());
            const std::vector<float> next(8, -0.5f);
            const auto start = std::chrono::steady_clock::now();
            dsp->fft_complex_forward(next.data(), 0);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(90)) << "gave up before its timeout";
            EXPECT_LT(waited, std::chrono::seconds(3)) << "waited far beyond its timeout";
            EXPECT_EQ(dsp->fftReady(), readyBefore);
            EXPECT_EQ(std::memcmp(resultBefore.data(), dsp->dataC(), sizeof(tComplexFloat) * 8), 0);
            EXPECT_EQ(dsp->data()[0], transformedBefore ? 1.0f : 0.0f);
            holder.release();

            // Free again, the next block is transformed.
            dsp->fft_complex_forward(next.data(), 0);
            EXPECT_TRUE(dsp->fftReady());
            EXPECT_EQ(dsp->dataC()[0].re, -4.0f);
        }
    }
}

// A reader holding the lock shared sees fftReady true and the result unchanged while a transform
// started meanwhile waits; once the reader lets go (well inside the 100 ms), the transform runs.
TEST(FftDsp, TransformWaitsForAShortRead)
{
    auto dsp = makeDsp(8);
    dsp->setFormat(44100, 32, 1);
    const std::vector<float> first(8, 0.25f);
    const std::vector<float> second(8, 0.5f);
    dsp->fft_complex_forward(first.data(), 0);
    ASSERT_TRUE(dsp->acquire(true, 1000));
    ASSERT_TRUE(dsp->fftReady());
    std::thread timer([&] { dsp->fft_complex_forward(second.data(), 0); });
    // A short pause lets the transform start waiting in most runs; the checks hold either way,
    // and a short pause keeps a descheduled test thread far from the transform's 100 ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(dsp->fftReady());
    EXPECT_EQ(dsp->dataC()[0].re, 2.0f);
    dsp->releaseRO();
    timer.join();
    EXPECT_TRUE(dsp->fftReady());
    EXPECT_EQ(dsp->dataC()[0].re, 4.0f);
}
