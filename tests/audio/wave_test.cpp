/*
 * Checks the functions that read, write, mix and measure raw audio samples, using tables of worked
 * values and slow reference computations. The small helpers turn lists of integers into byte
 * buffers and back, since the mixing function works on untyped memory with the sample size given
 * in bits. Reading and writing one sample are pinned down first; the later mixing tests then use
 * that pair as the reference for whole-buffer mixing. Random data comes from fixed seeds, so a
 * failure repeats on the next run.
 */
#include "audio/unaWave.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Copies the samples in the machine's own byte order. The tables below that spell out bytes put
// the low byte first, so both forms agree on a little-endian machine.
std::vector<uint8_t> bytesOf16(std::initializer_list<int16_t> samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.begin(), bytes.size());
    return bytes;
}

std::vector<uint8_t> bytesOf32(std::initializer_list<int32_t> samples)
{
    std::vector<uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.begin(), bytes.size());
    return bytes;
}

// The index counts samples, not bytes, and is not checked: bytes 2 * i and 2 * i + 1 must exist.
// Copying with memcpy avoids reading the byte buffer through a pointer of another type.
int16_t at16(const std::vector<uint8_t>& bytes, size_t i)
{
    int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    return v;
}

int32_t at32(const std::vector<uint8_t>& bytes, size_t i)
{
    int32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
}

} // namespace

// waveReadSample takes the pointer by reference and moves it on, so repeated calls walk through a
// buffer. Samples of 16 to 32 bits are signed with the low byte first; 24-bit ones are
// sign-extended, so 00 00 80 gives -8388608.
TEST(WaveSamples, ReadSample)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t bits;
        int32_t value;
    };
    // 8-bit samples are unsigned around 0x80 and are scaled to the 16-bit range: 0xFF gives (255 -
    // 128) * 256 = 32512, and 0x00 gives -128 * 256 = -32768.
    const Case cases[] = {
        {{0x00}, 8, -32768},
        {{0x80}, 8, 0},
        {{0xFF}, 8, 32512},
        {{0x81}, 8, 256},
        {{0x34, 0x12}, 16, 0x1234},
        {{0x00, 0x80}, 16, -32768},
        {{0xFF, 0xFF}, 16, -1},
        {{0x56, 0x34, 0x12}, 24, 0x123456},
        {{0xFF, 0xFF, 0xFF}, 24, -1},
        {{0x00, 0x00, 0x80}, 24, -8388608},
        {{0x78, 0x56, 0x34, 0x12}, 32, 0x12345678},
        {{0x00, 0x00, 0x00, 0x80}, 32, INT32_MIN},
        {{0x01, 0x00, 0x00, 0x00, 0x7F}, 40, 1}, // wider samples: their low 32 bits
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, expect " << c.value);
        const uint8_t* p = c.bytes.data();
        EXPECT_EQ(waveReadSample(p, c.bits), c.value);
        // The step depends on the declared size, not on how many bytes make up the value: a 40-bit
        // sample moves the pointer by 5 although 4 bytes are used, and 0 bits leaves it in place.
        EXPECT_EQ(p, c.bytes.data() + c.bits / 8) << "advances by bits / 8";
    }
}

