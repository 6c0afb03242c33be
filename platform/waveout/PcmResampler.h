#pragma once
// Sample-rate conversion for an output that refuses the program's rate (JACK runs at 48000 Hz and
// takes nothing else): the program keeps its 44100 Hz everywhere above the wave-out service, and
// the back-end converts on the way out with libsoxr at its high quality (20-bit precision, a
// pass band to 91 % of the lower Nyquist frequency).
//
// How it works: pull asks libsoxr for output frames; libsoxr asks back for input through the
// source function, which copies frames into a buffer of ours (so the caller's buffers may be given
// back at once) or fills it with silence when nothing is queued. open makes every buffer and runs
// the converter once, so that pull allocates nothing afterwards.
//
// Threads: open, clear and destruction on a control thread, while pull cannot run (the caller
// keeps them apart); pull on the audio thread.

#include "platform/waveout/WaveOutFormat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace platform {

class PcmResampler {
public:
    /// Fills up to maxFrames whole frames at frames and returns how many; 0 when it has none.
    using Source = size_t (*)(void* state, uint8_t* frames, size_t maxFrames);

    /// Most frames one source call is asked for: small pieces keep libsoxr's buffers small.
    static constexpr size_t MaxSourceFrames = 256;
    /// Output frames open converts (from silence) to bring libsoxr's buffers to their size.
    static constexpr size_t PrimeFrames = 16384;
    /// Silence given to the converter at a time while nothing is queued.
    static constexpr size_t SilenceFrames = 64;

    PcmResampler() = default;
    ~PcmResampler();
    PcmResampler(const PcmResampler&) = delete;
    PcmResampler& operator=(const PcmResampler&) = delete;

    /// True for the sample types libsoxr converts here: 16 and 32-bit integer, 32-bit float.
    static bool supports(WaveSampleType type);

    /// Sets up conversion of layout's frames from layout.rateHz to outRateHz. False when libsoxr
    /// refuses or memory is short.
    bool open(const WaveOutLayout& layout, uint32_t outRateHz, Source source, void* state);
    bool isOpen() const { return soxr_ != nullptr; }

    /// Writes exactly frames output frames to out, pulling input from the source as needed.
    void pull(uint8_t* out, size_t frames);

    /// Forgets the signal in the converter (after a reset), ready for a new one.
    void clear();

    /// Input frames the converter holds back: its delay, in input frames.
    double delayInputFrames() const;

private:
    static size_t supply(void* self, const void** data, size_t requested);
    void prime();

    soxr* soxr_ = nullptr;
    Source source_ = nullptr;
    void* state_ = nullptr;
    uint32_t bytesPerFrame_ = 0;
    uint8_t silenceByte_ = 0;
    double ratio_ = 1.0; // output rate / input rate
    bool priming_ = false;
    std::vector<uint8_t> input_;
};

} // namespace platform
