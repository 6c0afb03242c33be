// The tone analysis of the real-sound check, on tones made here with known faults.

#include "tools/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

using namespace tone_analysis;

namespace {

// Builds 16-bit sample buffers with a known tone, silence and zeroed hole, passes them to
// analyseTone, findGaps and GapCounter, and compares the results with the numbers the buffers were
// built from. makeTone supplies the tones at the fixed Rate; the exhaustive gap test makes its own
// because it also runs at 48000 Hz. The last test writes a WAV file byte by byte and reads it back
// through readWav16.
constexpr uint32_t Rate = 44100;

// The hole's position counts from the start of the tone, not of the buffer: a lead of 0.2 s and
// holeAtS of 1.3 put it at 1.5 s. A negative holeAtS leaves the tone whole. The hole is not
// clamped, so it must end inside the buffer.
std::vector<int16_t> makeTone(double leadS, double toneS, double tailS, double freqHz, double holeAtS = -1,
                              double holeMs = 0)
{
    std::vector<int16_t> x(size_t((leadS + toneS + tailS) * Rate), 0);
    const size_t start = size_t(leadS * Rate), end = start + size_t(toneS * Rate);
    // The phase starts at zero wherever the tone starts, so the lead changes the onset but not the
    // waveform.
    for (size_t i = start; i < end; ++i)
        x[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * freqHz * double(i - start) / Rate)));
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
    EXPECT_TRUE(r.gaps.empty());
    EXPECT_LT(r.longestQuietMs, 1.0);
}

// Gaps of every length from a quarter chunk up, at every sample offset within one 20 ms chunk,
// and at both rates the checks record at: each is found once, where it is, as long as it is.
TEST(ToneAnalysis, EveryGapOfFiveToTwentyFiveMillisecondsIsCaughtAtEveryOffsetInAChunk)
{
    for (const uint32_t rate : {44100u, 48000u}) {
        std::vector<int16_t> clean(size_t(rate * 0.4));
        for (size_t i = 0; i < clean.size(); ++i)
            clean[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate)));
        // 20 ms is 882 samples at 44100 Hz and 960 at 48000 Hz.
        const size_t chunk = rate / 50;
        size_t missed = 0;
        for (const double gapMs : {5.0, 10.0, 15.0, 20.0, 25.0}) {
            // Rounding can move the length by half a sample: 5 ms at 44100 Hz is 220.5 samples and
            // becomes 221, or 5.01 ms, well inside the tolerance below.
            const size_t gap = size_t(std::lround(gapMs * rate / 1000.0));
            for (size_t offset = 0; offset < chunk; ++offset) {
                std::vector<int16_t> x = clean;
                // The hole starts between 0.1 s and 0.12 s and lasts at most 25 ms, so the 0.4 s
                // buffer has tone on both sides of it at each offset.
                const size_t at = rate / 10 + offset;
                std::fill(x.begin() + long(at), x.begin() + long(at + gap), int16_t(0));
                const std::vector<Gap> gaps = findGaps(x, 0, x.size() - 1, rate, 1600);
                // The tolerances, about nine samples at 44100 Hz, leave room for tone samples
                // beside the hole that are close to zero themselves and lengthen the quiet run.
                const bool caught = gaps.size() == 1 && std::fabs(gaps[0].startS - double(at) / rate) < 0.0002 &&
                                    std::fabs(gaps[0].lengthMs - gapMs) < 0.2;
                // The increment runs for each miss, since it stands before the limit is compared;
                // only the printing stops after five misses per rate.
                if (!caught && ++missed <= 5)
                    ADD_FAILURE() << rate << " Hz: " << gapMs << " ms gap at offset " << offset << " found as "
                                  << gaps.size() << " gaps";
            }
        }
        EXPECT_EQ(missed, 0u) << rate << " Hz";
        EXPECT_TRUE(findGaps(clean, 0, clean.size() - 1, rate, 1600).empty()) << "a clean tone has no gap";
    }
}

TEST(ToneAnalysis, AGapOfTwoMillisecondsOrLessIsAZeroCrossingNotAGap)
{
    struct Case {
        double gapMs;
        size_t gaps;
    } cases[] = {{1.0, 0}, {1.9, 0}, {2.5, 1}, {60, 1}};
    for (const Case& c : cases) {
        const ToneReport r = analyseTone(makeTone(0.2, 3.0, 0.2, 1000.0, 1.3, c.gapMs), Rate);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.gaps.size(), c.gaps) << c.gapMs << " ms gap";
        // The longest quiet run is reported even when it is too short to count as a gap, as in the
        // 1.0 and 1.9 ms cases.
        EXPECT_NEAR(r.longestQuietMs, c.gapMs, 0.5) << c.gapMs << " ms gap";
    }
    // A 50 Hz sine stays below a tenth of its peak for about 0.64 ms around each crossing, which
    // is still under the 2 ms limit.
    EXPECT_TRUE(analyseTone(makeTone(0.1, 1.0, 0.1, 50.0), Rate).gaps.empty()) << "50 Hz crosses zero slowly";
}

