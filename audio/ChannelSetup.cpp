/*
 * Writes the starting state through plain fields and relaxed atomics, which give no ordering to a
 * thread already feeding the channel.
 */
#include "audio/ChannelSetup.h"

#include "audio/ToneSynth.h"

void setUpChannel(ToneSynth& channel, unaAbstractStream* stream, uint32_t chunkSizeBytes,
                  const ChannelControls& controls)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    channel.f_period.store(0.0, relaxed);
    channel.f_pulseType.store(ToneSynth::pulseSine, relaxed);
    channel.f_volume.store(0, relaxed);
    channel.f_sdCount.store(0, relaxed);
    channel.f_spCount.store(0, relaxed);

    channel.stream = stream;
    channel.f_chunkSize = chunkSizeBytes;
    // Sets only the target: position 1 of 60 gives 533, which the volume climbs to by 1 per
    // sample.
    channel.setAmplitudeFromDial(controls.amplitudePosition, controls.amplitudeMax);
    channel.setFrequencyFromDial(controls.frequencyPosition);
    channel.setPhase(controls.phaseDegrees);

    if (controls.waveform != ToneSynth::pulseSine)
        channel.setPulseType(controls.waveform);
    if (controls.distort)
        channel.setDistort(true);
    // Needs the frequency set first: position 3 gives step 0.3, lowered here to about 0.2833.
    if (controls.wobble)
        channel.setVibrate(true);
    if (controls.walk)
        channel.setRandom(true);
}
