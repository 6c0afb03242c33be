#pragma once
// unaWaveOutDevice: plays PCM chunks on an output of the wave-out service.
//
// How it works: write copies each chunk into the next slot of a ring of 199 buffer headers and
// queues it to the service at once. The service plays the headers in order and reports each
// finished one on its notification thread; the completion path there counts it back and calls
// onAfterChunkDone with the bytes just played. On top of that plain queue the device keeps
// - back-pressure: never more than overNum + 2 buffers in the device; a chunk beyond that is
//   dropped and counted in inOverloadTotal;
// - a smooth start: the output is paused at open and restarted once three buffers are queued;
// - near-underrun handling: when a chunk was queued and fewer than two buffers are in the
//   device, the output pauses again (smoothStartup) and the same chunk is queued a second time
//   (jitterRepeat), so the listener hears one chunk twice instead of a gap.
//
// Threads: the owner creates, sets the format and callbacks, opens, closes and destroys;
// producers (the mixer's timer thread) call write; the service's notification thread runs the
// completion path and onAfterChunkDone; the device's own loop thread only waits. write takes the
// device lock shared for at most 20 ms, the completion path for at most 6 ms, open and close
// take it exclusively: while close runs, writes are refused and completions are counted but not
// reported.

#include "audio/unaWaveDevice.h"
#include "platform/MMSystem.h"
#include "platform/waveout/WaveOut.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class unaMemoryStream;

/// Switched off here besides the base's hooks: the low-latency driver back end, whose buffer
/// (f_asioBuf) is made and freed with the device but never filled.
class unaWaveOutDevice : public unaWaveDevice {
public:
    /// Slots of the header ring: entries 0 .. 198 of the header table (entry 199 stays empty).
    static constexpr uint32_t headerRingSlots = 199;
    /// How long a write waits for the device lock (shared).
    static constexpr int32_t writeLockTimeoutMs = 20;
    /// How long a completion waits for the device lock (shared) before its notification is lost.
    static constexpr int32_t doneLockTimeoutMs = 6;
    /// A write that finds this many writes inside the queuing path (itself included) is dropped.
    static constexpr int32_t maxReentrance = 5;

    /// An output device for the wave-out device deviceID (WAVE_MAPPER: the system's default).
    /// It has an input stream (used only with overNum 0) and no output stream; both overload
    /// depths are overNum: at most overNum + 2 buffers are queued in the device, a chunk beyond
    /// that is dropped and counted. smoothStartup and jitterRepeat are on.
    explicit unaWaveOutDevice(uint32_t deviceID = WAVE_MAPPER, bool mapped = false, bool direct = false,
                              uint32_t overNum = 5);
    ~unaWaveOutDevice() override;

    // --- the service's device list (no instance needed; any thread) -----------------------------

    /// Number of output devices of the wave-out service.
    static uint32_t getDeviceCount();
    /// Capabilities of deviceID (or WAVE_MAPPER); false when the service refuses.
    static bool getCaps(uint32_t deviceID, WAVEOUTCAPS& caps);
    /// "32 (the output device cannot play this wave format)": the code, then the service's text
    /// in brackets; mmErrorText of the code when the service has no text for it.
    static std::string getErrorText(MMRESULT errorCode);

    // --- properties -----------------------------------------------------------------------------

