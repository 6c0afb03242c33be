#pragma once
// The set-up of a new tone channel, in one place: the channel window runs it when it is created
// and the renderer for every channel it renders, so both play a channel from the same first
// sample.
//
// The order: the oscillator is cleared (phase accumulator 0, sine, volume 0, both wobble
// counters 0), the channel takes its mixer stream and chunk size, then the amplitude, frequency
// and phase rules run with the controls' values, and last the waveform and the three switches
// in the order of the window's controls. A new window's waveform is the sine and its switches
// are off, and a control left at that value is not touched, as nobody clicked it. The volume
// starts at 0, so every channel fades in from silence towards its amplitude.

#include <cstdint>

class ToneSynth;
class unaAbstractStream;

/// The values of a new channel's controls.
struct ChannelControls {
    int32_t amplitudePosition = 1; ///< amplitude dial position
    int32_t amplitudeMax = 60;     ///< amplitude dial maximum
    int32_t frequencyPosition = 3; ///< frequency dial position (12.25 Hz per position)
    int32_t phaseDegrees = 0;      ///< phase edit, whole degrees
    int32_t waveform = 1;          ///< ToneSynth::pulseSine .. pulseNoise (the radio buttons' tags)
    bool distort = false;          ///< "Verzerrer"
    bool wobble = false;           ///< "Wobbeln"
    bool walk = false;             ///< "Automatische Änderung"
};

/// Sets channel up as described above, writing into stream (owned by the mixer; may be null)
/// in chunks of chunkSizeBytes. Call before the channel is fed (before it is listed), on the
/// thread that owns it.
void setUpChannel(ToneSynth& channel, unaAbstractStream* stream, uint32_t chunkSizeBytes,
                  const ChannelControls& controls);
