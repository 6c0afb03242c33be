#pragma once
// The silent output: plays nothing, but returns every buffer when the time its bytes would take
// at the format's rate has passed, so everything above it runs at the real pace on machines
// without sound.
//
// How it works: a pacing thread per open stream takes the oldest pending header and finishes it
// at an absolute deadline on the monotonic clock. Buffers that follow one another without a gap
// form one segment; the deadline of each is the segment's start plus the bytes of the segment up
// to its end at the format's byte rate, so rounding never accumulates into drift. When the queue
// runs dry the segment ends and the next write (or the restart after it) starts a new one at
// that moment. A pause freezes the clock of
// the segment; restart shifts it by the time spent paused.

#include "platform/waveout/WaveOutStream.h"

#include <chrono>

namespace platform {

class SilentWaveOut final : public WaveOutStream {
public:
    /// Largest channel count and the rate range the silent device takes.
    static constexpr uint16_t MaxChannels = 8;
    static constexpr uint32_t MinRateHz = 1000;
    static constexpr uint32_t MaxRateHz = 384000;

    /// MMSYSERR_NOERROR when the silent device plays layout, else WAVERR_BADFORMAT.
    static MMRESULT checkLayout(const WaveOutLayout& layout);

    SilentWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance);
    ~SilentWaveOut() override;

private:
    using Clock = std::chrono::steady_clock;

    MMRESULT startConsumer() override;
    void stopConsumer() override;
    void onQueued() override;
    void onPauseChanged(bool paused) override;
    void returnAllPending() override;
    uint64_t playedBytes() override;

    void runPacer();
    void startSegment(Clock::time_point at);
    Clock::duration durationOf(uint64_t bytes) const;
    uint64_t bytesIn(Clock::duration duration) const;

    // Everything below is guarded by mutex_ (the pacing thread is not real-time).
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool paused_ = false;
    Clock::time_point pausedAt_{};
    bool inSegment_ = false;
    Clock::time_point segmentStart_{};
    uint64_t segmentBytes_ = 0;       // bytes of the segment's finished buffers
    bool hasCurrent_ = false;         // a buffer is playing (its deadline is set)
    uint64_t currentBytes_ = 0;       // length of the buffer now playing
    Clock::time_point deadline_{};    // when the buffer now playing is finished
    uint64_t bytesBeforeSegment_ = 0; // bytes played in earlier segments since open or reset
    std::thread pacer_;
};

} // namespace platform
