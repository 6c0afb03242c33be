#pragma once
// RenderChannel: one tone channel of the renderer, set up by setUpChannel as a new channel
// window is, with the channel's settings as the controls' values, and with a frequency dial of
// its own for the random walk. The channel therefore fades in from volume 0 exactly like a new
// window.
//
// The random walk asks for a new dial position during a chunk. The window hands it to its UI
// thread, which sets the dial before the next chunk is synthesized; here the renderer calls
// applyRequestedPosition between chunks, which does the same on the calling thread: only a
// position that differs from the dial's runs the frequency rule. Single-threaded: everything,
// feedSine included, runs on the renderer's thread.

#include "audio/ToneSynth.h"
#include "tools/render/RenderOptions.h"

#include <cstdint>

class unaAbstractStream;

class RenderChannel : public ToneSynth, private FrequencyDialLink {
public:
    /// A channel writing its chunks into stream (owned by the mixer; may be null), with the
    /// settings of channel applied as described above.
    RenderChannel(const render::ChannelSettings& channel, unaAbstractStream* stream);

    /// Sets the frequency dial to the position the random walk asked for during the last
    /// chunk, if any; a change applies the frequency rule. Call before every chunk.
    void applyRequestedPosition();
    /// The frequency dial's position.
    int32_t dialPosition() const { return m_position; }

private:
    int32_t minPosition() const override { return render::frequencyDialMin; }
    int32_t maxPosition() const override { return render::frequencyDialMax; }
    int32_t position() const override { return m_position; }
    void requestPosition(int32_t q) override;

    int32_t m_position = render::frequencyDialMin;
    int32_t m_requested = 0;
    bool m_hasRequest = false;
};
