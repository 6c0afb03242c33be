#include "tools/render/RenderSession.h"

RenderSession::RenderSession(const std::vector<render::ChannelSettings>& channels, ChunkSink sink)
    : m_mixer(unaCreate<unaWaveMixerDevice>(false, false, 10u))
{
    m_ready = m_mixer->setSampling(render::sampleRateHz, 16, 1) && m_mixer->chunkSize() == render::chunkBytes;
    // The mix goes only to the sink: no output stream collecting every chunk.
    m_mixer->assignStream(false, nullptr, false);
    m_mixer->setOnDataAvailable(
        [sink = std::move(sink)](unaMsAcmStreamDevice*, const void* data, uint32_t size) { sink(data, size); });
    for (const render::ChannelSettings& channel : channels) {
        unaAbstractStream* stream = m_mixer->addStream(nullptr);
        m_ready = m_ready && stream != nullptr;
        m_channels.push_back(std::make_unique<RenderChannel>(channel, stream));
    }
}

RenderSession::~RenderSession()
{
    // The channels only refer to their streams; the mixer frees them.
    m_channels.clear();
    m_mixer.reset();
}

void RenderSession::renderChunk()
{
    for (auto& channel : m_channels)
        channel->applyRequestedPosition();
    for (auto& channel : m_channels)
        channel->feedSine(this);
    m_mixer->mix();
}
