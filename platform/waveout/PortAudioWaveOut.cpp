#include "platform/waveout/PortAudioWaveOut.h"

#include "platform/AudioThreadPriority.h"

#include "platform/waveout/SoundLibraryStderr.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr std::chrono::milliseconds WatchdogStep{100};
// A stream's callbacks are counted over windows of this length. Real devices call back at most a
// few hundred times a second and never ask for much more than real time, even while catching up.
constexpr std::chrono::milliseconds SpinWindow{1000};
constexpr double MaxCallbacksPerSecond = 4000.0;
constexpr double MaxRealTimeFactor = 4.0;

// PortAudio's functions other than the stream callback are not meant to be called from several
// threads at once; every call of ours holds this lock. The callback never takes it. Timed: a call
// left behind in a sound system that no longer answers keeps it for good, and whoever comes next
// must be able to give up.
std::timed_mutex& paMutex()
{
    static std::timed_mutex mutex;
    return mutex;
}

bool g_paReady = false; // written once inside outputDevices' initialisation

void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

/// Points fd 2 at /dev/null for its lifetime, then puts the old stderr back.
class StderrSilencer {
public:
    StderrSilencer()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && devNull >= 0)
            dup2(devNull, 2);
        if (devNull >= 0)
            ::close(devNull);
    }
    ~StderrSilencer()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            ::close(saved_);
        }
    }
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

private:
    int saved_ = -1;
};

// Calls left behind while holding the PortAudio lock. PortAudio cannot stop a stream whose ALSA
// thread no longer answers its cancellation (PipeWire's ALSA plugin after the server died): its
// close waits for that thread for good. Such a call touches only its own stream, so the calls
// after it go ahead without the lock rather than wait for it for ever.
std::atomic<int> g_stuckHolders{0};

/// Runs call with the PortAudio lock held, on a thread of its own, and waits for it at most
/// PaCallTimeoutMs. True when it finished. A call that takes longer is left running: it must own
/// or share everything it touches.
bool runPaCall(std::function<void()> call)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool holding = false;   // the call holds the PortAudio lock
        bool abandoned = false; // the caller gave up waiting
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, call = std::move(call)] {
            std::unique_lock pa(paMutex(), std::defer_lock);
            const auto wait = std::chrono::milliseconds(PortAudioWaveOut::PaCallTimeoutMs / 3);
            while (!pa.try_lock_for(wait)) {
                if (g_stuckHolders.load() > 0)
                    break; // the holder is stuck for good: go ahead without the lock
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned)
                    return;
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->holding = pa.owns_lock();
            }
            call();
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned && shared->holding)
                g_stuckHolders.fetch_sub(1);
            shared->done = true;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(shared->mutex);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(PortAudioWaveOut::PaCallTimeoutMs),
                            [&] { return shared->done; }))
        return true;
    shared->abandoned = true;
    if (shared->holding)
        g_stuckHolders.fetch_add(1);
    return false;
}

std::string hostApiName(PaHostApiIndex index)
{
    const PaHostApiInfo* api = Pa_GetHostApiInfo(index);
    if (!api)
        return "?";
    switch (api->type) {
    case paALSA:
        return "ALSA";
    case paJACK:
        return "JACK";
    case paOSS:
        return "OSS";
    default:
        return api->name ? api->name : "?";
    }
}

std::vector<PortAudioOutputInfo> initialiseAndList()
{
    auto list = std::make_shared<std::vector<PortAudioOutputInfo>>();
    const bool finished = runPaCall([list] {
        snd_lib_error_set_handler(quietAlsaError);
        StderrSilencer silencer;
        if (Pa_Initialize() != paNoError)
            return;
        g_paReady = true;
        const PaDeviceIndex defaultOut = Pa_GetDefaultOutputDevice();
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info || info->maxOutputChannels <= 0)
                continue;
            PortAudioOutputInfo entry;
            entry.paIndex = i;
            entry.name = info->name ? info->name : "";
            entry.hostApi = hostApiName(info->hostApi);
            entry.maxChannels = info->maxOutputChannels;
            entry.isDefault = i == defaultOut;
            list->push_back(std::move(entry));
        }
    });
    // A sound system that does not answer while it is probed leaves the program without it.
    if (!finished)
        return {};
    installSoundLibraryStderrFilter();
    return *list;
}

