#include "tools/render/RenderSession.h"

#include <algorithm>

namespace {

constexpr uint32_t chunkSamples = render::chunkBytes / 2;
// A batch of two seconds per channel, as long as the channels' batches together stay within
// four seconds (about 2.5 MB of batch arrays); at least one chunk. Every batch wakes the
// worker, which costs far more here than the copy of a chunk, so the batches are long.
constexpr uint32_t maxBatchChunks = 100;
constexpr uint32_t batchChunksOfAllChannels = 200;

} // namespace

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
    const size_t channelCount = std::max<size_t>(m_channels.size(), 1);
    m_batchChunks = uint32_t(std::clamp<size_t>(batchChunksOfAllChannels / channelCount, 1, maxBatchChunks));
    const size_t batchSamples = channelCount * m_batchChunks * chunkSamples;
    m_samples.resize(batchSamples);
    m_angles.resize(batchSamples);
    m_amplitudes.resize(batchSamples);
    m_stretches.reserve(m_channels.size());
    m_hasSines.resize(m_channels.size());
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

void RenderSession::renderChunks(uint32_t count)
{
    if (count == 0)
        return;
    count = std::min(count, m_batchChunks);
    const size_t channelCount = m_channels.size();
    std::fill(m_hasSines.begin(), m_hasSines.end(), 0);
    for (uint32_t k = 0; k < count; ++k) {
        for (auto& channel : m_channels)
            channel->applyRequestedPosition();
        for (size_t c = 0; c < channelCount; ++c) {
            const size_t at = (c * m_batchChunks + k) * chunkSamples;
            if (m_channels[c]->advanceChunk(&m_samples[at], &m_angles[at], &m_amplitudes[at]))
                m_hasSines[c] = 1;
        }
    }
    // Only channels with a sine sample in the batch need the second step; their chunks without
    // one are marked as such throughout.
    m_stretches.clear();
    for (size_t c = 0; c < channelCount; ++c) {
        const size_t at = c * m_batchChunks * chunkSamples;
        if (m_hasSines[c])
            m_stretches.push_back({&m_angles[at], &m_amplitudes[at], &m_samples[at]});
    }
    m_sines.run(m_stretches.data(), m_stretches.size(), count * chunkSamples);
    for (uint32_t k = 0; k < count; ++k) {
        for (size_t c = 0; c < channelCount; ++c)
            m_channels[c]->offerChunk(&m_samples[(c * m_batchChunks + k) * chunkSamples]);
        m_mixer->mix();
    }
}