// Values are clamped to the range of the target size before they are stored. For 8 bits the input
// is on the 16-bit scale: 40000 is clamped to 32767, shifted right by 8 to 127, and stored as 127
// + 128 = 0xFF.
TEST(WaveSamples, WriteSampleSaturates)
{
    struct Case {
        int64_t value;
        uint32_t bits;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {40000, 16, {0xFF, 0x7F}},
        {-40000, 16, {0x00, 0x80}},
        {-1234, 16, {0x2E, 0xFB}},
        {-40000, 8, {0x00}},
        {40000, 8, {0xFF}},
        {0, 8, {0x80}},
        {-1, 8, {0x7F}}, // -1 >> 8 = -1
        {256, 8, {0x81}},
        {32767, 8, {0xFF}},
        {-32768, 8, {0x00}},
        {9000000, 24, {0xFF, 0xFF, 0x7F}},
        {-9000000, 24, {0x00, 0x00, 0x80}},
        {-2, 24, {0xFE, 0xFF, 0xFF}},
        {0x12345678, 32, {0x78, 0x56, 0x34, 0x12}},
        {int64_t(INT32_MAX) + 5, 32, {0xFF, 0xFF, 0xFF, 0x7F}},
        {int64_t(INT32_MIN) - 5, 32, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " as " << c.bits << " bits");
        // Guard bytes around the sample must stay untouched.
        std::vector<uint8_t> buffer(c.bytes.size() + 2, 0xAA);
        // The value travels as 64 bits, so a sum of two full-scale 32-bit samples still arrives
        // intact and can be clamped instead of wrapping.
        waveWriteSample(buffer.data() + 1, c.value, c.bits);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 1, buffer.end() - 1), c.bytes);
        EXPECT_EQ(buffer.front(), 0xAA);
        EXPECT_EQ(buffer.back(), 0xAA);
    }
}

// Sums and differences must be formed in more than 16 bits before clamping: 30000 - (-10000) is
// 40000, which becomes 32767, while -32768 - (-32768) is exactly 0.
TEST(WaveSamples, Mix16Saturates)
{
    struct Case {
        int16_t a, b;
        bool add;
        int16_t out;
    };
    const Case cases[] = {
        {30000, 10000, true, 32767}, {-30000, -10000, true, -32768}, {1000, -250, true, 750},
        {100, 50, false, 50},        {30000, -10000, false, 32767},  {-30000, 10000, false, -32768},
        {-32768, -32768, false, 0},  {32767, 1, true, 32767},        {0, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << (c.add ? " + " : " - ") << c.b);
        const auto b1 = bytesOf16({c.a});
        const auto b2 = bytesOf16({c.b});
        std::vector<uint8_t> out(2);
        waveMix(b1.data(), b2.data(), out.data(), 1, c.add, 16, 16, 16, 1);
        EXPECT_EQ(at16(out, 0), c.out);
    }
}

// The number of values mixed is channels times samples, here 2 * 3 = 6. The output may be the very
// same buffer as either input.
TEST(WaveSamples, MixCountsChannelsTimesSamplesAndWorksInPlace)
{
    // Stereo, 3 frames = 6 samples; the 7th sample stays as it was.
    auto b1 = bytesOf16({1, 2, 3, 4, 5, 6, 7});
    const auto b2 = bytesOf16({10, 20, 30, 40, 50, 60, 70});
    waveMix(b1.data(), b2.data(), b1.data(), 2, true, 16, 16, 16, 3);
    const int16_t expected[] = {11, 22, 33, 44, 55, 66, 7};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(at16(b1, i), expected[i]) << i;

    // The second input as output, subtracting.
    const auto c1 = bytesOf16({100, 200});
    auto c2 = bytesOf16({1, 2});
    // Subtraction is first minus second even when the result replaces the second: 100 - 1 = 99 and
    // 200 - 2 = 198.
    waveMix(c1.data(), c2.data(), c2.data(), 1, false, 16, 16, 16, 2);
    EXPECT_EQ(at16(c2, 0), 99);
    EXPECT_EQ(at16(c2, 1), 198);
}