PaSampleFormat sampleFormatOf(WaveSampleType type)
{
    switch (type) {
    case WaveSampleType::UInt8:
        return paUInt8;
    case WaveSampleType::Int16:
        return paInt16;
    case WaveSampleType::Int24:
        return paInt24;
    case WaveSampleType::Int32:
        return paInt32;
    case WaveSampleType::Float32:
        return paFloat32;
    }
    return paInt16;
}

PaStreamParameters parametersFor(int paIndex, const WaveOutLayout& layout)
{
    PaStreamParameters p{};
    p.device = paIndex;
    p.channelCount = layout.numChannels;
    p.sampleFormat = sampleFormatOf(layout.sampleType);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(paIndex);
    // The high latency, and never below MinLatencyS: the queue of 20 ms buffers above us is the
    // cushion that matters, and a larger device buffer rides out a busy machine and a server's
    // period without gaps.
    const double high = info ? info->defaultHighOutputLatency : 0.0;
    p.suggestedLatency = high > PortAudioWaveOut::MinLatencyS ? high : PortAudioWaveOut::MinLatencyS;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

MMRESULT resultOf(PaError error)
{
    switch (error) {
    case paNoError:
        return MMSYSERR_NOERROR;
    case paInvalidDevice:
        return MMSYSERR_BADDEVICEID;
    case paDeviceUnavailable:
        return MMSYSERR_ALLOCATED;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
    case paIncompatibleHostApiSpecificStreamInfo:
        return WAVERR_BADFORMAT;
    case paInsufficientMemory:
        return MMSYSERR_NOMEM;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi:
        return MMSYSERR_NODRIVER;
    case paUnanticipatedHostError: {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorCode == -EBUSY)
            return MMSYSERR_ALLOCATED;
        return MMSYSERR_ERROR;
    }
    default:
        return MMSYSERR_ERROR;
    }
}

/// True when the device opens at all: mono 16-bit at its own rate. Called with the lock held.
bool deviceAnswers(int paIndex)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(paIndex);
    if (!info)
        return false;
    PaStreamParameters p{};
    p.device = paIndex;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = PortAudioWaveOut::MinLatencyS;
    return Pa_IsFormatSupported(nullptr, &p, info->defaultSampleRate) == paNoError;
}

/// The rate to open the device at: the layout's, or the device's own when it refuses the
/// layout's and the resampler can bridge the two. A device that does not open at all (its sound
/// server is gone) gives MMSYSERR_NODRIVER rather than a format error. Called with the lock held.
MMRESULT chooseRate(int paIndex, const WaveOutLayout& layout, uint32_t& rateHz)
{
    const PaStreamParameters params = parametersFor(paIndex, layout);
    const PaError error = Pa_IsFormatSupported(nullptr, &params, layout.rateHz);
    rateHz = layout.rateHz;
    if (error == paNoError)
        return MMSYSERR_NOERROR;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(paIndex);
    const double own = info ? info->defaultSampleRate : 0.0;
    if (error == paInvalidSampleRate && PcmResampler::supports(layout.sampleType) && own >= 1000.0 && own <= 384000.0 &&
        Pa_IsFormatSupported(nullptr, &params, own) == paNoError) {
        rateHz = uint32_t(own);
        return MMSYSERR_NOERROR;
    }
    if (error != paInvalidDevice && !deviceAnswers(paIndex))
        return MMSYSERR_NODRIVER;
    return resultOf(error);
}

} // namespace

