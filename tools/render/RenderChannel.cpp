#include "tools/render/RenderChannel.h"

#include <algorithm>

RenderChannel::RenderChannel(const render::ChannelSettings& channel, unaAbstractStream* channelStream)
    : ToneSynth(0, nullptr, this)
{
    // The window's creation: oscillator cleared, stream and chunk size taken, then the three
    // dial and edit rules in the window's order.
    f_period.store(0.0);
    f_pulseType.store(pulseSine);
    f_volume.store(0);
    f_sdCount.store(0);
    f_spCount.store(0);
    stream = channelStream;
    f_chunkSize = render::chunkBytes;
    m_position = std::clamp(channel.frequencyPosition, render::frequencyDialMin, render::frequencyDialMax);
    setAmplitudeFromDial(channel.amplitudePosition, render::amplitudeDialMax);
    setFrequencyFromDial(m_position);
    setPhase(channel.phaseDegrees);

    // The user's choices before the first chunk, in the order of the window's controls; a
    // switch left off is not touched, as its check box is not clicked.
    if (channel.waveform != pulseSine)
        setPulseType(channel.waveform);
    if (channel.distort)
        setDistort(true);
    if (channel.wobble)
        setVibrate(true);
    if (channel.walk)
        setRandom(true);
}

void RenderChannel::requestPosition(int32_t q)
{
    m_requested = q;
    m_hasRequest = true;
}

void RenderChannel::applyRequestedPosition()
{
    if (!m_hasRequest)
        return;
    m_hasRequest = false;
    // The dial keeps its range and reports only a real change.
    const int32_t q = std::clamp(m_requested, render::frequencyDialMin, render::frequencyDialMax);
    if (q == m_position)
        return;
    m_position = q;
    setFrequencyFromDial(q);
}