TEST(WaveSamples, MixDoesNothingWithoutBuffersOrCount)
{
    const auto b1 = bytesOf16({1, 2});
    const auto b2 = bytesOf16({3, 4});
    const auto untouched = bytesOf16({-7, -7});
    struct Case {
        const char* name;
        const void *buf1, *buf2;
        bool outNull;
        uint32_t channels, samples;
    };
    const Case cases[] = {
        {"buf1 null", nullptr, b2.data(), false, 1, 2},    {"buf2 null", b1.data(), nullptr, false, 1, 2},
        {"out null", b1.data(), b2.data(), true, 1, 2},    {"no channels", b1.data(), b2.data(), false, 0, 2},
        {"no samples", b1.data(), b2.data(), false, 1, 0},
    };
    // Each case starts from a fresh copy holding -7, so a stray write shows up as a difference.
    // With a null output there is nothing to compare, and the case checks that the call returns.
    for (const Case& c : cases) {
        auto out = untouched;
        waveMix(c.buf1, c.buf2, c.outNull ? nullptr : out.data(), c.channels, true, 16, 16, 16, c.samples);
        EXPECT_EQ(out, untouched) << c.name;
    }
}

TEST(WaveSamples, MixesMixedSampleSizes)
{
    // 8-bit (scaled to 16-bit range) plus 16-bit into 16-bit.
    const std::vector<uint8_t> b8 = {0x80, 0xFF, 0x00};
    const auto b16 = bytesOf16({1000, 1000, -1000});
    std::vector<uint8_t> out16(6);
    // The three sizes are given in the order output, second input, first input, hence the 8 for b8
    // comes last. The 8-bit values become 0, 32512 and -32768, so the sums are 1000, 33512 and
    // -33768, and the last two are clamped.
    waveMix(b8.data(), b16.data(), out16.data(), 1, true, 16, 16, 8, 3);
    EXPECT_EQ(at16(out16, 0), 1000);
    EXPECT_EQ(at16(out16, 1), 32767);
    EXPECT_EQ(at16(out16, 2), -32768);

    // 16-bit plus 16-bit into 8-bit.
    const auto x = bytesOf16({256, 30000, -30000});
    const auto y = bytesOf16({256, 30000, -30000});
    std::vector<uint8_t> out8(3);
    // The sum is clamped on the 16-bit scale and then reduced: 256 + 256 = 512, shifted right by
    // 8, is 2, stored as 130. The sums 60000 and -60000 are clamped first and give 255 and 0.
    waveMix(x.data(), y.data(), out8.data(), 1, true, 8, 16, 16, 3);
    EXPECT_EQ(out8, (std::vector<uint8_t>{130, 255, 0}));

    // 32-bit sums saturate rather than wrap.
    const auto p = bytesOf32({INT32_MAX, INT32_MIN, 5});
    const auto q = bytesOf32({1, -1, -7});
    std::vector<uint8_t> out32(12);
    waveMix(p.data(), q.data(), out32.data(), 1, true, 32, 32, 32, 3);
    EXPECT_EQ(at32(out32, 0), INT32_MAX);
    EXPECT_EQ(at32(out32, 1), INT32_MIN);
    EXPECT_EQ(at32(out32, 2), -2);
}

// Compares one call over the whole buffer with the same mix done through waveReadSample and
// waveWriteSample. The odd count of 1001 leaves a remainder for code that works in blocks of 2, 4,
// 8 or 16 samples.
TEST(WaveSamples, Mix16FastPathMatchesSampleBySample)
{
    // Random loud samples, so that many sums clip; odd length and odd offsets for unaligned access.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    const uint32_t count = 1001;
    std::vector<uint8_t> a(2 * count + 1), b(2 * count + 1);
    for (auto& byte : a)
        byte = uint8_t(dist(rng));
    for (auto& byte : b)
        byte = uint8_t(dist(rng));
    for (bool add : {true, false}) {
        SCOPED_TRACE(add ? "add" : "subtract");
        // Byte 0 lies before the samples and is zero in both vectors, so comparing them whole also
        // catches a write in front of the output.
        std::vector<uint8_t> expected(2 * count + 1), actual(2 * count + 1);
        const uint8_t* p1 = a.data() + 1;
        const uint8_t* p2 = b.data() + 1;
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t s1 = waveReadSample(p1, 16);
            const int64_t s2 = waveReadSample(p2, 16);
            waveWriteSample(expected.data() + 1 + 2 * i, add ? s1 + s2 : s1 - s2, 16);
        }
        waveMix(a.data() + 1, b.data() + 1, actual.data() + 1, 1, add, 16, 16, 16, count);
        EXPECT_EQ(actual, expected);

        auto inPlace = a;
        waveMix(inPlace.data() + 1, b.data() + 1, inPlace.data() + 1, 1, add, 16, 16, 16, count);
        // Byte 0 is skipped here because inPlace starts as a copy of the random input, while
        // expected has a zero there.
        EXPECT_TRUE(std::equal(inPlace.begin() + 1, inPlace.end(), expected.begin() + 1));
    }
}