/// What the callback needs. Owned by the stream, and left behind with the PortAudio stream when
/// a close is abandoned, so that a callback that still comes finds it and stops.
struct PortAudioWaveOut::Link {
    static constexpr int Free = 0;     // nobody inside
    static constexpr int Callback = 1; // the callback is filling a buffer
    static constexpr int Control = 2;  // a control operation owns the consumer's side
    static constexpr int Gone = 3;     // the stream is closing: the callback plays silence, stops

    std::atomic<int> gate{Free};
    std::atomic<uint64_t> beats{0};    // callbacks so far, whether or not they passed the gate
    std::atomic<uint64_t> frames{0};   // frames asked for so far
    std::atomic<pid_t> callbackTid{0}; // the thread PortAudio calls us on, for the watchdog to raise
    /// Callbacks PortAudio flagged with an output underflow: the device (for a server's plugin,
    /// the server's own buffer) ran dry before them. Kept across a restart: one link per open.
    std::atomic<uint64_t> underflows{0};
    /// The callback asks PortAudio to stop and no longer passes the gate: set when the stream is
    /// given up or closed, so that a PortAudio thread calling it in a tight loop ends.
    std::atomic<bool> stopping{false};
    PortAudioWaveOut* owner = nullptr;
    uint32_t bytesPerFrame = 0;
    uint8_t silenceByte = 0;

    /// Control side: waits until the callback is out and closes the gate. False when the gate
    /// is gone (or, which cannot happen with a callback that never blocks, stays taken).
    bool enter()
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PaCallTimeoutMs);
        for (;;) {
            int expected = Free;
            if (gate.compare_exchange_weak(expected, Control, std::memory_order_acquire))
                return true;
            if (expected == Gone || Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
    }
    void leave() { gate.store(Free, std::memory_order_release); }
    /// Closes the gate for good; false when the callback could not be waited out.
    bool close()
    {
        if (!enter())
            return gate.load() == Gone;
        gate.store(Gone, std::memory_order_release);
        return true;
    }
};

const std::vector<PortAudioOutputInfo>& PortAudioWaveOut::outputDevices()
{
    static const std::vector<PortAudioOutputInfo> list = initialiseAndList();
    return list;
}

uint32_t PortAudioWaveOut::version()
{
    return uint32_t(Pa_GetVersion());
}

MMRESULT PortAudioWaveOut::checkFormat(int paIndex, const WaveOutLayout& layout)
{
    outputDevices();
    if (!g_paReady)
        return MMSYSERR_NODRIVER;
    auto result = std::make_shared<MMRESULT>(MMSYSERR_NOERROR);
    if (!runPaCall([paIndex, layout, result] {
            uint32_t rate = 0;
            *result = chooseRate(paIndex, layout, rate);
        }))
        return MMSYSERR_NODRIVER;
    return *result;
}

