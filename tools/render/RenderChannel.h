#pragma once
// RenderChannel: one tone channel of the renderer, set up as a new channel window sets up its
// synthesis, with a frequency dial of its own for the random walk.
//
// The window creates its synthesis at the controls' initial values, clears the oscillator,
// takes its mixer stream and chunk size and then applies, in this order, the amplitude, the
// frequency and the phase; the renderer applies the channel's settings at those three steps,
// and afterwards, in the order of the window's switches, the waveform, distortion, wobble and
// random walk, as a user would set them before the first chunk plays. The channel therefore
// fades in from volume 0 exactly like a new window.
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