    /// Called on the writer's thread right after a chunk was queued, with the header's copy.
    const unaWaveDataEvent& onAfterChunkFeed() const { return f_onACF; }
    void setOnAfterChunkFeed(unaWaveDataEvent handler) { f_onACF = std::move(handler); }
    /// Called on the service's notification thread when a buffer has been played, with its
    /// bytes (valid during the call only: the ring slot is reused later). The device lock is held
    /// shared meanwhile: the handler must not open or close this device, and should return
    /// within one chunk period. Set it before open.
    const unaWaveDataEvent& onAfterChunkDone() const { return f_onACD; }
    void setOnAfterChunkDone(unaWaveDataEvent handler) { f_onACD = std::move(handler); }
    /// Pause at open and on near-underrun until enough buffers are queued.
    bool smoothStartup() const { return f_smoothStartup.load(std::memory_order_relaxed); }
    void setSmoothStartup(bool value) { f_smoothStartup.store(value, std::memory_order_relaxed); }
    /// Queue a chunk a second time on near-underrun.
    bool jitterRepeat() const { return f_jitterRepeat.load(std::memory_order_relaxed); }
    void setJitterRepeat(bool value) { f_jitterRepeat.store(value, std::memory_order_relaxed); }
    /// Underrun statistics; not advanced by any path.
    int64_t outOfData() const { return f_outOfData.load(std::memory_order_relaxed); }
    /// Diagnostics since creation: chunks write dropped while open for any reason (those counted
    /// in inOverloadTotal and the uncounted ones), and chunks queued a second time on a
    /// near-underrun.
    int64_t droppedChunks() const { return f_droppedChunks.load(std::memory_order_relaxed); }
    int64_t repeatedChunks() const { return f_repeatedChunks.load(std::memory_order_relaxed); }
    /// Times since open that the sound system under the output ran dry and played silence of its
    /// own (our chunks reached it too late); 0 while closed, and where the service cannot tell.
    int64_t soundSystemUnderruns();
    /// The open output of the wave-out service, null while closed.
    platform::HWAVEOUT waveOutHandle() const { return f_hwo.load(std::memory_order_acquire); }
    /// Read as 0; setting them has no effect.
    uint32_t volume() const { return 0; }
    void setVolume(uint32_t /*value*/) {}
    uint32_t pitch() const { return 0; }
    void setPitch(uint32_t /*value*/) {}
    uint32_t playbackRate() const { return 0; }
    void setPlaybackRate(uint32_t /*value*/) {}

protected:
    void beforeExecute() override;
    void afterExecute() override;
    /// Opens the output: the format as the extensible record first, then as a plain record.
    MMRESULT doOpen(uint32_t flags) override;
    MMRESULT doClose(int32_t timeout) override;
    std::string internalGetErrorText(MMRESULT errorCode) override;
    /// Frames played since open, 0 while closed or when the service cannot tell.
    int64_t internalGetPosition() override;
    MMRESULT prepareHeader(WAVEHDR* header) override;
    MMRESULT unprepareHeader(WAVEHDR* header) override;
    /// A header the service still holds is taken back (reset) before it is freed.
    bool freeHeader(WAVEHDR*& header) override;
    MMRESULT afterOpen() override;
    bool internalFlush(bool waitForComplete) override;
    /// Queues the chunk to the output; falls back to the input stream while closed or with
    /// overNum 0. Returns size when the chunk was taken, 0 when it was dropped.
    uint32_t internalWrite(const void* buf, uint32_t size) override;
    bool internalGetMasterIsSrc() override { return true; }
    MMRESULT queueHeader(WAVEHDR* header) override;
    /// With a header (a finished buffer): onAfterChunkDone, then the device event. Without one
    /// and with overNum 0: passes one chunk of the input stream to the output.
    bool deviceStep(WAVEHDR* header, bool signaled) override;

    /// The queuing path of write (the device is open, its lock not yet held by this call).
    uint32_t queueChunk(const void* buf, uint32_t size);

    WAVEOUTCAPS f_caps{};
    std::atomic<int64_t> f_outOfStream{0};
    std::atomic<int64_t> f_outOfData{0};
    std::atomic<int64_t> f_droppedChunks{0};
    std::atomic<int64_t> f_repeatedChunks{0};
    std::atomic<int32_t> f_dwReentranceCnt{0};
    std::atomic<bool> f_awaitingPrefill{false};
    std::atomic<bool> f_smoothStartup{true};
    std::atomic<bool> f_jitterRepeat{true};
    /// Picks the next ring slot; never reset. Unsigned, so that it runs past 2^31 (about 16
    /// months of play) and wraps at 2^32 without overflow.
    std::atomic<uint32_t> f_hdrIndex{0};
    /// The low-latency driver back end's buffer (switched off, see the class).
    unaMemoryStream* f_asioBuf = nullptr;
    unaWaveDataEvent f_onACF;
    unaWaveDataEvent f_onACD;
    /// f_handle is 32 bits and only marks the device open; the service's handle lives here.
    std::atomic<platform::HWAVEOUT> f_hwo{nullptr};

private:
    static void waveOutProc(void* hwo, uint32_t uMsg, uintptr_t dwInstance, uintptr_t dwParam1, uintptr_t dwParam2);
    void onBufferDone(WAVEHDR* header);
    /// Gives every ring slot its header, sized for a whole chunk; at open, under its lock.
    void makeHeaderRing();

    /// Chunk buffer of the overNum-0 path; used only on the device loop's thread.
    std::vector<uint8_t> f_stepChunk;
};