MMRESULT PortAudioWaveOut::create(int paIndex, const WaveOutLayout& layout, WaveOutCallback callback,
                                  uintptr_t instance, PortAudioWaveOut*& stream)
{
    stream = nullptr;
    outputDevices();
    if (!g_paReady)
        return MMSYSERR_NODRIVER;
    std::unique_ptr<PortAudioWaveOut> self(new PortAudioWaveOut(layout, callback, instance));
    auto* link = new Link;
    link->owner = self.get();
    link->bytesPerFrame = layout.bytesPerFrame;
    link->silenceByte = layout.silenceByte();

    struct Opened {
        MMRESULT result = MMSYSERR_NOERROR;
        PaStream* stream = nullptr;
        uint32_t rateHz = 0;
        double latencyS = 0;
    };
    auto opened = std::make_shared<Opened>();
    const bool finished = runPaCall([paIndex, layout, link, opened] {
        opened->result = chooseRate(paIndex, layout, opened->rateHz);
        if (opened->result != MMSYSERR_NOERROR)
            return;
        const PaError error = openStream(&opened->stream, paIndex, layout, opened->rateHz, link);
        if (error != paNoError) {
            opened->stream = nullptr;
            opened->result = resultOf(error);
            return;
        }
        if (const PaStreamInfo* info = Pa_GetStreamInfo(opened->stream))
            opened->latencyS = info->outputLatency;
    });
    if (!finished) {
        // Left behind: should the open still succeed, its stream never starts; link stays with it.
        return MMSYSERR_NODRIVER;
    }
    if (opened->result != MMSYSERR_NOERROR) {
        delete link;
        return opened->result;
    }
    self->stream_ = opened->stream;
    self->paIndex_ = paIndex;
    self->link_ = link;
    self->deviceRateHz_ = opened->rateHz;
    self->latencyS_ = opened->latencyS;
    if (opened->rateHz != layout.rateHz &&
        !self->resampler_.open(layout, opened->rateHz, &PortAudioWaveOut::resamplerSource, self.get()))
        return MMSYSERR_NOMEM; // the destructor closes the stream
    stream = self.release();
    return MMSYSERR_NOERROR;
}

PortAudioWaveOut::PortAudioWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance)
    : WaveOutStream(layout, callback, instance)
{
}

PortAudioWaveOut::~PortAudioWaveOut()
{
    if (stream_)
        stopConsumer();
}

