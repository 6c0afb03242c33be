// Renders compared with expectations computed here from the synthesis and mixing rules, not by
// the engine: the fade-in of a new channel, the square's polarity, saturation stream by stream,
// the seeded noise, the random walk, and the WAV file's header and length.

#include "core/Random.h"
#include "render_support.h"
#include "tools/render/RenderOptions.h"
#include "tools/render/RenderSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace rendertest;

namespace {

constexpr size_t chunkSamples = render::chunkBytes / 2;

ToolRun renderTo(const TempDir& dir, const std::string& name, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--out", dir.path(name)});
    return runTool(args);
}

/// Square wave of one channel by the rules: the amplitude ramps by 1 per sample towards target
/// before each sample; the angle is phase + accumulated step, one wrap at 360; the sample is -V
/// below 180 degrees and +V from there.
std::vector<int32_t> modelSquare(size_t samples, int32_t target, double step, double phase)
{
    std::vector<int32_t> out;
    int32_t v = 0;
    double p = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        v += v < target ? 1 : v > target ? -1 : 0;
        double a = phase + p;
        if (a >= 360.0)
            a -= 360.0;
        out.push_back(a < 180.0 ? -v : v);
        p += step;
        if (p >= 360.0)
            p -= 360.0;
    }
    return out;
}

/// Sine of one channel by the rules, with the sample computed as written in IEEE double:
/// x = angle / 180, x = x * pi, sin(x) * V, truncated towards zero.
std::vector<int16_t> modelSine(size_t samples, int32_t target, double step)
{
    std::vector<int16_t> out;
    int32_t v = 0;
    double p = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        v += v < target ? 1 : v > target ? -1 : 0;
        double x = p / 180.0;
        x = x * std::numbers::pi;
        const double y = std::sin(x) * v;
        out.push_back(int16_t(int32_t(y)));
        p += step;
        if (p >= 360.0)
            p -= 360.0;
    }
    return out;
}

int32_t saturate(int32_t v)
{
    return std::clamp(v, -32768, 32767);
}

} // namespace

// Renders a channel with the default amplitude (dial 1 of 60: a target of 533, reached by 1 per
// sample from 0) and compares every sample with the formula. Returns the samples.
std::vector<int16_t> renderSineAsModelled(const std::string& channel, size_t chunks, double step)
{
    TempDir dir;
    const ToolRun run =
        renderTo(dir, "sine.wav", {"--chunks", std::to_string(chunks), "--seed", "1", "--channel", channel});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<int16_t> got = readSamples(dir.path("sine.wav"));
    EXPECT_EQ(got.size(), chunks * chunkSamples);
    const std::vector<int16_t> expected = modelSine(got.size(), 533, step);
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i]) {
            ADD_FAILURE() << "sample " << i << ": " << got[i] << ", formula " << expected[i];
            break;
        }
    return got;
}

TEST(RenderOutput, DefaultSineFadesInFromSilence)
{
    // 36.75 Hz: 0.3 degrees per sample.
    const std::vector<int16_t> got = renderSineAsModelled("wave=sine", 3, 0.3);
    ASSERT_EQ(got.size(), 3 * chunkSamples);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0); // sin(0.3 deg) * 2 = 0.0105
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 533);
}

TEST(RenderOutput, SineSamplesOnAnIntegerTakeTheFormulasLastBit)
{
    // Ten degrees per sample: the angles hit 30, 90, 150, 210, 270 and 330 degrees exactly,
    // where sin * V may lie on an integer. At sample 21 (210 degrees, amplitude 22) the formula
    // gives sin = -0.5000000000000001 and the sample -11.
    const std::vector<int16_t> got = renderSineAsModelled("wave=sine,step=100", 2, 10.0);
    ASSERT_EQ(got.size(), 2 * chunkSamples);
    EXPECT_EQ(got[21], -11);
}

