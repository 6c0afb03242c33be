#pragma once
// RenderSession: the channels and the mixer of one render, stepped a chunk at a time.
//
// One mixer (not paced by a timer: the session calls mix itself) with one input stream per
// channel, in the order given. Each renderChunk first hands every channel the dial position its
// random walk asked for during the previous chunk, then lets every channel synthesize one chunk
// into its stream, in order, and then mixes once; the mix goes to the sink. Every stream is
// empty when its channel writes, so no chunk is ever dropped by the channels' back-pressure.
//
// renderChunks does the same for several chunks at once, faster: chunk by chunk it hands out the
// dial positions and lets every channel run the first step of its synthesis (advanceChunk) into
// the session's batch arrays; then the sine samples of the whole batch are computed on two
// threads (SineWorker); then chunk by chunk every channel's samples go into its stream and the
// mixer mixes. The channels' state moves exactly as under renderChunk, and nothing the mixer does
// reaches back into the synthesis, so the sink receives the same bytes.
//
// All calls, the sink included, run on the caller's thread; renderChunks lends part of its work
// to the worker thread and returns when that is done.

#include "audio/unaWaveMixerDevice.h"
#include "core/unaObject.h"
#include "tools/render/RenderChannel.h"
#include "tools/render/RenderOptions.h"
#include "tools/render/SineWorker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class RenderSession {
public:
    /// Receives every mixed chunk (chunkBytes bytes of 16-bit mono); the bytes are valid only
    /// during the call.
    using ChunkSink = std::function<void(const void* data, uint32_t sizeBytes)>;

    RenderSession(const std::vector<render::ChannelSettings>& channels, ChunkSink sink);
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    /// True when the mixer has its format and every channel its stream.
    bool isReady() const { return m_ready; }
    /// Synthesizes and mixes one chunk through every channel's feedSine; the sink receives it.
    void renderChunk();
    /// Most chunks one renderChunks call takes: fewer the more channels there are, so that the
    /// batch arrays stay within a few megabytes.
    uint32_t batchChunks() const { return m_batchChunks; }
    /// Synthesizes and mixes count chunks (at most batchChunks(); more are cut to it), the same
    /// bytes as count calls of renderChunk; the sink receives them one by one.
    void renderChunks(uint32_t count);

    size_t channelCount() const { return m_channels.size(); }
    RenderChannel& channel(size_t index) { return *m_channels[index]; }

private:
    unaPtr<unaWaveMixerDevice> m_mixer;
    std::vector<std::unique_ptr<RenderChannel>> m_channels; // their streams belong to the mixer
    bool m_ready = false;

    // The batch arrays of renderChunks: chunk k of channel c starts at (c * m_batchChunks + k)
    // times the chunk's samples in each.
    uint32_t m_batchChunks = 1;
    std::vector<int16_t> m_samples;
    std::vector<double> m_angles;
    std::vector<int32_t> m_amplitudes;
    std::vector<uint8_t> m_hasSines;              // per channel: a sine sample in this batch
    std::vector<SineWorker::Stretch> m_stretches; // the batch arrays of those channels
    SineWorker m_sines;
};
