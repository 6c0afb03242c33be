// The tone analysis of the real-sound check, on tones made here with known faults.

#include "tools/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

using namespace tone_analysis;

namespace {

constexpr uint32_t Rate = 44100;

// The phase counts from the tone's first sample, so the sine starts at zero wherever the tone
// lies. holeAtS is measured from the tone's start, not the recording's, and a negative value
// leaves the tone whole.
std::vector<int16_t> makeTone(double leadS, double toneS, double tailS, double freqHz, double holeAtS = -1,
                              double holeMs = 0)
{
    std::vector<int16_t> x(size_t((leadS + toneS + tailS) * Rate), 0);
    const size_t start = size_t(leadS * Rate), end = start + size_t(toneS * Rate);
    for (size_t i = start; i < end; ++i)
        x[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * freqHz * double(i - start) / Rate)));
    // The hole's length is cut to whole samples: 25 ms gives 1102 of them. Nothing clamps it, so a
    // caller must keep the hole inside the recording.
    if (holeAtS >= 0) {
        const size_t h = start + size_t(holeAtS * Rate);
        std::fill(x.begin() + long(h), x.begin() + long(h + size_t(holeMs * Rate / 1000.0)), int16_t(0));
    }
    return x;
}

TEST(ToneAnalysis, ACleanToneIsFoundWithItsStartLengthAndFrequency)
{
    const ToneReport r = analyseTone(makeTone(0.7, 3.0, 0.5, 1000.0), Rate);
    ASSERT_TRUE(r.found);
    EXPECT_NEAR(r.onsetS, 0.7, 0.001);
    EXPECT_NEAR(r.durationS, 3.0, 0.002);
    EXPECT_NEAR(r.frequencyHz, 1000.0, 0.2);
    EXPECT_EQ(r.silentWindows, 0u);
    // A 1000 Hz sine crosses zero every 0.5 ms, so short quiet runs belong to a clean tone; the
    // limit of 1 ms leaves room for them.
    EXPECT_LT(r.longestQuietMs, 1.0);
}

TEST(ToneAnalysis, HolesOfTwentyMillisecondsOrMoreAreSilentWindows)
{
    // 15 and 25 ms lie on either side of the 20 ms limit. The shorter holes must still show in
    // longestQuietMs.
    struct Case {
        double holeMs;
        bool silentWindow;
    } cases[] = {{5, false}, {15, false}, {25, true}, {60, true}};
    for (const Case& c : cases) {
        const ToneReport r = analyseTone(makeTone(0.2, 3.0, 0.2, 1000.0, 1.3, c.holeMs), Rate);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.silentWindows > 0, c.silentWindow) << c.holeMs << " ms hole";
        EXPECT_NEAR(r.longestQuietMs, c.holeMs, 1.5) << c.holeMs << " ms hole";
        if (c.silentWindow) {
            EXPECT_NEAR(r.longestHoleMs, c.holeMs, 3.0) << c.holeMs << " ms hole";
        }
    }
}

TEST(ToneAnalysis, OtherFrequenciesAndSilenceAreToldApart)
{
    EXPECT_NEAR(analyseTone(makeTone(0.1, 1.0, 0.1, 440.0), Rate).frequencyHz, 440.0, 0.2);
    // 3 Hz beside the usual 1000 Hz, with a tolerance of 0.2 Hz: an analysis that rounds to the
    // nominal frequency fails here.
    EXPECT_NEAR(analyseTone(makeTone(0.1, 1.0, 0.1, 1003.0), Rate).frequencyHz, 1003.0, 0.2);
    EXPECT_FALSE(analyseTone(std::vector<int16_t>(Rate, 0), Rate).found);
    EXPECT_FALSE(analyseTone(std::vector<int16_t>(Rate, 50), Rate).found) << "a faint hum is no tone";
}

TEST(ToneAnalysis, ReadsAWavFileWhoseDataSizeWasNeverPatched)
{
    const std::vector<int16_t> tone = makeTone(0.1, 0.5, 0.1, 1000.0);
    // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/tone_analysis_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    // WAV fields are little-endian; writing the low byte first keeps the file right on any host.
    auto put16 = [&](uint16_t v) { std::fputc(v & 0xFF, f), std::fputc(v >> 8, f); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    // The RIFF size and the data size below both stay 0, so the reader has to take the samples up
    // to the end of the file.
    std::fwrite("RIFF", 1, 4, f), put32(0), std::fwrite("WAVE", 1, 4, f);
    std::fwrite("fmt ", 1, 4, f), put32(16), put16(1), put16(1), put32(Rate), put32(Rate * 2), put16(2), put16(16);
    std::fwrite("LIST", 1, 4, f), put32(3), std::fwrite("abc", 1, 3, f), std::fputc(0, f); // odd chunk, padded
    std::fwrite("data", 1, 4, f), put32(0);
    for (int16_t s : tone)
        put16(uint16_t(s));
    std::fclose(f);

    Recording rec;
    std::string error;
    ASSERT_TRUE(readWav16(path, rec, error)) << error;
    EXPECT_EQ(rec.rateHz, Rate);
    EXPECT_EQ(rec.samples, tone);
    std::remove(path);
    EXPECT_FALSE(readWav16(path, rec, error));
}

} // namespace