TEST(RenderOutput, SquareStartsAtMinusOne)
{
    TempDir dir;
    const ToolRun run = renderTo(dir, "sq.wav", {"--chunks", "2", "--seed", "1", "--channel", "wave=square,step=900"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<int16_t> got = readSamples(dir.path("sq.wav"));
    ASSERT_EQ(got.size(), 2 * chunkSamples);
    EXPECT_EQ(got[0], -1);
    // 90 degrees per sample: -V, -V, +V, +V, ... with V growing by 1 each sample.
    const std::vector<int32_t> expected = modelSquare(got.size(), 533, 90.0, 0.0);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    EXPECT_EQ(got[1], -2);
    EXPECT_EQ(got[2], 3);
}

TEST(RenderOutput, ChannelsMixWithSaturationStreamByStream)
{
    // Two full-scale squares in step, then a third in opposite phase. Once the ramp passes 16384
    // the first two saturate; the third then brings the clipped sum back by V, so the result is
    // V - 32768, not the -V an unclipped sum would give.
    TempDir dir;
    const ToolRun run = renderTo(dir, "mix.wav",
                                 {"--chunks", "22", "--seed", "1", "--channel", "wave=square,amp=60", "--channel",
                                  "wave=square,amp=60", "--channel", "wave=square,amp=60,phase=180"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<int16_t> got = readSamples(dir.path("mix.wav"));
    ASSERT_EQ(got.size(), 22 * chunkSamples);

    const std::vector<int32_t> a = modelSquare(got.size(), 32000, 0.3, 0.0);
    const std::vector<int32_t> c = modelSquare(got.size(), 32000, 0.3, 180.0);
    size_t clipped = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int32_t expected = saturate(saturate(a[i] + a[i]) + c[i]);
        ASSERT_EQ(got[i], expected) << "sample " << i;
        if (saturate(a[i] + a[i]) != a[i] + a[i])
            ++clipped;
    }
    EXPECT_GT(clipped, 1000u) << "the case must reach saturation";
    // A sample late in the render, in the first half period (angle below 180 for the first
    // channels): two channels at -V clip at -32768, the third adds +V.
    const size_t late = got.size() - 1; // V = 19404, angle (19403 * 0.3) mod 360 = 60.9
    EXPECT_EQ(a[late], -19404);
    EXPECT_EQ(got[late], -32768 + 19404);
}

TEST(RenderOutput, SeededNoiseIsReproducibleAndFollowsTheGenerator)
{
    TempDir dir;
    const std::vector<std::string> noise = {"--chunks", "4", "--seed", "12345", "--channel", "wave=noise,amp=60"};
    ASSERT_EQ(renderTo(dir, "n1.wav", noise).exitCode, 0);
    ASSERT_EQ(renderTo(dir, "n2.wav", noise).exitCode, 0);
    const std::vector<uint8_t> first = readBytes(dir.path("n1.wav"));
    EXPECT_EQ(first.size(), 44u + 4 * render::chunkBytes);
    EXPECT_EQ(first, readBytes(dir.path("n2.wav"))) << "same seed, same bytes";

    std::vector<std::string> other = noise;
    other[3] = "12346";
    ASSERT_EQ(renderTo(dir, "n3.wav", other).exitCode, 0);
    EXPECT_NE(first, readBytes(dir.path("n3.wav")));

    // The process-wide generator is a PCG32 on stream 54; the seed restarts it. One draw of
    // 0..9999 per sample, scaled into -V .. V * 4999/5000 with truncation.
    Pcg32 generator(12345);
    const std::vector<int16_t> got = readSamples(dir.path("n1.wav"));
    ASSERT_EQ(got.size(), 4 * chunkSamples);
    int32_t v = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ++v;
        const int32_t draw = int32_t(generator.below(10000));
        ASSERT_EQ(got[i], (v * (draw - 5000)) / 5000) << "sample " << i;
    }
}

TEST(RenderOutput, HeaderAndLengthDescribeTheData)
{
    TempDir dir;
    for (const uint64_t chunks : {1ull, 7ull, 50ull}) {
        const std::string name = "h" + std::to_string(chunks) + ".wav";
        const ToolRun run =
            renderTo(dir, name, {"--chunks", std::to_string(chunks), "--seed", "3", "--channel", "wave=triangle"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<uint8_t> b = readBytes(dir.path(name));
        const uint32_t dataBytes = uint32_t(chunks * render::chunkBytes);
        ASSERT_EQ(b.size(), 44u + dataBytes);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(le32(b, 4), 36u + dataBytes);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);    // plain PCM record
        EXPECT_EQ(le16(b, 20), 1u);     // PCM
        EXPECT_EQ(le16(b, 22), 1u);     // mono
        EXPECT_EQ(le32(b, 24), 44100u); // samples per second
        EXPECT_EQ(le32(b, 28), 88200u); // bytes per second
        EXPECT_EQ(le16(b, 32), 2u);     // block align
        EXPECT_EQ(le16(b, 34), 16u);    // bits per sample
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(le32(b, 40), dataBytes);
    }
    // Only the finished files: no temporary file is left beside them.
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"h1.wav", "h50.wav", "h7.wav"}));
}