// With the output one sample ahead, result 0 lands on input 1, so result 1 becomes in0 + b0 + b1.
// Code that loads several inputs before storing would use the old input 1 instead. With the output
// behind, results land only on inputs already read.
TEST(WaveSamples, Mix16WithShiftedOverlapKeepsSampleOrder)
{
    // The output starts some samples into the first input: every result is written before the
    // later inputs are read, exactly as a sample-by-sample mix does it.
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> dist(0, 255);
    const uint32_t count = 100;
    std::vector<uint8_t> b(2 * count);
    for (auto& byte : b)
        byte = uint8_t(dist(rng));
    for (uint32_t shift : {1u, 3u, 8u}) {
        for (bool outAhead : {true, false}) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << (outAhead ? " ahead" : " behind"));
            // The buffer has room for the shift as well: the range that starts later ends at 2 *
            // shift + 2 * count, exactly the size of the vector.
            std::vector<uint8_t> start(2 * (count + shift));
            for (auto& byte : start)
                byte = uint8_t(dist(rng));
            const size_t inAt = outAhead ? 0 : 2 * shift;
            const size_t outAt = outAhead ? 2 * shift : 0;

            auto expected = start;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* p1 = expected.data() + inAt + 2 * i;
                const uint8_t* p2 = b.data() + 2 * i;
                const int64_t s1 = waveReadSample(p1, 16);
                const int64_t s2 = waveReadSample(p2, 16);
                waveWriteSample(expected.data() + outAt + 2 * i, s1 + s2, 16);
            }
            auto actual = start;
            waveMix(actual.data() + inAt, b.data(), actual.data() + outAt, 1, true, 16, 16, 16, count);
            EXPECT_EQ(actual, expected);
        }
    }
}

