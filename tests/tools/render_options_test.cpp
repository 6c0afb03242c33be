// Command line of the renderer: channel settings lists and options, good and bad, and the snapping of
// frequencies and amplitude percentages to dial positions.

#include "audio/ToneSynth.h"
#include "render_support.h"
#include "tools/render/RenderOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace render;

namespace {

using rendertest::channelSettings;

// One accepted settings list and the whole ChannelSettings it must parse into. The comparison
// covers the complete struct, so a key that changes a neighbouring setting also fails the case.
struct GoodSettings {
    // Written as it would follow --channel on the command line.
    const char* text;
    ChannelSettings expected;
};

// One command line that must be refused, with a fragment of the error it must produce. A fragment
// is enough, so the rest of the wording can change without touching the table.
struct BadInput {
    // One element per argument, in the order typed and without a program name in front.
    std::vector<std::string> args;
    const char* message; ///< must appear in the error line
};

} // namespace

// Parses each list into fresh settings, so a key left out of the text must come out as the
// default: sine, step 3, amplitude position 1, phase 0 and all switches off.
TEST(RenderOptions, GoodChannelSettingsGiveTheirValues)
{
    // A bare switch name such as walk means on. Phases are kept as given, so -30 and 400 are not
    // wrapped here. Frequencies are divided by 12.25 and rounded: 1000 / 12.25 = 81.63 gives step
    // 82, and 30.625 / 12.25 = 2.5 goes up to 3, the lowest step.
    const GoodSettings cases[] = {
        {"wave=sine", channelSettings(1, 3, 1)},
        {"wave=triangle", channelSettings(2, 3, 1)},
        {"wave=noise,amp=60", channelSettings(4, 3, 60)},
        {"wave=square,freq=1000,amp=50%,phase=90,distort,wobble=on,walk=off",
         channelSettings(3, 82, 30, 90, true, true)},
        {"walk,distort=off,wobble=off", channelSettings(1, 3, 1, 0, false, false, true)},
        {"step=900", channelSettings(1, 900, 1)},
        {"step=3,amp=1", channelSettings(1, 3, 1)},
        {"step=1600,amp=60", channelSettings(1, 1600, 60)},
        {"phase=-30", channelSettings(1, 3, 1, -30)},
        {"phase=400", channelSettings(1, 3, 1, 400)},
        // Frequencies snap to the nearest multiple of 12.25 Hz; half a step beyond either end
        // of the dial still reaches the end position.
        {"freq=36", channelSettings(1, 3, 1)},
        {"freq=30.625", channelSettings(1, 3, 1)},
        {"freq=36.75", channelSettings(1, 3, 1)},
        {"freq=42.875", channelSettings(1, 4, 1)}, // exactly between 3 and 4: up
        {"freq=1000", channelSettings(1, 82, 1)},
        {"freq=1004.5", channelSettings(1, 82, 1)},
        {"freq=19600", channelSettings(1, 1600, 1)},
        {"freq=19606", channelSettings(1, 1600, 1)},
        // Percentages snap to the nearest position of 60; 0% is still position 1.
        {"amp=100%", channelSettings(1, 3, 60)},
        {"amp=50%", channelSettings(1, 3, 30)},
        {"amp=2%", channelSettings(1, 3, 1)},
        {"amp=2.5%", channelSettings(1, 3, 2)}, // 1.5 positions: up
        {"amp=0%", channelSettings(1, 3, 1)},
        {"amp=99%", channelSettings(1, 3, 59)},
    };
    for (const GoodSettings& c : cases) {
        ChannelSettings got;
        std::string error;
        EXPECT_TRUE(parseChannelSettings(c.text, got, error)) << c.text << ": " << error;
        // On a mismatch the parsed settings are printed in words through describeChannel.
        EXPECT_EQ(got, c.expected) << c.text << " -> " << describeChannel(got);
    }
}

