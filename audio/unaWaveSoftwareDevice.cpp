/*
 * Paces a wave device that has no hardware behind it. In real-time mode each tick of a periodic
 * timer adds to an atomic counter and sets the device event, and deviceStep takes the ticks back
 * one at a time. Otherwise the device loop paces itself by waiting for input or signalling itself.
 * The timer is rebuilt when the mode changes, retuned when a format is applied, started after a
 * successful open and stopped after a close.
 */
#include "audio/unaWaveSoftwareDevice.h"

#include "core/unaMMTimer.h"
#include "platform/Thread.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int32_t closeTimeoutDefault = 10012;
constexpr uint32_t initialTimerInterval = 1000;

} // namespace

unaWaveSoftwareDevice::unaWaveSoftwareDevice(bool realTime, bool isIn, uint32_t overNum)
    : unaWaveDevice(WAVE_MAPPER, false, false, isIn, overNum)
{
    // The timer needs the complete object; AfterConstruction makes it.
    f_realtime = realTime;
}

unaWaveSoftwareDevice::~unaWaveSoftwareDevice() = default;

void unaWaveSoftwareDevice::AfterConstruction()
{
    unaWaveDevice::AfterConstruction();
    setupRealTimer();
    f_nonrealTimeDelay = 0;
}

void unaWaveSoftwareDevice::BeforeDestruction()
{
    // Closing comes first because afterClose still uses the timer. The timer then goes before the
    // inherited tear-down, since its handler captures this and sets f_deviceEvent.
    close(closeTimeoutDefault);
    unaFree(f_realTimer);
    f_realTimer = nullptr;
    unaWaveDevice::BeforeDestruction();
}

void unaWaveSoftwareDevice::setRealTime(bool value)
{
    unaWaveDevice::setRealTime(value);
    setupRealTimer();
    // setupRealTimer does not start the new timer, and for a device already open afterOpen has
    // run, so it is started here.
    if (f_realTimer != nullptr && isOpen())
        f_realTimer->start();
}

void unaWaveSoftwareDevice::setupRealTimer()
{
    unaFree(f_realTimer); // stops it and waits for a tick in progress
    f_realTimer = nullptr;
    if (!realTime()) {
        setPriority(platform::ThreadPriorityAboveNormal);
        return;
    }
    auto* timer = unaCreate<unaMMTimer>(initialTimerInterval, 0u);
    timer->setOnTimer([this](unaAbstractTimer* sender) { onRealTimer(sender); });
    // Must be stored before updateTimerInterval, which does nothing while f_realTimer is null.
    f_realTimer = timer;
    setPriority(platform::ThreadPriorityTimeCritical);
    updateTimerInterval(getMasterIsSrc());
}

void unaWaveSoftwareDevice::updateTimerInterval(bool isSrc)
{
    const uint32_t cps = f_chunkPerSecond.load(relaxed);
    // A chunk rate of 0 keeps the present interval and avoids dividing by zero. The division drops
    // fractions: 50 chunks per second give 20 ms, 30 give 33 ms.
    if (f_realTimer != nullptr && realTime() && isSrc == getMasterIsSrc() && cps > 0)
        f_realTimer->setInterval(1000 / cps);
}

bool unaWaveSoftwareDevice::applyFormat(bool isSrc, const WAVEFORMATEX* format)
{
    const bool result = unaWaveDevice::applyFormat(isSrc, format);
    updateTimerInterval(isSrc);
    return result;
}

MMRESULT unaWaveSoftwareDevice::internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice)
{
    const MMRESULT r = unaWaveDevice::internalOpen(query, timeout, flags, startDevice);
    if (r == MMSYSERR_NOERROR)
        f_handle = 1;
    return r;
}

MMRESULT unaWaveSoftwareDevice::prepareHeader(WAVEHDR* header)
{
    if (header != nullptr)
        header->dwFlags = (header->dwFlags | WHDR_PREPARED) & ~WHDR_DONE;
    return MMSYSERR_NOERROR;
}

MMRESULT unaWaveSoftwareDevice::unprepareHeader(WAVEHDR* header)
{
    if (header != nullptr)
        header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT unaWaveSoftwareDevice::queueHeader(WAVEHDR* /*header*/)
{
    return MMSYSERR_NOERROR;
}

MMRESULT unaWaveSoftwareDevice::afterOpen()
{
    const MMRESULT r = unaWaveDevice::afterOpen();
    if (r == MMSYSERR_NOERROR && f_realTimer != nullptr) {
        // Cleared before the start, so old ticks cause no steps and no new tick is lost.
        f_realTimerCount = 0;
        f_realTimer->start();
    }
    return r;
}

void unaWaveSoftwareDevice::afterClose(MMRESULT closeResult)
{
    unaWaveDevice::afterClose(closeResult);
    if (f_realTimer != nullptr)
        f_realTimer->stop();
}

void unaWaveSoftwareDevice::onRealTimer(unaAbstractTimer* /*sender*/)
{
    // Counted before the event is set, so the woken loop finds the tick.
    f_realTimerCount.fetch_add(1, relaxed);
    f_deviceEvent->setState(true);
}

bool unaWaveSoftwareDevice::deviceStep(WAVEHDR* header, bool signaled)
{
    bool result = unaWaveDevice::deviceStep(header, signaled);
    if (realTime()) {
        // Take one pending tick, if any; a tick left over gets a step of its own.
        int32_t pending = f_realTimerCount.load(relaxed);
        // A failed exchange reloads pending; a successful one leaves the count from before the
        // decrement. With 3 ticks, 2 are stored, pending stays 3, and the event is set again.
        while (pending > 0 && !f_realTimerCount.compare_exchange_weak(pending, pending - 1, relaxed))
            ;
        result = pending > 0;
        if (pending > 1)
            f_deviceEvent->setState(true);
    } else if (header == nullptr) {
        const uint32_t delay = f_nonrealTimeDelay.load(relaxed);
        if (delay > 0) {
            if (getDataAvailable(true) < chunkSize())
                waitForData(true, static_cast<int32_t>(delay), 0);
        } else if (platform::Event* next = handleAt(1)) {
            next->set();
        }
    }
    return result;
}
