#pragma once
// The sound card output, through PortAudio in callback mode.
//
// How it works: PortAudio calls onAudio on its own real-time thread whenever it wants frames.
// The callback copies bytes from the oldest pending header, header after header, and fills the
// rest with silence (all of it while paused or when nothing is queued). A header whose last byte
// has been taken moves to the done ring and the notification thread is woken with sem_post. The
// callback allocates nothing, takes no lock and calls nothing of the engine. When the device
// refuses the format's rate (JACK takes only its own), the stream runs at the device's rate and
// the callback converts through a PcmResampler on the way.
//
// The callback and the control side meet at a gate (an atomic, see Link): the callback passes it
// only while no control operation is inside, and reset takes the rings over by closing the gate
// for the few microseconds it needs, never by stopping and restarting the PortAudio stream. So no
// control operation waits on the sound system, whatever state it is in.
//
// A stalled or dying sound server: a watchdog thread watches the callback's heartbeat. When it
// stops for DeadAfterMs, the watchdog stops the stream and starts it again, waiting as long as the
// server takes to answer (a server that stood still, or left the stream stuck, plays on from the
// queue). A start that PortAudio gives up after its second (the server answered too slowly) leaves
// that stream as it is, since PortAudio can no longer stop it, and a new stream on the same
// device takes its place, at most MaxTimedOutStarts times in a row. When the server refuses the
// start, when no heartbeat follows the start, or when PortAudio calls back far faster than real
// time (its ALSA thread spins on a device that no longer answers, printing an error line per
// call), the stream counts as dead: writes are refused with MMSYSERR_NODRIVER, the callback asks
// PortAudio to stop (paAbort), and the stream is aborted: stopped, never restarted. Every
// PortAudio call that can wait on the sound system runs with a time limit (PaCallTimeoutMs); a
// call that does not return in time is left behind on a thread of its own, with the callback's
// state, so that close returns.
//
// PortAudio is initialised once per process, on first use, with stderr pointed at /dev/null; from
// then on the sound libraries' messages are kept off stderr (SoundLibraryStderr.h).

#include "platform/waveout/PcmResampler.h"
#include "platform/waveout/WaveOutStream.h"

#include <portaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct PortAudioOutputInfo {
    int paIndex = -1;       // PortAudio's device index
    std::string name;       // UTF-8, as PortAudio reports it
    std::string hostApi;    // short name of its host API: "ALSA", "JACK", "OSS", ...
    int maxChannels = 0;    // most output channels
    bool isDefault = false; // PortAudio's default output device
};

class PortAudioWaveOut final : public WaveOutStream {
public:
    /// The heartbeat may stop this long (a stalled server) before the stream is stopped and
    /// started again; it counts as dead when no heartbeat follows within as long again. Not
    /// shorter: a start does not wait for every server that stands still (JACK, PipeWire's ALSA
    /// plugin), and one that stands still for more than twice this long gives the stream up.
    static constexpr int DeadAfterMs = 3000;
    /// Longest wait for a PortAudio call that may block on the sound system.
    static constexpr int PaCallTimeoutMs = 3000;
    /// Shortest device latency asked for: a server's period plus margin (PipeWire's quantum is
    /// about 21 ms), so that a busy machine does not break the sound.
    static constexpr double MinLatencyS = 0.1;

    /// Initialises PortAudio (first call only) and lists the devices that can output sound.
    /// Empty when PortAudio cannot initialise or finds no output. Thread-safe.
    static const std::vector<PortAudioOutputInfo>& outputDevices();

    /// PortAudio's version number for the capability record (0 before initialisation).
    static uint32_t version();

    /// Whether the device plays layout (at its rate, or converted to the device's rate); an
    /// MMRESULT (0, WAVERR_BADFORMAT, ...).
    static MMRESULT checkFormat(int paIndex, const WaveOutLayout& layout);

    /// Opens a stream on the device (not yet started: WaveOutStream::start does that).
    /// On success stream holds the new object, owned by the caller.
    static MMRESULT create(int paIndex, const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance,
                           PortAudioWaveOut*& stream);

    ~PortAudioWaveOut() override;