// The level is the root of the mean square of one channel, rounded to the nearest integer with
// ties going to the even one. The sample count is per channel, and a zero count, no channels or a
// channel out of range gives 0.
TEST(WaveSamples, GetVolume)
{
    std::vector<int16_t> loud(882);
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i % 2) ? 32767 : -32767;
    EXPECT_EQ(waveGetVolume(loud.data(), uint32_t(loud.size()), 16, false, 0, 1), 32767u);

    struct Case {
        const char* name;
        std::vector<int16_t> data;
        uint32_t samples;
        bool delta;
        uint32_t channel, channels;
        uint32_t expected;
    };
    // In delta mode the level is taken of the differences between neighbours, the first measured
    // from 0. Four samples of 1000 give 1000, 0, 0, 0, so sqrt(1000000 / 4) = 500. The tie rows
    // use one nonzero sample in four: 5 gives sqrt(25 / 4) = 2.5, rounded to 2.
    const Case cases[] = {
        {"no samples", {5, 5}, 0, false, 0, 1, 0},
        {"no channels", {5, 5}, 2, false, 0, 0, 0},
        {"channel out of range", {5, 5}, 1, false, 2, 2, 0},
        {"constant", {1000, 1000, 1000}, 3, false, 0, 1, 1000},
        {"left of stereo", {1000, 0, -1000, 0}, 2, false, 0, 2, 1000},
        {"right of stereo", {1000, 7, -1000, -7}, 2, false, 1, 2, 7},
        {"delta of a constant", {1000, 1000, 1000, 1000}, 4, true, 0, 1, 500},
        {"delta of an alternating signal", {100, -100, 100, -100}, 4, true, 0, 1, 180}, // sqrt(130000/4)
        {"tie 0.5 rounds to 0", {1, 0, 0, 0}, 4, false, 0, 1, 0},
        {"tie 1.5 rounds to 2", {3, 0, 0, 0}, 4, false, 0, 1, 2},
        {"tie 2.5 rounds to 2", {5, 0, 0, 0}, 4, false, 0, 1, 2},
        {"3.5 rounds to 4", {7, 0, 0, 0}, 4, false, 0, 1, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(waveGetVolume(c.data.data(), c.samples, 16, c.delta, c.channel, c.channels), c.expected) << c.name;
}

TEST(WaveSamples, GetVolumeOfLong16BitChunksMatchesTheDirectSum)
{
    // Chunks of the mixer's sizes and odd lengths, with full-scale values of both signs, mono
    // and one channel of three: the level is the rounded root of the exact mean square.
    std::vector<int16_t> data(3 * 1000);
    uint32_t x = 12345;
    for (size_t i = 0; i < data.size(); ++i) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values; the
        // upper 16 bits then serve as the sample.
        x = x * 1103515245u + 12345u;
        data[i] = i % 7 == 0 ? int16_t(-32768) : i % 11 == 0 ? int16_t(32767) : int16_t(x >> 16);
    }
    for (uint32_t samples : {1u, 7u, 8u, 9u, 31u, 441u, 882u, 1000u}) {
        for (uint32_t channels : {1u, 3u}) {
            const uint32_t channel = channels - 1;
            long double sum = 0;
            for (uint32_t i = 0; i < samples; ++i) {
                const long double v = data[size_t(i) * channels + channel];
                sum += v * v;
            }
            // nearbyint follows the current rounding mode, by default ties to even, which is the
            // same rule as in the table of the previous test.
            const auto expected = uint32_t(std::nearbyint(std::sqrt(sum / samples)));
            EXPECT_EQ(waveGetVolume(data.data(), samples, 16, false, channel, channels), expected)
                << samples << " samples, " << channels << " channels";
        }
    }
}

TEST(WaveSamples, GetVolumeOfOtherSampleSizes)
{
    const std::vector<uint8_t> u8 = {0x00, 0x00, 0x00};
    EXPECT_EQ(waveGetVolume(u8.data(), 3, 8, false, 0, 1), 32768u);

    // Full-scale 32-bit samples do not overflow the sum.
    std::vector<int32_t> full(1000, INT32_MIN);
    // The square of INT32_MIN is 2^62, so four of them already exceed 64 unsigned bits. The right
    // answer is exactly 2^31, one more than a signed 32-bit result could hold.
    EXPECT_EQ(waveGetVolume(full.data(), 1000, 32, false, 0, 1), 2147483648u);
    std::vector<int32_t> swing(1000);
    for (size_t i = 0; i < swing.size(); ++i)
        swing[i] = (i % 2) ? INT32_MIN : INT32_MAX;
    // Differences after the first are 2^32 - 1.
    EXPECT_GT(waveGetVolume(swing.data(), 1000, 32, true, 0, 1), 4290000000u);
}

// The expected values follow 100 * log10(v / 32), rounded: 320 gives 100 and 3200 gives 200.
// Levels up to 32 give 0. Above 32767 the result is a flat 300, below the 301 for 32767, and the
// largest 32-bit value gives 0.
TEST(WaveSamples, VolumeToLog)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {32767, 301}, {23170, 286},       {31, 0},          {0, 0}, {32, 0}, {33, 1}, {320, 100}, {3200, 200},
        {32768, 300}, {0xFFFFFFFEu, 300}, {0xFFFFFFFFu, 0},
    };
    for (auto [v, log] : cases)
        EXPECT_EQ(volumeToLog(v), log) << v;
    for (uint32_t v = 32; v < 32768; ++v)
        ASSERT_LE(volumeToLog(v), 301u) << v;
}