// Each list must be refused with a one-line error that contains the expected fragment and, unless
// the list is empty, quotes the full list.
TEST(RenderOptions, BadChannelSettingsNameWhatIsWrong)
{
    // The frequency limits apply after rounding: 30.6 / 12.25 = 2.498 becomes 2, below the dial,
    // and 19606.125 / 12.25 = 1600.5 becomes 1601, above it. A plain amp=0 is refused although 0%
    // is accepted, because the plain number is a dial position and those start at 1. freq and step
    // set the same position, so giving both counts as a repeat.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty channel settings"},
        {"wave=saw", "unknown wave \"saw\""},
        {"colour=red", "unknown key \"colour\""},
        {"wave", "wave needs a value"},
        {"wave=sine,", "empty item"},
        {"freq=20", "freq=20 is out of range (36.75 to 19600 Hz)"},
        {"freq=30.6", "freq=30.6 is out of range"},
        {"freq=19606.125", "out of range"},
        {"freq=0", "out of range"},
        {"freq=-100", "out of range"},
        {"freq=abc", "freq needs a number of Hz, got \"abc\""},
        {"freq=1e3", "freq needs a number"},
        {"freq=inf", "freq needs a number"},
        {"step=2", "step=2 is out of range (3 to 1600)"},
        {"step=1601", "out of range"},
        {"step=12.5", "step needs a whole number"},
        {"amp=0", "amp=0 is out of range (1 to 60, or 0% to 100%)"},
        {"amp=61", "out of range"},
        {"amp=101%", "amp=101% is out of range (0% to 100%)"},
        {"amp=-1%", "out of range"},
        {"amp=%", "amp needs a whole number or a percentage"},
        {"phase=1.5", "phase needs whole degrees, got \"1.5\""},
        {"phase=99999999999", "phase needs whole degrees"},
        {"distort=yes", "distort takes on or off, got \"yes\""},
        {"wave=sine,wave=noise", "wave given twice"},
        {"freq=100,step=9", "freq or step given twice"},
        {"amp=1,amp=2%", "amp given twice"},
        {"walk,walk=off", "walk given twice"},
    };
    for (const auto& [text, message] : cases) {
        ChannelSettings got;
        std::string error;
        EXPECT_FALSE(parseChannelSettings(text, got, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Several --channel options may stand on one command line, so the error has to quote the
        // list it refers to. The empty list has nothing to quote and is exempt.
        if (*text != 0) {
            EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << "names the channel: " << error;
        }
    }
}

// Covers both spellings of an option, "--name value" and "--name=value", and the conversion of
// seconds to chunks.
TEST(RenderOptions, GoodCommandLines)
{
    // The same object goes through every parse below, so the parser must start afresh each time.
    // Otherwise the second command line would end with three channels instead of two, and its
    // --out could count as a repeat.
    RenderOptions o;
    std::string error;
    ASSERT_TRUE(parseRenderOptions({"--out", "a.wav", "--chunks", "3", "--channel", "wave=sine"}, o, error)) << error;
    EXPECT_EQ(o.outPath, "a.wav");
    EXPECT_EQ(o.chunks, 3u);
    EXPECT_FALSE(o.hasSeed);
    ASSERT_EQ(o.channels.size(), 1u);

    // The seed is 2^64 - 1, the largest value 64 bits hold. The space in the file name belongs to
    // a single argument and must survive.
    ASSERT_TRUE(parseRenderOptions({"--seed=18446744073709551615", "--out=b c.wav", "--seconds=1", "--channel",
                                    "wave=noise", "--channel", "step=900,amp=60"},
                                   o, error))
        << error;
    EXPECT_EQ(o.outPath, "b c.wav");
    // One second is 50 chunks of 20 ms.
    EXPECT_EQ(o.chunks, 50u);
    EXPECT_TRUE(o.hasSeed);
    EXPECT_EQ(o.seed, 18446744073709551615ull);
    // Must stop the test on failure, since the next lines index both channels.
    ASSERT_EQ(o.channels.size(), 2u);
    EXPECT_EQ(o.channels[0].waveform, 4);
    EXPECT_EQ(o.channels[1].frequencyPosition, 900);

    // Seconds are rounded up to whole 20 ms chunks; a decimal that binary cannot hold exactly
    // does not gain a chunk.
    const std::pair<const char*, uint64_t> lengths[] = {{"0.1", 5},   {"0.02", 1},    {"0.011", 1},
                                                        {"0.021", 2}, {"600", 30000}, {"24347.88", maxChunks}};
    // 0.011 s is 0.55 of a chunk and gives 1, while 0.021 s is 1.05 chunks and gives 2. The last
    // entry, 24347.88 * 50 = 1217394, lands exactly on maxChunks.
    for (const auto& [seconds, chunks] : lengths) {
        ASSERT_TRUE(parseRenderOptions({"--out", "a.wav", "--seconds", seconds, "--channel", "wave=sine"}, o, error))
            << seconds << ": " << error;
        EXPECT_EQ(o.chunks, chunks) << seconds;
    }

    // Help succeeds even though the length and the channel, otherwise required, are absent.
    ASSERT_TRUE(parseRenderOptions({"--out", "a.wav", "--help"}, o, error));
    EXPECT_TRUE(o.help);
}

// Every command line holds a single mistake, so the expected message cannot be displaced by a
// complaint about something else.
TEST(RenderOptions, BadCommandLinesNameWhatIsWrong)
{
    const std::vector<std::string> ch = {"--channel", "wave=sine"};
    // Appends a valid channel to a copy of the arguments. Where they end in an option without its
    // value, "--channel" follows directly, so the case also checks that the parser does not take
    // it for a file name or a number.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), ch.begin(), ch.end());
        return args;
    };
    const BadInput cases[] = {
        {with({"--chunks", "3"}), "missing --out FILE.wav"},
        {with({"--chunks", "3", "--out"}), "--out needs a file name"},
        {{"--chunks", "3", "--channel", "wave=sine", "--out"}, "--out needs a file name"},
        {with({"--out", "", "--chunks", "3"}), "--out needs a file name"},
        {with({"--out", "a.wav", "--out", "b.wav", "--chunks", "3"}), "--out given twice"},
        {with({"--out", "a.wav"}), "missing length: give --seconds S or --chunks N"},
        {with({"--out", "a.wav", "--chunks", "3", "--seconds", "1"}), "give the length once"},
        {with({"--out", "a.wav", "--chunks", "0"}), "--chunks needs a positive whole number, got \"0\""},
        {with({"--out", "a.wav", "--chunks", "-1"}), "--chunks needs a positive whole number"},
        {with({"--out", "a.wav", "--chunks", "2.5"}), "--chunks needs a positive whole number"},
        {with({"--out", "a.wav", "--seconds", "0"}), "--seconds needs a positive number, got \"0\""},
        {with({"--out", "a.wav", "--seconds", "abc"}), "--seconds needs a positive number"},
        {with({"--out", "a.wav", "--seconds", "24347.9"}), "too long for a WAV file"},
        {with({"--out", "a.wav", "--chunks", "1217395"}), "too long for a WAV file"},
        {with({"--out", "a.wav", "--chunks"}), "--chunks needs a value"},
        {{"--out", "a.wav", "--chunks", "3"}, "no channel: give at least one --channel SETTINGS"},
        {with({"--out", "a.wav", "--chunks", "3", "--channel", "wave=saw"}), "unknown wave \"saw\""},
        {with({"--out", "a.wav", "--chunks", "3", "--colour", "red"}), "unknown option \"--colour\""},
        {with({"--out", "a.wav", "--chunks", "3", "extra"}), "unexpected argument \"extra\""},
        {with({"--out", "a.wav", "--chunks", "3", "--seed", "-1"}), "--seed needs a whole number"},
        {with({"--out", "a.wav", "--chunks", "3", "--seed", "18446744073709551616"}), "--seed needs a whole number"},
        {with({"--out", "a.wav", "--chunks", "3", "--seed", "1", "--seed", "2"}), "--seed given twice"},
    };
    // Fresh options and a fresh error per case, so no text from an earlier refusal can satisfy the
    // search.
    for (const BadInput& c : cases) {
        RenderOptions o;
        std::string error;
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_FALSE(parseRenderOptions(c.args, o, error)) << shown;
        EXPECT_NE(error.find(c.message), std::string::npos) << shown << "-> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Checks the conversions between dial positions and the units shown to the user. Neighbouring
// amplitude positions lie 1.67 percent apart, so whole percentages stay distinct and can lead
// back: position 1 shows 2%, and 2% of 60 is 1.2, which rounds to 1.
TEST(RenderOptions, SnappingAndLabels)
{
    EXPECT_EQ(frequencyPositionForHz(36.75), 3);
    // 30.62 / 12.25 = 2.4996 rounds to 2, below the lowest step, and -1 reports that no position
    // fits.
    EXPECT_EQ(frequencyPositionForHz(30.62), -1);
    EXPECT_EQ(frequencyPositionForHz(440.0), 36); // 441 Hz
    EXPECT_EQ(frequencyPositionForHz(19600.0), 1600);
    // 19606.2 / 12.25 = 1600.506 rounds to 1601, one past the end of the dial.
    EXPECT_EQ(frequencyPositionForHz(19606.2), -1);
    EXPECT_DOUBLE_EQ(frequencyHzOfPosition(82), 1004.5);

    // The amplitude label's percentages, ties to even, as the channel window shows them.
    EXPECT_EQ(ToneSynth::amplitudePercent(1, 60), 2);
    EXPECT_EQ(ToneSynth::amplitudePercent(30, 60), 50);
    EXPECT_EQ(ToneSynth::amplitudePercent(60, 60), 100);
    EXPECT_EQ(ToneSynth::amplitudePercent(3, 60), 5);
    EXPECT_EQ(ToneSynth::amplitudePercent(9, 60), 15);  // 15 exactly
    EXPECT_EQ(ToneSynth::amplitudePercent(33, 60), 55); // 55 exactly
    // Every percentage a position shows leads back to that position.
    for (int32_t position = amplitudeDialMin; position <= amplitudeDialMax; ++position)
        EXPECT_EQ(amplitudePositionForPercent(ToneSynth::amplitudePercent(position, amplitudeDialMax)), position)
            << position;

    // Here the phase is shown wrapped into one turn, -30 + 360 = 330, although parsing keeps it as
    // typed.
    EXPECT_EQ(describeChannel(channelSettings(3, 82, 30, -30, true)),
              "square 1004.5 Hz (step 82), amplitude 50% (30 of 60), phase 330, distort on, wobble off, walk off");
    EXPECT_EQ(describeChannel(channelSettings(1, 3, 1)),
              "sine 36.75 Hz (step 3), amplitude 2% (1 of 60), phase 0, distort off, wobble off, walk off");
}