MMRESULT PortAudioWaveOut::startConsumer()
{
    if (!runStreamCall([](PaStream* stream, StreamCall& call) {
            const PaError error = Pa_StartStream(stream);
            call.timedOut.store(error == paTimedOut);
            return error;
        }))
        return MMSYSERR_NODRIVER; // the start goes on by itself; close waits for it
    const PaError error = adoptStreamCall();
    if (error != paNoError)
        return resultOf(error);
    try {
        watchdog_ = std::thread([this] { runWatchdog(); });
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

void PortAudioWaveOut::stopConsumer()
{
    stopWatchdog();
    if (!stream_)
        return;
    Link* const link = link_;
    if (streamCall_) {
        // A call still waiting for its server owns the stream: a start may not go on now, and
        // the stream is not closed under it (PortAudio's calls on one stream must not overlap).
        // It is waited for a while; a server that still does not answer keeps the stream.
        streamCall_->givenUp.store(true);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PaCallTimeoutMs);
        while (!streamCall_->done.load(std::memory_order_acquire) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (streamCall_->done.load(std::memory_order_acquire))
            adoptStreamCall();
    }
    if (streamCall_ || startTimedOut_) {
        // Left behind with the stream, as an abandoned close: a call still runs on it, or its
        // start timed out and it has no thread left to stop.
        link->stopping.store(true, std::memory_order_release);
        stream_ = nullptr;
        link_ = nullptr;
        return;
    }
    // A close that the sound system holds up leaves its threads behind: not at real-time priority.
    lowerThreadsToNormal(link->callbackTid.load(relaxed), "threaded-ml");
    PaStream* const stream = stream_;
    stream_ = nullptr;
    link_ = nullptr;
    // The callback plays silence and asks PortAudio to stop from now on; the stream is ours alone.
    link->stopping.store(true, std::memory_order_release);
    const bool gateClosed = link->close();
    const bool closed = runPaCall([stream] { Pa_CloseStream(stream); }); // aborts a running stream first
    // A close the sound system holds up is left behind, with the link its callback may still use.
    if (closed && gateClosed)
        delete link;
}

MMRESULT PortAudioWaveOut::checkWritable()
{
    return isDead() ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
}

void PortAudioWaveOut::returnAllPending()
{
    // The rings are ours while the gate is closed; a callback meanwhile plays silence.
    const bool entered = link_ && link_->enter();
    moveAllPendingToDone();
    offset_ = 0;
    played_.store(0, relaxed);
    if (resampler_.isOpen())
        resampler_.clear();
    if (entered)
        link_->leave();
    signalDone();
}

uint64_t PortAudioWaveOut::playedBytes()
{
    return played_.load(relaxed);
}

uint64_t PortAudioWaveOut::soundSystemUnderruns()
{
    return link_ ? link_->underflows.load(relaxed) : 0;
}

PaError PortAudioWaveOut::openStream(PaStream** stream, int paIndex, const WaveOutLayout& layout, uint32_t rateHz,
                                     Link* link)
{
    const PaStreamParameters params = parametersFor(paIndex, layout);
    // No clipping or dithering: the frames go out exactly as the caller made them.
    return Pa_OpenStream(stream, nullptr, &params, rateHz, paFramesPerBufferUnspecified, paClipOff | paDitherOff,
                         &PortAudioWaveOut::onAudio, link);
}

int PortAudioWaveOut::onAudio(const void*, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                              void* userData)
{
    // Real-time thread: no allocation, no lock, no call into the engine.
    auto* link = static_cast<Link*>(userData);
    static thread_local const pid_t callbackTid = gettid();
    if (link->callbackTid.load(relaxed) != callbackTid)
        link->callbackTid.store(callbackTid, relaxed);
    link->beats.fetch_add(1, relaxed);
    link->frames.fetch_add(frameCount, relaxed);
    if (statusFlags & paOutputUnderflow)
        link->underflows.fetch_add(1, relaxed);
    const size_t bytes = size_t(frameCount) * link->bytesPerFrame;
    if (link->stopping.load(std::memory_order_acquire)) {
        std::memset(output, link->silenceByte, bytes);
        return paAbort;
    }
    int expected = Link::Free;
    if (!link->gate.compare_exchange_strong(expected, Link::Callback, std::memory_order_acquire)) {
        std::memset(output, link->silenceByte, bytes);
        return expected == Link::Gone ? paAbort : paContinue;
    }
    PortAudioWaveOut* const self = link->owner;
    if (self->firstSoundAtNs_.load(relaxed) == 0) {
        // Only until the first sound: the clock read is cheap, but not needed afterwards.
        const double toDac = timeInfo ? timeInfo->outputBufferDacTime - timeInfo->currentTime : 0.0;
        const double delay =
            (toDac > 0.0 && toDac < 10.0 ? toDac : 0.0) +
            (self->resampler_.isOpen() ? self->resampler_.delayInputFrames() / self->layout_.rateHz : 0.0);
        self->callbackDacAtNs_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() +
            int64_t(delay * 1e9);
    }
    self->fillOutput(static_cast<uint8_t*>(output), bytes);
    link->gate.store(Link::Free, std::memory_order_release);
    return paContinue;
}

void PortAudioWaveOut::fillOutput(uint8_t* out, size_t bytes)
{
    if (resampler_.isOpen()) {
        resampler_.pull(out, bytes / layout_.bytesPerFrame);
        return;
    }
    const size_t copied = takeQueued(out, bytes);
    if (copied < bytes)
        std::memset(out + copied, layout_.silenceByte(), bytes - copied);
}

size_t PortAudioWaveOut::takeQueued(uint8_t* out, size_t maxBytes)
{
    if (paused())
        return 0;
    bool finished = false;
    size_t copied = 0;
    WAVEHDR* header = nullptr;
    while (copied < maxBytes && frontPending(header)) {
        const size_t left = header->dwBufferLength - offset_;
        const size_t n = left < maxBytes - copied ? left : maxBytes - copied;
        if (n > 0) {
            std::memcpy(out + copied, header->lpData + offset_, n);
            if (firstSoundAtNs_.load(relaxed) == 0)
                noteFirstSound(out + copied, n, copied);
        }
        copied += n;
        offset_ += uint32_t(n);
        if (offset_ == header->dwBufferLength) {
            finishFrontPending();
            offset_ = 0;
            finished = true;
        }
    }
    if (copied)
        played_.fetch_add(copied, relaxed);
    if (finished)
        signalDone();
    return copied;
}

void PortAudioWaveOut::noteFirstSound(const uint8_t* bytes, size_t n, size_t at)
{
    const uint8_t silence = layout_.silenceByte();
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == silence)
            continue;
        // Where the frame sits in this callback's output (in its input, when converted).
        const size_t frame = (at + i) / layout_.bytesPerFrame;
        const int64_t offsetNs = int64_t(double(frame) * 1e9 / layout_.rateHz);
        firstSoundAtNs_.store(callbackDacAtNs_ + offsetNs, std::memory_order_release);
        return;
    }
}

