#pragma once
// The sound card output, through PortAudio in callback mode.
//
// How it works: PortAudio calls onAudio on its own real-time thread whenever it wants frames.
// The callback copies bytes from the oldest pending header, header after header, and fills the
// rest with silence (all of it while paused or when nothing is queued). A header whose last byte
// has been copied moves to the done ring and the notification thread is woken with sem_post.
// The callback allocates nothing, takes no lock and calls nothing of the engine.
//
// reset stops the PortAudio stream (Pa_AbortStream returns once the callback thread has ended),
// returns every pending header from the control thread and starts the stream again; so a reset
// works even when the device has stalled and the callback no longer runs.
//
// PortAudio is initialised once per process, on first use, with stderr pointed at /dev/null:
// the audio libraries print pages of probing errors when there is no sound card. ALSA's own
// error printing is switched off for good.

#include "platform/waveout/WaveOutStream.h"

#include <portaudio.h>

#include <string>
#include <vector>

namespace platform {

struct PortAudioOutputInfo {
    int paIndex = -1;       // PortAudio's device index
    std::string name;       // UTF-8, as PortAudio reports it
    int maxChannels = 0;    // most output channels
    bool isDefault = false; // PortAudio's default output device
};

class PortAudioWaveOut final : public WaveOutStream {
public:
    /// Initialises PortAudio (first call only) and lists the devices that can output sound.
    /// Empty when PortAudio cannot initialise or finds no output. Thread-safe.
    static const std::vector<PortAudioOutputInfo>& outputDevices();

    /// PortAudio's version number for the capability record (0 before initialisation).
    static uint32_t version();

    /// Asks PortAudio whether the device plays layout; an MMRESULT (0, WAVERR_BADFORMAT, ...).
    static MMRESULT checkFormat(int paIndex, const WaveOutLayout& layout);

    /// Opens a stream on the device (not yet started: WaveOutStream::start does that).
    /// On success stream holds the new object, owned by the caller.
    static MMRESULT create(int paIndex, const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance,
                           PortAudioWaveOut*& stream);

    ~PortAudioWaveOut() override;

private:
    PortAudioWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance);

    MMRESULT startConsumer() override;
    void stopConsumer() override;
    void returnAllPending() override;
    uint64_t playedBytes() override;

    static int onAudio(const void* input, void* output, unsigned long frameCount,
                       const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData);
    void fillOutput(uint8_t* out, size_t bytes);

    PaStream* stream_ = nullptr;
    uint32_t offset_ = 0;             // bytes of the oldest pending header already out; consumer's
    std::atomic<uint64_t> played_{0}; // bytes handed to PortAudio since open or reset
};

} // namespace platform
