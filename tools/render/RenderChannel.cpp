/*
 * Builds one tone channel from its render settings and holds the frequency dial its random walk
 * moves: a requested position is only stored, and takes effect at the next applyRequestedPosition.
 */
#include "tools/render/RenderChannel.h"

#include "audio/ChannelSetup.h"

#include <algorithm>

RenderChannel::RenderChannel(const render::ChannelSettings& channel, unaAbstractStream* channelStream)
    : ToneSynth(0, nullptr, this)
{
    m_position = std::clamp(channel.frequencyPosition, render::frequencyDialMin, render::frequencyDialMax);
    ChannelControls controls;
    controls.amplitudePosition = channel.amplitudePosition;
    controls.amplitudeMax = render::amplitudeDialMax;
    controls.frequencyPosition = m_position;
    controls.phaseDegrees = channel.phaseDegrees;
    controls.waveform = channel.waveform;
    controls.distort = channel.distort;
    controls.wobble = channel.wobble;
    controls.walk = channel.walk;
    setUpChannel(*this, channelStream, render::chunkBytes, controls);
}

void RenderChannel::requestPosition(int32_t q)
{
    // Only the latest request before the next apply survives.
    m_requested = q;
    m_hasRequest = true;
}

void RenderChannel::applyRequestedPosition()
{
    if (!m_hasRequest)
        return;
    // Cleared before the comparison, so a request is used up even when it clamps to the current
    // position.
    m_hasRequest = false;
    // The dial keeps its range and reports only a real change.
    const int32_t q = std::clamp(m_requested, render::frequencyDialMin, render::frequencyDialMax);
    if (q == m_position)
        return;
    m_position = q;
    setFrequencyFromDial(q);
}