TEST(RenderOutput, ReplacesAnExistingFileWhole)
{
    TempDir dir;
    {
        std::ofstream old(dir.path("x.wav"), std::ios::binary);
        old << std::string(100000, 'z');
    }
    ASSERT_EQ(renderTo(dir, "x.wav", {"--chunks", "1", "--seed", "1", "--channel", "wave=sine"}).exitCode, 0);
    EXPECT_EQ(readBytes(dir.path("x.wav")).size(), 44u + render::chunkBytes);
}

TEST(RenderOutput, RandomWalkMovesTheDialFromTheNextChunk)
{
    // A sine draws nothing, so the walk's draws are the generator's only ones: one of 0..59 on
    // every third chunk, starting with the first. The position asked for during a chunk is the
    // dial's (and the step's) from the next chunk on.
    const uint64_t seed = 777;
    randomSeed(seed);
    render::ChannelSettings channel;
    channel.frequencyPosition = 800;
    channel.walk = true;
    uint64_t delivered = 0;
    RenderSession session({channel}, [&](const void*, uint32_t size) { delivered += size; });
    ASSERT_TRUE(session.isReady());

    Pcg32 generator(seed);
    int32_t position = 800;
    int32_t countDown = 0;
    int32_t moves = 0;
    for (int chunk = 0; chunk < 60; ++chunk) {
        session.renderChunk();
        // The channel synthesized this chunk at the position it had before it.
        EXPECT_EQ(session.channel(0).dialPosition(), position) << "chunk " << chunk;
        EXPECT_EQ(session.channel(0).f_stepOriginal.load(), position * 0.1) << "chunk " << chunk;
        if (countDown < 1) {
            const int32_t q = std::clamp(position + 30 - int32_t(generator.below(60)), 3, 1600);
            moves += q != position;
            position = q;
            countDown = 2;
        } else {
            --countDown;
        }
    }
    session.renderChunk();
    EXPECT_EQ(session.channel(0).dialPosition(), position);
    EXPECT_DOUBLE_EQ(session.channel(0).f_step.load(), position * 0.1);
    EXPECT_GT(moves, 10);
    EXPECT_EQ(delivered, 61u * render::chunkBytes);
}

TEST(RenderOutput, PrintsSeedAndEffectiveSettings)
{
    TempDir dir;
    const ToolRun seeded =
        renderTo(dir, "s.wav", {"--chunks", "1", "--seed", "42", "--channel", "freq=1000,amp=50%,wave=square"});
    ASSERT_EQ(seeded.exitCode, 0);
    EXPECT_NE(seeded.err.find("velmora-render: seed 42\n"), std::string::npos) << seeded.err;
    EXPECT_NE(seeded.err.find("channel 1: square 1004.5 Hz (step 82), amplitude 50% (30 of 60)"), std::string::npos)
        << seeded.err;

    // Without --seed the clock's seed is printed, and rendering with it gives the same file.
    const ToolRun clocked = renderTo(dir, "c1.wav", {"--chunks", "2", "--channel", "wave=noise,distort"});
    ASSERT_EQ(clocked.exitCode, 0);
    const size_t at = clocked.err.find("--seed ");
    ASSERT_NE(at, std::string::npos) << clocked.err;
    const std::string seed = clocked.err.substr(at + 7, clocked.err.find(' ', at + 7) - at - 7);
    ASSERT_EQ(renderTo(dir, "c2.wav", {"--chunks", "2", "--seed", seed, "--channel", "wave=noise,distort"}).exitCode,
              0);
    EXPECT_EQ(readBytes(dir.path("c1.wav")), readBytes(dir.path("c2.wav")));
}
