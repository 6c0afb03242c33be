#pragma once
// The wave-out service: a queue of PCM buffers per open output device, pause and restart, reset,
// and one completion notification per played buffer on a thread of its own. Two back-ends serve
// it: PortAudio (the sound cards) and a silent device paced by the monotonic clock, which is
// always there, so the program and its tests run on machines without sound.
//
// Devices. Ids 0 .. n-2 are PortAudio's output devices, each named after its host API and its
// own name ("ALSA: pulse", "JACK: system"), id n-1 (waveOutGetNumDevs() - 1) is the
// silent device "Stumm (keine Tonausgabe)". WAVE_MAPPER stands for the system's default output:
// PortAudio's default output device, or the silent device when there is none. The list is made
// once per process, on first use, and does not change afterwards.
//
// Environment: VELMORA_AUDIO=silent (read once, when the list is made) leaves PortAudio alone
// altogether: the list then holds only the silent device (id 0) and the mapper is that device,
// so tests and GUI tests never touch real sound.
//
// Threads. Every function may be called from any thread; those taking a handle must not race
// with waveOutClose of that handle. The callback runs on the open's notification thread, one
// per open device: WOM_OPEN first, then one WOM_DONE per written buffer in the order they were
// written (dwParam1 = the WAVEHDR*), WOM_CLOSE last, from inside waveOutClose. From the callback
// one may write, pause, restart and reset (a reset there does not wait, see waveOutReset), but
// not close (MMSYSERR_HANDLEBUSY). The callback should return quickly: it holds up every later
// notification of its device.
//
// Buffers. Headers and their data belong to the caller. From waveOutWrite until its WOM_DONE
// has been delivered, the service reads lpData and dwBufferLength and changes dwFlags; the
// caller changes none of the header then and keeps it alive. dwFlags is changed on the
// notification thread: read it on another thread with loadWaveHeaderFlags. Buffer lengths are
// whole frames (nBlockAlign); the service plays the buffers as one stream of frames.
//
// Results: MMSYSERR_NOERROR (0) or the codes named per function; 1 for anything else.

#include "platform/MMSystem.h"

#include <cstdint>
#include <string>

