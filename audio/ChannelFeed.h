#pragma once
// The channels' part of a chunk-done notification: how many chunks a channel synthesizes for one
// played chunk. The main window and the real-sound tool both feed through it.
//
// One, as a rule: every played chunk asks each channel for the next, and the mixer's next tick
// takes it. But the notifications and the ticks are two clocks. A sound server hands buffers back
// in steps of its own period (JACK's 21.3 ms at 48 kHz drifts past the 20 ms tick; PulseAudio
// returns two at once and then none for 40 ms), and a tick that comes before the late
// notification finds the channel's stream empty: the tone gets a 20 ms gap. So a channel whose
// stream is empty when a chunk has been played is given two chunks; its stream then keeps one in
// hand for the next late notification. The stream's own limits (ToneSynth::maxQueuedChunks) still
// bound how far a channel runs ahead.

class ToneSynth;

/// Feeds channel for one played chunk: one chunk, or two when its stream held none. Called on the
/// output notification thread, like ToneSynth::feedSine; sender is passed on to it.
void feedChannel(ToneSynth& channel, const void* sender);
