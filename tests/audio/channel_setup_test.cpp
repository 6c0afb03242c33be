#include "audio/ChannelSetup.h"

#include "audio/ToneSynth.h"
#include "core/unaMemoryStream.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A channel that has played already, so that every field the set-up clears holds something else.
std::unique_ptr<ToneSynth> usedChannel()
{
    auto channel = std::make_unique<ToneSynth>(882, nullptr);
    channel->f_period.store(123.0);
    channel->f_pulseType.store(ToneSynth::pulseNoise);
    channel->f_volume.store(999);
    channel->f_sdCount.store(4);
    channel->f_spCount.store(2);
    return channel;
}

} // namespace

TEST(ChannelSetup, ClearsTheOscillatorAndTakesStreamAndChunkSize)
{
    auto channel = usedChannel();
    unaMemoryStream stream;
    setUpChannel(*channel, &stream, 1764, ChannelControls{});
    EXPECT_EQ(channel->f_period.load(), 0.0);
    EXPECT_EQ(channel->f_pulseType.load(), ToneSynth::pulseSine);
    EXPECT_EQ(channel->f_volume.load(), 0);
    EXPECT_EQ(channel->f_sdCount.load(), 0);
    EXPECT_EQ(channel->f_spCount.load(), 0);
    EXPECT_EQ(channel->stream, &stream);
    EXPECT_EQ(channel->f_chunkSize, 1764u);
    // The controls' initial values: amplitude 1 of 60, frequency dial 3, phase 0, all off.
    EXPECT_EQ(channel->f_newVolume.load(), 533);
    EXPECT_DOUBLE_EQ(channel->f_step.load(), 0.3);
    EXPECT_EQ(channel->f_phase.load(), 0.0);
    EXPECT_FALSE(channel->f_doDistort.load());
    EXPECT_FALSE(channel->f_doVibrate.load());
    EXPECT_FALSE(channel->f_isRandom.load());
}

TEST(ChannelSetup, AppliesTheControlsInTheWindowsOrder)
{
    auto channel = usedChannel();
    ChannelControls controls;
    controls.amplitudePosition = 30;
    controls.frequencyPosition = 90;
    controls.phaseDegrees = 400;
    controls.waveform = ToneSynth::pulseSquare;
    controls.distort = true;
    controls.wobble = true;
    controls.walk = true;
    setUpChannel(*channel, nullptr, 882, controls);
    EXPECT_EQ(channel->stream, nullptr);
    EXPECT_EQ(channel->f_volume.load(), 0); // fades in from silence
    EXPECT_EQ(channel->f_newVolume.load(), 16000);
    EXPECT_EQ(channel->f_phase.load(), 40.0);
    EXPECT_EQ(channel->f_pulseType.load(), ToneSynth::pulseSquare);
    EXPECT_TRUE(channel->f_doDistort.load());
    EXPECT_DOUBLE_EQ(channel->f_ddelta.load(), 9.0 / 3.0);
    // The wobble is switched on after the frequency, so it starts from the new nominal step.
    EXPECT_TRUE(channel->f_doVibrate.load());
    EXPECT_DOUBLE_EQ(channel->f_stepOriginal.load(), 9.0);
    EXPECT_EQ(channel->f_step.load(), channel->f_stepOriginal.load() - 5.0 * channel->f_sdelta.load());
    EXPECT_TRUE(channel->f_isRandom.load());
    EXPECT_EQ(channel->f_randomCountDown.load(), 0);
}