size_t PortAudioWaveOut::resamplerSource(void* self, uint8_t* frames, size_t maxFrames)
{
    auto* me = static_cast<PortAudioWaveOut*>(self);
    const uint32_t frame = me->layout_.bytesPerFrame;
    return me->takeQueued(frames, maxFrames * frame) / frame;
}

void PortAudioWaveOut::runWatchdog()
{
    Link* const link = link_;
    uint64_t lastBeats = link->beats.load(relaxed);
    Clock::time_point lastBeat = Clock::now();
    // A stream that asks for far more than real time is spinning on a device that fails.
    uint64_t windowBeats = lastBeats;
    uint64_t windowFrames = link->frames.load(relaxed);
    Clock::time_point windowStart = lastBeat;
    pid_t raisedTid = 0;
    bool revivedOnce = false;
    uint64_t beatsAtRevive = 0;
    std::unique_lock lock(watchdogMutex_);
    while (!watchdogStop_) {
        watchdogWake_.wait_for(lock, WatchdogStep);
        if (watchdogStop_)
            return;
        // PortAudio's callback thread moves our buffers into the device on time: it is raised
        // like our own audio threads, from here, since PortAudio makes it (once per thread). So is
        // the I/O thread of the PulseAudio client inside ALSA's pulse plugin ("threaded-ml", the
        // way to PulseAudio and to pipewire-pulse), which carries the buffers on to the server.
        if (const pid_t tid = link->callbackTid.load(relaxed); tid != 0 && tid != raisedTid) {
            raisedTid = tid;
            lock.unlock();
            raiseThreadForAudio(tid, "velmora-pa");
            raiseThreadsNamedForAudio("threaded-ml");
            lock.lock();
            if (watchdogStop_)
                return;
        }
        // A start of the stream waits for a server that has not answered yet: so does the watchdog.
        if (streamCall_) {
            if (!streamCall_->done.load(std::memory_order_acquire))
                continue;
            const PaError error = adoptStreamCall();
            // A start that timed out is tried again, on a new stream, after another silence.
            const bool again = error == paTimedOut && timedOutStarts_ < MaxTimedOutStarts;
            if (error == paNoError || again) {
                revivedOnce = error == paNoError;
                beatsAtRevive = lastBeats = windowBeats = link->beats.load(relaxed);
                lastBeat = windowStart = Clock::now();
                windowFrames = link->frames.load(relaxed);
                continue;
            }
        } else {
            const uint64_t beats = link->beats.load(relaxed);
            const Clock::time_point now = Clock::now();
            bool silent = false;
            bool spinning = false;
            if (beats != lastBeats) {
                lastBeats = beats;
                lastBeat = now;
            } else {
                silent = now - lastBeat >= std::chrono::milliseconds(DeadAfterMs);
            }
            if (now - windowStart >= SpinWindow) {
                const double seconds = std::chrono::duration<double>(now - windowStart).count();
                const uint64_t frames = link->frames.load(relaxed);
                spinning = double(beats - windowBeats) > MaxCallbacksPerSecond * seconds ||
                           double(frames - windowFrames) > MaxRealTimeFactor * deviceRateHz_ * seconds;
                windowBeats = beats;
                windowFrames = frames;
                windowStart = now;
            }
            if (!silent && !spinning)
                continue;
            // A stream that fell silent on a live server (one that stood still for longer than
            // the heartbeat may stop, or a stream the server left stuck) is stopped and started
            // again, however long the server takes to answer; the queue waits in the rings
            // meanwhile and plays on from where it was. A server that is gone refuses the start,
            // and a stream that stays silent after its start is not started once more.
            if (silent && !spinning && !(revivedOnce && beats == beatsAtRevive)) {
                lock.unlock();
                revive();
                lock.lock();
                continue;
            }
        }
        // Dead: stop, never restart. Writes are refused from now on; close still works. The sound
        // library's threads go back to normal priority first: one that loops on a dead server
        // must not hold a processor at real-time priority.
        dead_.store(true, std::memory_order_release);
        link->stopping.store(true, std::memory_order_release);
        lock.unlock();
        lowerThreadsToNormal(link->callbackTid.load(relaxed), "threaded-ml");
        if (!startTimedOut_)
            runStreamCall([](PaStream* s, StreamCall&) { return Pa_AbortStream(s); });
        return;
    }
}

