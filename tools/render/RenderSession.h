#pragma once
// RenderSession: the channels and the mixer of one render, stepped a chunk at a time.
//
// One mixer (not paced by a timer: the session calls mix itself) with one input stream per
// channel, in the order given. Each renderChunk first hands every channel the dial position its
// random walk asked for during the previous chunk, then lets every channel synthesize one chunk
// into its stream, in order, and then mixes once; the mix goes to the sink. Every stream is
// empty when its channel writes, so no chunk is ever dropped by the channels' back-pressure.
//
// Single-threaded: all calls, the sink included, run on the caller's thread.

#include "audio/unaWaveMixerDevice.h"
#include "core/unaObject.h"
#include "tools/render/RenderChannel.h"
#include "tools/render/RenderOptions.h"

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
    /// Synthesizes and mixes one chunk; the sink receives it.
    void renderChunk();

    size_t channelCount() const { return m_channels.size(); }
    RenderChannel& channel(size_t index) { return *m_channels[index]; }

private:
    unaPtr<unaWaveMixerDevice> m_mixer;
    std::vector<std::unique_ptr<RenderChannel>> m_channels; // their streams belong to the mixer
    bool m_ready = false;
};