    /// The rate the device plays at: the layout's, or the device's own when it refused that one.
    uint32_t deviceRateHz() const { return deviceRateHz_; }
    /// Latency PortAudio reports for the open stream, in seconds.
    double outputLatencyS() const { return latencyS_; }
    /// The stream stopped answering and was given up (see DeadAfterMs).
    bool isDead() const { return dead_.load(std::memory_order_acquire); }
    /// When the first frame that is not silence reaches the listener, as PortAudio estimates it
    /// (the callback's time to the DAC), on the steady clock in nanoseconds; 0 until then.
    int64_t firstSoundAtNs() const { return firstSoundAtNs_.load(std::memory_order_acquire); }

private:
    struct Link;

    PortAudioWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance);

    MMRESULT startConsumer() override;
    void stopConsumer() override;
    MMRESULT checkWritable() override;
    void returnAllPending() override;
    uint64_t playedBytes() override;
    uint64_t soundSystemUnderruns() override;

    /// Opens a stream on device paIndex that plays through onAudio from link (no start).
    static PaError openStream(PaStream** stream, int paIndex, const WaveOutLayout& layout, uint32_t rateHz, Link* link);
    static int onAudio(const void* input, void* output, unsigned long frameCount,
                       const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData);
    void fillOutput(uint8_t* out, size_t bytes);
    /// Copies up to maxBytes of queued bytes to out (nothing while paused); the bytes copied.
    size_t takeQueued(uint8_t* out, size_t maxBytes);
    static size_t resamplerSource(void* self, uint8_t* frames, size_t maxFrames);
    /// Records firstSoundAtNs when bytes (at this offset in the callback's output) hold sound.
    void noteFirstSound(const uint8_t* bytes, size_t n, size_t at);

    void runWatchdog();
    void stopWatchdog();
    struct StreamCall;
    /// Stops and starts the stream, or opens a new one in place of one whose start timed out
    /// (watchdog thread), in streamCall_, which tells when it is done.
    void revive();
    /// Runs call on the stream like every PortAudio call, recorded in streamCall_ so that a call
    /// left running in a sound system that does not answer is never overlapped by the next call
    /// on the same stream. True when it finished in time.
    bool runStreamCall(std::function<PaError(PaStream*, StreamCall&)> call);
    /// Takes what the finished streamCall_ left (a new stream, whether its start timed out) and
    /// returns its result.
    PaError adoptStreamCall();

    PaStream* stream_ = nullptr;
    int paIndex_ = -1;
    /// PortAudio's start timed out: its thread did not get the device going within a second, as a
    /// server slow under load makes it. PortAudio has then already joined the stream's thread, and
    /// a stop or a close would join it once more (a crash): such a stream is never called again,
    /// and a restart opens a new one in its place. The watchdog's, and close's once it has ended.
    bool startTimedOut_ = false;
    int timedOutStarts_ = 0; // in a row
    Link* link_ = nullptr;   // shared with PortAudio's thread; left behind when a close is abandoned
    uint32_t deviceRateHz_ = 0;
    double latencyS_ = 0;
    PcmResampler resampler_;          // open only when the device runs at another rate
    uint32_t offset_ = 0;             // bytes of the oldest pending header already out; consumer's
    std::atomic<uint64_t> played_{0}; // bytes handed to PortAudio since open or reset
    std::atomic<bool> dead_{false};
    struct StreamCall {
        std::atomic<bool> done{false};
        std::atomic<bool> givenUp{false}; // set by close: a late answer must not start the stream
        std::atomic<PaError> error{paNoError};
        std::atomic<PaStream*> fresh{nullptr}; // opened in place of a stream whose start timed out
        std::atomic<bool> timedOut{false};     // the stream in use now had its start time out
    };
    /// Starts that time out in a row before the stream counts as dead: each leaves a stream behind.
    static constexpr int MaxTimedOutStarts = 5;
    /// The last call on the stream that may still run: start's until the watchdog begins, then
    /// the watchdog's (a restart, or the stop of a stream given up), and close's once the
    /// watchdog has ended.
    std::shared_ptr<StreamCall> streamCall_;
    std::atomic<int64_t> firstSoundAtNs_{0};
    int64_t callbackDacAtNs_ = 0; // the current callback's first frame at the DAC; consumer's

    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false; // under watchdogMutex_
    std::thread watchdog_;
};

} // namespace platform
