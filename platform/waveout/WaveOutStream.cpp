#include "platform/waveout/WaveOutStream.h"

#include "platform/AudioThreadPriority.h"

#include <cerrno>
#include <system_error>

namespace platform {

WaveOutStream::WaveOutStream(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance)
    : layout_(layout), callback_(callback), instance_(instance)
{
    sem_init(&doneSignal_, 0, 0);
}

WaveOutStream::~WaveOutStream()
{
    // Normally close() has stopped everything; this covers a stream whose open failed half-way.
    if (notifier_.joinable()) {
        stopNotifier_.store(true, std::memory_order_release);
        signalDone();
        notifier_.join();
    }
    sem_destroy(&doneSignal_);
}

MMRESULT WaveOutStream::start()
{
    // The consumer first: if the device refuses, no thread exists and no message is sent.
    const MMRESULT r = startConsumer();
    if (r != MMSYSERR_NOERROR)
        return r;
    try {
        notifier_ = std::thread([this] { runNotifier(); });
    } catch (const std::system_error&) {
        std::lock_guard lock(controlMutex_);
        stopConsumer();
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WaveOutStream::write(WAVEHDR* header)
{
    if (!header)
        return MMSYSERR_INVALPARAM;
    if (header->dwBufferLength > 0 && !header->lpData)
        return MMSYSERR_INVALPARAM;
    // The consumers play whole frames: a part of one would shift every later sample.
    if (header->dwBufferLength % layout_.bytesPerFrame != 0)
        return MMSYSERR_INVALPARAM;

    std::lock_guard lock(controlMutex_);
    if (closing_)
        return MMSYSERR_INVALHANDLE;
    if (const MMRESULT r = checkWritable(); r != MMSYSERR_NOERROR)
        return r;
    // Checked under the mutex, so two writers of one header cannot both queue it.
    const uint32_t flags = loadWaveHeaderFlags(*header);
    if (!(flags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (flags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    // Queued plus returned-but-not-notified stays below the capacity of both rings.
    if (written_ - delivered_.load(std::memory_order_acquire) >= MaxQueued)
        return MMSYSERR_NOMEM;
    storeWaveHeaderFlags(*header, (flags & ~WHDR_DONE) | WHDR_INQUEUE);
    ++written_;
    pending_.push(header);
    onQueued();
    return MMSYSERR_NOERROR;
}

MMRESULT WaveOutStream::pause()
{
    std::lock_guard lock(controlMutex_);
    if (closing_)
        return MMSYSERR_INVALHANDLE;
    if (!paused_.exchange(true, std::memory_order_relaxed))
        onPauseChanged(true);
    return MMSYSERR_NOERROR;
}

MMRESULT WaveOutStream::restart()
{
    std::lock_guard lock(controlMutex_);
    if (closing_)
        return MMSYSERR_INVALHANDLE;
    if (paused_.exchange(false, std::memory_order_relaxed))
        onPauseChanged(false);
    return MMSYSERR_NOERROR;
}

MMRESULT WaveOutStream::reset()
{
    uint64_t target;
    {
        std::lock_guard lock(controlMutex_);
        if (closing_)
            return MMSYSERR_INVALHANDLE;
        returnAllPending();
        target = written_;
    }
    // The returned headers still belong to us until their WOM_DONE has been delivered; wait for
    // that, so the caller may free them once reset returns. Called from inside the callback, the
    // notifications can only follow after the callback returns: do not wait then.
    if (onNotifierThread())
        return MMSYSERR_NOERROR;
    std::unique_lock lock(deliveryMutex_);
    deliveredCv_.wait(lock, [&] { return delivered_.load(std::memory_order_acquire) >= target; });
    return MMSYSERR_NOERROR;
}

MMRESULT WaveOutStream::close()
{
    // The notification thread cannot join itself.
    if (onNotifierThread())
        return MMSYSERR_HANDLEBUSY;
    {
        std::lock_guard lock(controlMutex_);
        if (closing_)
            return MMSYSERR_INVALHANDLE;
        // Headers the consumer has finished but not yet notified are fine: the notification
        // thread delivers them all before its WOM_CLOSE, so they are back before close returns.
        if (!pending_.empty())
            return WAVERR_STILLPLAYING;
        closing_ = true;
        stopConsumer();
    }
    // Without the control mutex: a WOM_CLOSE handler that calls write gets INVALHANDLE, not a deadlock.
    stopNotifier_.store(true, std::memory_order_release);
    signalDone();
    if (notifier_.joinable())
        notifier_.join();
    return MMSYSERR_NOERROR;
}

uint64_t WaveOutStream::positionSamples()
{
    std::lock_guard lock(controlMutex_);
    return layout_.bytesPerFrame ? playedBytes() / layout_.bytesPerFrame : 0;
}

uint64_t WaveOutStream::underruns()
{
    std::lock_guard lock(controlMutex_);
    return soundSystemUnderruns();
}

void WaveOutStream::finishFrontPending()
{
    WAVEHDR* header = nullptr;
    if (pending_.pop(header))
        done_.push(header); // cannot fail: write keeps the total below the capacity
}

void WaveOutStream::moveAllPendingToDone()
{
    WAVEHDR* header = nullptr;
    while (pending_.pop(header))
        done_.push(header);
}

bool WaveOutStream::onNotifierThread() const
{
    return notifierId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void WaveOutStream::runNotifier()
{
    // The clock of the synthesis runs here (every played buffer feeds the channels): as the
    // platform's wave callback thread, it is raised as an audio thread (real-time where the
    // process may, else through RealtimeKit).
    raiseCurrentThreadForAudio("velmora-notify");
    notifierId_.store(std::this_thread::get_id(), std::memory_order_release);
    void* const handle = this;
    if (callback_)
        callback_(handle, WOM_OPEN, instance_, 0, 0);
    for (;;) {
        while (sem_wait(&doneSignal_) != 0 && errno == EINTR) {
        }
        WAVEHDR* header = nullptr;
        while (done_.pop(header)) {
            const uint32_t flags = loadWaveHeaderFlags(*header);
            storeWaveHeaderFlags(*header, (flags & ~WHDR_INQUEUE) | WHDR_DONE);
            if (callback_)
                callback_(handle, WOM_DONE, instance_, reinterpret_cast<uintptr_t>(header), 0);
            // From here on the header is the owner's again; it is not touched any more.
            {
                std::lock_guard lock(deliveryMutex_);
                delivered_.fetch_add(1, std::memory_order_release);
            }
            deliveredCv_.notify_all();
        }
        // close() stops us only after the consumer has stopped: nothing can follow what we drained.
        if (stopNotifier_.load(std::memory_order_acquire))
            break;
    }
    if (callback_)
        callback_(handle, WOM_CLOSE, instance_, 0, 0);
}

} // namespace platform
