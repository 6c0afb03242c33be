#pragma once
// unaWaveSoftwareDevice: a wave device without hardware.
//
// Its pace comes from a periodic timer in real-time mode (one tick per chunk period, counted
// in f_realTimerCount and signalled to the device loop) or from its own device loop otherwise
// (each step waits up to f_nonrealTimeDelay ms for input, or with no delay asks for the next
// step at once). The header operations have harmless software meanings, so code written for
// hardware devices runs unchanged. deviceStep returns true when a descendant should do one
// chunk's work.
//
// Threads: the timer's ticks (onRealTimer) run on the timer service's thread, one after another;
// deviceStep runs on the device loop's thread. The owner sets realTime and the format while the
// device is closed.

#include "audio/unaWaveDevice.h"
#include "core/unaAbstractTimer.h"

#include <atomic>
#include <cstdint>

class unaWaveSoftwareDevice : public unaWaveDevice {
public:
    /// realTime: paced by a timer (made in AfterConstruction). isIn and overNum as for the wave
    /// device; the device number is the mapper.
    explicit unaWaveSoftwareDevice(bool realTime = true, bool isIn = false, uint32_t overNum = 0);
    ~unaWaveSoftwareDevice() override;

    /// Makes the pacing timer (real-time) and clears the non-real-time delay.
    void AfterConstruction() override;
    /// Closes the device and frees its timer, then the inherited tear-down.
    void BeforeDestruction() override;

    /// Switching real-time on makes a new pacing timer (started at once when the device is
    /// open); switching it off frees the timer.
    void setRealTime(bool value) override;
    /// The pacing timer; null when not real-time.
    unaAbstractTimer* realTimer() const { return f_realTimer; }
    uint32_t nonrealTimeDelay() const { return f_nonrealTimeDelay.load(std::memory_order_relaxed); }

protected:
    /// The base step, then the timer interval follows the master format's chunk period.
    bool applyFormat(bool isSrc, const WAVEFORMATEX* format) override;
    /// Opens; a successful open sets the handle to 1 (there is no hardware handle).
    MMRESULT internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice) override;
    /// Sets WHDR_PREPARED and clears WHDR_DONE.
    MMRESULT prepareHeader(WAVEHDR* header) override;
    /// Clears WHDR_PREPARED.
    MMRESULT unprepareHeader(WAVEHDR* header) override;
    /// Resets the tick count and starts the timer.
    MMRESULT afterOpen() override;
    /// Stops the timer (waiting for a tick in progress).
    void afterClose(MMRESULT closeResult) override;
    bool internalGetMasterIsSrc() override { return true; }
    /// Nothing to hand to: 0.
    MMRESULT queueHeader(WAVEHDR* header) override;
    /// Real-time: true when a tick was pending (one tick per step; a further pending tick
    /// signals the loop again). Otherwise: waits for input or asks for the next step, and
    /// returns true. Runs on the device loop's thread.
    bool deviceStep(WAVEHDR* header, bool signaled) override;

    /// Tick handler of the pacing timer, on the timer's thread: counts the tick and wakes the loop.
    virtual void onRealTimer(unaAbstractTimer* sender);

    /// Frees the current timer and, in real-time mode, makes a new one for this device.
    void setupRealTimer();
    /// Sets the timer interval to one chunk period when the master format is being set.
    void updateTimerInterval(bool isSrc);

    /// Timer ticks not yet served by a deviceStep.
    std::atomic<int32_t> f_realTimerCount{0};
    unaAbstractTimer* f_realTimer = nullptr;
    /// Milliseconds a non-real-time step waits for input; 0 asks for the next step at once.
    std::atomic<uint32_t> f_nonrealTimeDelay{0};
};