namespace platform {

class WaveOutStream;

/// An open output; null is never a valid handle.
using HWAVEOUT = WaveOutStream*;

/// The completion callback: hwo is the handle, uMsg WOM_OPEN, WOM_DONE or WOM_CLOSE, dwInstance
/// the value given to waveOutOpen, dwParam1 the finished WAVEHDR* for WOM_DONE (0 otherwise),
/// dwParam2 always 0. Runs on the open's notification thread.
using WaveOutCallback = void (*)(void* hwo, uint32_t uMsg, uintptr_t dwInstance, uintptr_t dwParam1,
                                 uintptr_t dwParam2);

/// Reads a header's dwFlags while the notification thread may be changing them (acquire).
uint32_t loadWaveHeaderFlags(const WAVEHDR& header);
/// Sets a header's dwFlags so that loadWaveHeaderFlags on another thread sees the new value.
void storeWaveHeaderFlags(WAVEHDR& header, uint32_t flags);

/// Number of output devices, the silent device included (so at least 1).
uint32_t waveOutGetNumDevs();

/// Id of the silent device: waveOutGetNumDevs() - 1.
uint32_t waveOutGetSilentDeviceId();

/// The device WAVE_MAPPER stands for.
uint32_t waveOutGetMapperTarget();

/// Fills caps for deviceId (or WAVE_MAPPER): szPname (at most 31 characters, 0-terminated),
/// wChannels, vDriverVersion; the other fields are 0. MMSYSERR_BADDEVICEID for an unknown id,
/// MMSYSERR_INVALPARAM for a null caps.
MMRESULT waveOutGetDevCaps(uint32_t deviceId, WAVEOUTCAPS* caps);

/// Our English text for a result code, without the code itself (e.g. for 32 "the output device
/// cannot play this wave format"). MMSYSERR_BADERRNUM (text emptied) for a code it does not know.
MMRESULT waveOutGetErrorText(MMRESULT code, std::string& text);

/// Opens deviceId (or WAVE_MAPPER) for format, a PCM record (tag 1, 3 or extensible PCM/float;
/// 8, 16, 24, 32-bit integer or 32-bit float). flags: CALLBACK_FUNCTION (callback required; its
/// dwInstance is instance) or 0 (no notifications), optionally WAVE_FORMAT_QUERY, WAVE_MAPPED,
/// WAVE_FORMAT_DIRECT (the last two change nothing here). With WAVE_FORMAT_QUERY only the id and
/// the format are checked; nothing is opened and handle may be null. The device starts playing
/// at once (not paused). On success *handle is the new handle, else null.
/// Errors: MMSYSERR_BADDEVICEID (2), MMSYSERR_ALLOCATED (4, the device is busy),
/// MMSYSERR_NODRIVER (6), MMSYSERR_NOMEM (7), MMSYSERR_INVALFLAG (10, unknown flags or callback
/// kinds), MMSYSERR_INVALPARAM (11: null format, null handle, CALLBACK_FUNCTION without function),
/// WAVERR_BADFORMAT (32: not PCM, inconsistent, or a format the device cannot take).
MMRESULT waveOutOpen(HWAVEOUT* handle, uint32_t deviceId, const WAVEFORMATEX* format, WaveOutCallback callback,
                     uintptr_t instance, uint32_t flags);

/// Closes the device: stops it and its notification thread. WAVERR_STILLPLAYING while buffers are
/// still queued, not yet played or returned (reset first). Buffers already finished get their
/// WOM_DONE before WOM_CLOSE, and both before close returns. MMSYSERR_HANDLEBUSY from inside the
/// callback; MMSYSERR_INVALHANDLE for null. After success the handle is gone.
MMRESULT waveOutClose(HWAVEOUT handle);

/// Sets WHDR_PREPARED and clears WHDR_DONE. WAVERR_STILLPLAYING when the header is queued;
/// MMSYSERR_INVALPARAM for a null header or null lpData with a length.
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header);

/// Clears WHDR_PREPARED. WAVERR_STILLPLAYING when the header is queued.
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header);

/// Queues a prepared header: clears WHDR_DONE, sets WHDR_INQUEUE. After MMSYSERR_NOERROR
/// exactly one WOM_DONE follows for it (also when it is returned by a reset), after which
/// WHDR_INQUEUE is clear and WHDR_DONE set. WAVERR_UNPREPARED for an unprepared header,
/// WAVERR_STILLPLAYING for one already queued, MMSYSERR_NOMEM beyond 1024 outstanding headers,
/// MMSYSERR_INVALPARAM for a length that is not a whole number of frames, MMSYSERR_NODRIVER once
/// the sound system under the output has stopped answering (the output can only be closed then).
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header);

/// Stops playing; queued buffers stay queued and the position stands still. Pausing a paused
/// device does nothing.
MMRESULT waveOutPause(HWAVEOUT handle);

/// Plays on after a pause (nothing happens when not paused).
MMRESULT waveOutRestart(HWAVEOUT handle);

/// Returns every queued buffer as done, in queue order, and sets the position to 0; a paused
/// device stays paused. Returns when all their WOM_DONE notifications have been delivered (from
/// inside the callback it cannot wait: they follow when the callback returns).
MMRESULT waveOutReset(HWAVEOUT handle);

/// Frames played since open or the last reset (for PortAudio: handed to the sound system).
MMRESULT waveOutGetPosition(HWAVEOUT handle, uint64_t* samples);

/// Times since open that the sound system under the output ran dry and played silence of its
/// own, because our frames reached it too late (for PortAudio: callbacks flagged with an output
/// underflow); always 0 for the silent device. Our own addition: the listener hears each as a
/// hole, and no other call tells it from a hole in the frames we wrote.
MMRESULT waveOutGetUnderruns(HWAVEOUT handle, uint64_t* count);

} // namespace platform