// The soak's counter applies the same rule to a recording that arrives in blocks of any size: a
// gap across a block border is one gap, and it agrees with findGaps on every case above.
TEST(ToneAnalysis, TheGapCounterFindsTheSameGapsInBlocksOfAnySize)
{
    struct Case {
        double gapMs;
        int64_t gaps;
    } cases[] = {{0, 0}, {1.9, 0}, {2.5, 1}, {5, 1}, {20, 1}, {60, 1}};
    for (const Case& c : cases) {
        const std::vector<int16_t> x = makeTone(0, 1.0, 0, 1000.0, c.gapMs > 0 ? 0.5 : -1, c.gapMs);
        // The 60 ms hole is 2646 samples starting at sample 22050, so with blocks of 882 it fills
        // three whole blocks in a row and must still count once.
        for (const size_t block : {size_t(1), size_t(7), size_t(882), size_t(4410), x.size()}) {
            // A new counter for each block size keeps the totals of one pass out of the next.
            GapCounter counter(Rate, 1600);
            for (size_t at = 0; at < x.size(); at += block)
                counter.feed(&x[at], std::min(block, x.size() - at));
            EXPECT_EQ(counter.gaps(), c.gaps) << c.gapMs << " ms gap, blocks of " << block;
            if (c.gapMs > 0) {
                EXPECT_NEAR(counter.longestQuietMs(), c.gapMs, 0.5) << c.gapMs << " ms gap, blocks of " << block;
            }
        }
    }
    // A run still going when the counter starts afresh is not counted.
    GapCounter counter(Rate, 1600);
    // 100 ms of silence is far longer than a gap needs to be, so without the restart the tone that
    // follows would end a countable run.
    const std::vector<int16_t> quiet(Rate / 10, 0);
    counter.feed(quiet.data(), quiet.size());
    counter.restart();
    const std::vector<int16_t> tone = makeTone(0, 0.1, 0, 1000.0);
    counter.feed(tone.data(), tone.size());
    EXPECT_EQ(counter.gaps(), 0);
}

TEST(ToneAnalysis, OtherFrequenciesAndSilenceAreToldApart)
{
    EXPECT_NEAR(analyseTone(makeTone(0.1, 1.0, 0.1, 440.0), Rate).frequencyHz, 440.0, 0.2);
    EXPECT_NEAR(analyseTone(makeTone(0.1, 1.0, 0.1, 1003.0), Rate).frequencyHz, 1003.0, 0.2);
    // Pure silence and a constant level of 50 must both be rejected, so samples that merely differ
    // from zero are not enough for a tone.
    EXPECT_FALSE(analyseTone(std::vector<int16_t>(Rate, 0), Rate).found);
    EXPECT_FALSE(analyseTone(std::vector<int16_t>(Rate, 50), Rate).found) << "a faint hum is no tone";
}

TEST(ToneAnalysis, ReadsAWavFileWhoseDataSizeWasNeverPatched)
{
    const std::vector<int16_t> tone = makeTone(0.1, 0.5, 0.1, 1000.0);
    // mkstemp writes the final name into this array, so it cannot be a string literal.
    char path[] = "/tmp/tone_analysis_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    // WAV numbers are stored low byte first; writing them byte by byte gives that order on any
    // host.
    auto put16 = [&](uint16_t v) { std::fputc(v & 0xFF, f), std::fputc(v >> 8, f); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    std::fwrite("RIFF", 1, 4, f), put32(0), std::fwrite("WAVE", 1, 4, f);
    std::fwrite("fmt ", 1, 4, f), put32(16), put16(1), put16(1), put32(Rate), put32(Rate * 2), put16(2), put16(16);
    // The chunk size says 3 and leaves out the padding byte, which the reader has to skip to find
    // the next chunk.
    std::fwrite("LIST", 1, 4, f), put32(3), std::fwrite("abc", 1, 3, f), std::fputc(0, f); // odd chunk, padded
    // The size stays zero although samples follow, so the comparison below holds only if the
    // reader takes the data from the rest of the file.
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
    // With the file gone, the same path must now fail to open.
    EXPECT_FALSE(readWav16(path, rec, error));
}

} // namespace
