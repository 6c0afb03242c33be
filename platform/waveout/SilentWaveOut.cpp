/*
 * Imitates a sound card's timing with a thread and a clock. startConsumer launches runPacer, which
 * sleeps on wake_ until onQueued, onPauseChanged, returnAllPending or stopConsumer changes the
 * state under mutex_ and notifies it. The pacer adds each finished buffer to the segment's byte
 * count, and playedBytes derives the position from that count and the time since segmentStart_.
 */
#include "platform/waveout/SilentWaveOut.h"

#include "platform/AudioThreadPriority.h"

#include <algorithm>
#include <system_error>

namespace platform {

namespace {
constexpr uint64_t NanosPerSecond = 1'000'000'000;
}

MMRESULT SilentWaveOut::checkLayout(const WaveOutLayout& layout)
{
    if (layout.numChannels > MaxChannels || layout.rateHz < MinRateHz || layout.rateHz > MaxRateHz)
        return WAVERR_BADFORMAT;
    return MMSYSERR_NOERROR;
}

SilentWaveOut::SilentWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance)
    : WaveOutStream(layout, callback, instance)
{
}

SilentWaveOut::~SilentWaveOut()
{
    // A std::thread that is destroyed while still joinable terminates the process, so a pacer
    // still running is stopped and joined here.
    if (pacer_.joinable())
        stopConsumer();
}

MMRESULT SilentWaveOut::startConsumer()
{
    try {
        pacer_ = std::thread([this] { runPacer(); });
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

void SilentWaveOut::stopConsumer()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the pacer cannot test stop_, miss the change and then sleep
        // through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    if (pacer_.joinable())
        pacer_.join();
}

void SilentWaveOut::onQueued()
{
    {
        // Under the mutex the push is ordered before the pacer's next look at the queue: no lost
        // wake-up. A buffer that finds the device idle starts now, not when the pacer wakes.
        std::lock_guard lock(mutex_);
        if (!inSegment_ && !paused_)
            startSegment(Clock::now());
    }
    wake_.notify_all();
}

void SilentWaveOut::startSegment(Clock::time_point at)
{
    inSegment_ = true;
    segmentStart_ = at;
    segmentBytes_ = 0;
}

void SilentWaveOut::onPauseChanged(bool paused)
{
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        paused_ = paused;
        if (paused) {
            pausedAt_ = now;
        } else if (inSegment_) {
            // Paused at 2 s and restarted at 5 s, a deadline of 2.5 s moves to 5.5 s: the buffer
            // still has its remaining 0.5 s to play.
            const Clock::duration held = now - pausedAt_;
            segmentStart_ += held;
            deadline_ += held;
        } else {
            WAVEHDR* header = nullptr;
            if (frontPending(header))
                startSegment(now); // buffers written while paused start with the restart
        }
    }
    wake_.notify_all();
}

void SilentWaveOut::returnAllPending()
{
    {
        std::lock_guard lock(mutex_);
        moveAllPendingToDone();
        // Makes the pacer compute a fresh deadline for the next header instead of finishing it at
        // the deadline of a buffer already returned.
        hasCurrent_ = false;
        currentBytes_ = 0;
        inSegment_ = false;
        segmentBytes_ = 0;
        bytesBeforeSegment_ = 0;
    }
    signalDone();
    wake_.notify_all();
}

uint64_t SilentWaveOut::playedBytes()
{
    std::lock_guard lock(mutex_);
    if (!inSegment_)
        return bytesBeforeSegment_;
    const Clock::time_point until = paused_ ? pausedAt_ : Clock::now();
    const uint64_t elapsed = until > segmentStart_ ? bytesIn(until - segmentStart_) : 0;
    const uint64_t queued = segmentBytes_ + (hasCurrent_ ? currentBytes_ : 0);
    // The position stays within what was queued even when the pacer wakes late: with 4000 bytes
    // finished, 4000 playing and 9000 elapsed, the segment counts 8000.
    return bytesBeforeSegment_ + std::max(segmentBytes_, std::min(elapsed, queued));
}

void SilentWaveOut::runPacer()
{
    // The device's clock: it releases the buffers, and with them the notifications, on time.
    raiseCurrentThreadForAudio("velmora-pacer");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        WAVEHDR* header = nullptr;
        if (paused_ || !frontPending(header)) {
            // No predicate is needed, since the loop tests stop_, paused_ and the queue again
            // after every wake-up, spurious ones included.
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!hasCurrent_) {
            if (!inSegment_)
                startSegment(now);
            hasCurrent_ = true;
            currentBytes_ = header->dwBufferLength;
            // At 176400 bytes per second, two buffers of 17640 bytes end 100 ms and 200 ms after
            // the start; returning the first one late does not move the second.
            deadline_ = segmentStart_ + durationOf(segmentBytes_ + currentBytes_);
        }
        if (now < deadline_) {
            wake_.wait_until(lock, deadline_);
            // The wait may have ended through a pause, a reset or a stop, so everything is looked
            // at again before the header is touched.
            continue;
        }
        segmentBytes_ += currentBytes_;
        hasCurrent_ = false;
        currentBytes_ = 0;
        finishFrontPending();
        signalDone();
        if (!frontPending(header)) {
            // The queue ran dry: the next write starts a new segment at its own time.
            bytesBeforeSegment_ += segmentBytes_;
            segmentBytes_ = 0;
            inSegment_ = false;
        }
    }
}

SilentWaveOut::Clock::duration SilentWaveOut::durationOf(uint64_t bytes) const
{
    const uint64_t rate = layout_.bytesPerSecond;
    // Whole seconds are split off so that bytes * NanosPerSecond cannot overflow on long segments.
    // 264600 bytes at 176400 per second give 1 s plus 88200 / 176400 s, 1.5 s. The rate must not
    // be zero.
    const uint64_t nanos = bytes / rate * NanosPerSecond + bytes % rate * NanosPerSecond / rate;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

uint64_t SilentWaveOut::bytesIn(Clock::duration duration) const
{
    // The cast needs a duration that is not negative; playedBytes passes 0 bytes itself when the
    // segment start is not yet past.
    const uint64_t nanos = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
    const uint64_t rate = layout_.bytesPerSecond;
    return nanos / NanosPerSecond * rate + nanos % NanosPerSecond * rate / NanosPerSecond;
}

} // namespace platform
