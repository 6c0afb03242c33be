#pragma once
// One open output of the wave-out service: the part both back-ends share.
//
// How it works: the writer pushes headers into a lock-free ring (pending). The back-end's
// consumer - the PortAudio callback or the silent device's pacing thread - plays the oldest
// pending header and, once all its bytes are out, moves it to a second ring (done) and posts a
// semaphore. Our notification thread waits on that semaphore, marks each done header
// (WHDR_INQUEUE cleared, WHDR_DONE set) and calls the open's callback with WOM_DONE, one header
// at a time, in queue order. The PortAudio callback therefore never allocates, never takes a lock
// and never runs engine code; the engine's completion path runs on our thread. (The silent
// device's pacer is an ordinary thread of ours and shares a mutex with the control side.)
//
// Control operations (write, pause, restart, reset, close) are serialised by a mutex that the
// consumer of the PortAudio back-end never touches.

#include "platform/MMSystem.h"
#include "platform/waveout/SpscRing.h"
#include "platform/waveout/WaveOut.h"
#include "platform/waveout/WaveOutFormat.h"

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

class WaveOutStream {
public:
    /// Most headers one open holds at a time (queued plus returned but not yet notified).
    static constexpr size_t MaxQueued = 1024;

    virtual ~WaveOutStream();
    WaveOutStream(const WaveOutStream&) = delete;
    WaveOutStream& operator=(const WaveOutStream&) = delete;

    /// Starts the back-end and then the notification thread, whose first message is WOM_OPEN.
    /// On failure nothing runs and no message is sent; the caller deletes the stream.
    MMRESULT start();

    MMRESULT write(WAVEHDR* header);
    MMRESULT pause();
    MMRESULT restart();
    MMRESULT reset();
    /// Stops the back-end and the notification thread (which sends WOM_CLOSE last). The caller
    /// deletes the stream when this returns MMSYSERR_NOERROR.
    MMRESULT close();
    /// Frames played since open or the last reset.
    uint64_t positionSamples();
    /// Times since open that the sound system under the output ran dry and played silence of its
    /// own: our frames reached it too late. 0 for a back-end that cannot run dry.
    uint64_t underruns();

    const WaveOutLayout& layout() const { return layout_; }

protected:
    WaveOutStream(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance);

    // Back-end hooks; all but startConsumer run with the control mutex held.
    /// Starts playing (the consumer begins to take pending headers).
    virtual MMRESULT startConsumer() = 0;
    /// Stops the consumer for good; after it no back-end thread touches the rings.
    virtual void stopConsumer() = 0;
    /// MMSYSERR_NOERROR while the back-end takes buffers; an error code write returns otherwise.
    virtual MMRESULT checkWritable() { return MMSYSERR_NOERROR; }
    /// A header was pushed to the pending ring.
    virtual void onQueued() {}
    /// paused() changed to the given value.
    virtual void onPauseChanged(bool paused) { (void)paused; }
    /// Moves every pending header, the one playing first, to the done ring (moveAllPendingToDone),
    /// sets the position to 0 and lets the consumer go on with what comes next.
    virtual void returnAllPending() = 0;
    /// Bytes played since open or the last reset.
    virtual uint64_t playedBytes() = 0;
    /// The sound system's underruns since open (see underruns()).
    virtual uint64_t soundSystemUnderruns() { return 0; }

    // For the consumer (one thread at a time, see SpscRing).
    bool frontPending(WAVEHDR*& header) const { return pending_.front(header); }
    /// Pops the oldest pending header (which the caller has finished) into the done ring.
    void finishFrontPending();
    /// Moves every pending header to the done ring, in order.
    void moveAllPendingToDone();
    /// Wakes the notification thread; safe from a real-time callback (sem_post takes no lock).
    void signalDone() { sem_post(&doneSignal_); }
    bool paused() const { return paused_.load(std::memory_order_relaxed); }

    const WaveOutLayout layout_;

private:
    void runNotifier();
    bool onNotifierThread() const;

    const WaveOutCallback callback_;
    const uintptr_t instance_;

    SpscRing<WAVEHDR*, MaxQueued> pending_;
    SpscRing<WAVEHDR*, MaxQueued> done_;
    std::atomic<bool> paused_{false};

    std::mutex controlMutex_;
    bool closing_ = false; // under controlMutex_
    uint64_t written_ = 0; // headers accepted by write; under controlMutex_

    std::mutex deliveryMutex_;
    std::condition_variable deliveredCv_;
    std::atomic<uint64_t> delivered_{0}; // done notifications completed

    sem_t doneSignal_;
    std::atomic<bool> stopNotifier_{false};
    std::thread notifier_;
    std::atomic<std::thread::id> notifierId_{};
};

} // namespace platform