void PortAudioWaveOut::revive()
{
    const bool timedOut = startTimedOut_;
    Link* const link = link_;
    const int paIndex = paIndex_;
    const WaveOutLayout layout = layout_;
    const uint32_t rateHz = deviceRateHz_;
    // Left behind after PaCallTimeoutMs when the server does not answer, and watched from then on.
    runStreamCall([=](PaStream* stream, StreamCall& call) -> PaError {
        if (!timedOut) {
            // A stream whose PortAudio thread ended by itself met an error of the device (a
            // server that is gone): starting it again could only fail, and a failed start can
            // leave PortAudio's own locks taken, so that the close after it aborts the program.
            const bool ended = Pa_IsStreamActive(stream) != 1;
            Pa_AbortStream(stream);
            if (ended)
                return paDeviceUnavailable;
            // A close that came meanwhile owns the stream: it is not started again under it.
            if (call.givenUp.load())
                return paStreamIsStopped;
            const PaError error = Pa_StartStream(stream);
            if (error != paTimedOut)
                return error;
        }
        // This start, or the one before, timed out: that stream stays as it is, and a new one on
        // the same device takes its place. The old one has no thread left to use the link.
        call.timedOut.store(true);
        if (call.givenUp.load())
            return paTimedOut;
        PaStream* fresh = nullptr;
        const PaError opened = openStream(&fresh, paIndex, layout, rateHz, link);
        if (opened != paNoError)
            return opened;
        call.fresh.store(fresh);
        call.timedOut.store(false);
        if (call.givenUp.load())
            return paStreamIsStopped;
        const PaError error = Pa_StartStream(fresh);
        call.timedOut.store(error == paTimedOut);
        return error;
    });
}

bool PortAudioWaveOut::runStreamCall(std::function<PaError(PaStream*, StreamCall&)> call)
{
    auto record = std::make_shared<StreamCall>();
    streamCall_ = record;
    return runPaCall([stream = stream_, record, call = std::move(call)] {
        record->error.store(call(stream, *record));
        record->done.store(true, std::memory_order_release);
    });
}

PaError PortAudioWaveOut::adoptStreamCall()
{
    const std::shared_ptr<StreamCall> call = std::move(streamCall_);
    if (PaStream* fresh = call->fresh.load())
        stream_ = fresh; // the one before it is left behind
    startTimedOut_ = call->timedOut.load();
    timedOutStarts_ = startTimedOut_ ? timedOutStarts_ + 1 : 0;
    return call->error.load();
}

void PortAudioWaveOut::stopWatchdog()
{
    {
        std::lock_guard lock(watchdogMutex_);
        watchdogStop_ = true;
    }
    watchdogWake_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join(); // at most one bounded PortAudio call away
}

} // namespace platform
