/*
 * The device's own thread runs a loop that waits on a small table of event slots and turns
 * wake-ups, or timeouts on a device that is not real-time, into deviceStep calls, which derived
 * devices override. Opening with the MME engine fills the slots before the base open runs, and
 * closing empties slot 1 only after the base close has succeeded. The slots are atomics because
 * the loop reads them while other threads replace them. The header functions at the end own the
 * WAVEHDR records and their buffers, from allocation through growth to release.
 */
#include "audio/unaWaveDevice.h"

#include "audio/unaWaveFormat.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int32_t closeTimeoutDefault = 10012;
constexpr uint32_t closingSleepMs = 10;

} // namespace

unaWaveDevice::unaWaveDevice(uint32_t deviceID, bool mapped, bool direct, bool isIn, uint32_t overNum)
    : unaMsAcmStreamDevice(!isIn, isIn, overNum, overNum, false)
{
    f_deviceID = deviceID;
    f_mapped = mapped;
    f_direct = direct;
}

unaWaveDevice::~unaWaveDevice() = default;

bool unaWaveDevice::setSampling(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels)
{
    WAVEFORMATEX format{};
    fillPCMFormat(format, samplesPerSec, bitsPerSample, numChannels);
    return setSampling(&format);
}

bool unaWaveDevice::setSampling(const WAVEFORMATEX* pcmFormat)
{
    return applyFormat(getMasterIsSrc(), pcmFormat);
}

void unaWaveDevice::setDeviceId(uint32_t value)
{
    if (f_deviceID.exchange(value, relaxed) != value)
        f_noCaps = true;
}

void unaWaveDevice::setWaveEngine(unaWaveEngine value)
{
    if (value == waveEngine())
        return;
    // Closing comes before the engine changes because internalClose looks at waveEngine() to
    // decide whether slot 1 must be dropped.
    if (isOpen())
        close(closeTimeoutDefault);
    f_waveEngine = value;
    f_noCaps = true;
}

platform::Event* unaWaveDevice::handleAt(uint32_t index) const
{
    // The acquire load pairs with the release stores made on open and close. An index past the
    // table gives null.
    return index < maxHandles ? f_handles[index].load(std::memory_order_acquire) : nullptr;
}

MMRESULT unaWaveDevice::internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice)
{
    switch (waveEngine()) {
    case unawe_MME: {
        f_handles[0].store(f_deviceEvent->handle(), std::memory_order_release);
        unaAbstractStream* in = inStream();
        f_handles[1].store(in != nullptr ? in->dataEvent()->handle() : &f_ownEvent, std::memory_order_release);
        // With both counts at 2 no slot belongs to a header, so the loop passes deviceStep a null
        // header.
        f_handlesCnt = 2;
        f_handlesNonHdrCnt = 2;
        // Flags given by the caller go through unchanged; mapped, direct and query add their bits
        // only when flags is 0.
        if (flags == 0) {
            flags = CALLBACK_FUNCTION;
            if (mapped())
                flags |= WAVE_MAPPED;
            if (direct())
                flags |= WAVE_FORMAT_DIRECT;
            if (query)
                flags |= WAVE_FORMAT_QUERY;
        }
        return unaMsAcmStreamDevice::internalOpen(query, timeout, flags, startDevice);
    }
    case unawe_DS:
        return MMSYSERR_NOTSUPPORTED;
    default:
        // ASIO and unknown back ends: no driver here.
        return MMSYSERR_NODRIVER;
    }
}

MMRESULT unaWaveDevice::internalClose(int32_t timeout)
{
    const MMRESULT r = unaMsAcmStreamDevice::internalClose(timeout);
    // Only a device that is really closed drops its event: after a failed close the loop may
    // still be running on it.
    if (waveEngine() == unawe_MME && inStream() == nullptr && !isOpen() && handleAt(1) != nullptr)
        f_handles[1].store(nullptr, std::memory_order_release);
    return r;
}

int32_t unaWaveDevice::execute(uint32_t /*globalIndex*/)
{
    const uint32_t cps = f_chunkPerSecond.load(relaxed);
    // Whole milliseconds, rounded down: 50 chunks per second give 20 ms, 30 give 33 ms.
    const uint32_t interval = 1000 / (cps != 0 ? cps : defaultChunksPerSecond);
    f_waitInterval = interval;

    platform::Event* events[maxHandles];
    while (!shouldStop()) {
        try {
            // The slots are copied afresh on each pass, so a replaced event is picked up by the
            // next wait.
            const uint32_t count = std::min(f_handlesCnt.load(relaxed), maxHandles);
            for (uint32_t i = 0; i < count; ++i)
                events[i] = handleAt(i);
            const int idx = platform::Event::waitAny(events, static_cast<int>(count), static_cast<int32_t>(interval));

            // Steps stop during a close, except while a flush is running.
            const bool closing = f_closing.load(relaxed) && !f_flushing.load(relaxed);
            if (!closing && idx >= 0 && static_cast<uint32_t>(idx) < count) {
                const uint32_t nonHdr = f_handlesNonHdrCnt.load(relaxed);
                WAVEHDR* header = nullptr;
                // Testing idx >= nonHdr first keeps the unsigned subtraction from wrapping. With
                // nonHdr = 2, idx 3 selects f_headers[1].
                if (static_cast<uint32_t>(idx) >= nonHdr && idx - nonHdr < static_cast<uint32_t>(maxHeaders))
                    header = f_headers[idx - nonHdr].load(std::memory_order_acquire);
                // Slot 0 and header slots count as signaled; a wake from slot 1 steps with false.
                const bool signaled = idx == 0 || static_cast<uint32_t>(idx) >= nonHdr;
                deviceStep(header, signaled);
            } else if (!f_realtime.load(relaxed) && !closing) {
                // Depth 0 means no bound. With depth 4, a timeout still steps at 3 in progress but
                // not at 4.
                const uint32_t depth = f_inOverCN.load(relaxed);
                if (depth == 0 || f_inProgress.load(relaxed) < static_cast<int32_t>(depth))
                    deviceStep(nullptr, false);
            }
            // A failed wait (an entry missing) costs one interval, never a busy loop.
            if (idx == platform::Event::WaitFailed)
                sleepThread(static_cast<int32_t>(interval));
            // No step runs while closing, so this pause keeps an event that stays set from
            // spinning the loop.
            if (closing)
                sleepThread(closingSleepMs);
        } catch (...) {
            // A failing step never ends the loop.
            countDroppedException();
        }
    }
    return 0;
}

bool unaWaveDevice::deviceStep(WAVEHDR* /*header*/, bool /*signaled*/)
{
    return true;
}

WAVEHDR* unaWaveDevice::newHeader(uint32_t sizeBytes, const void* data, bool prepare)
{
    auto* header = new (std::nothrow) WAVEHDR{};
    if (header == nullptr)
        return nullptr;
    if (sizeBytes > 0) {
        header->lpData = new (std::nothrow) char[sizeBytes]();
        if (header->lpData == nullptr) {
            delete header;
            return nullptr;
        }
        if (data != nullptr)
            std::memcpy(header->lpData, data, sizeBytes);
    }
    header->dwBufferLength = sizeBytes;
    // dwUser keeps the buffer's capacity, which growHeaderData compares against and updates.
    header->dwUser = sizeBytes;
    f_nextHdr.fetch_add(1, relaxed);
    if (prepare)
        prepareHeader(header);
    return header;
}

bool unaWaveDevice::growHeaderData(WAVEHDR* header, uint32_t sizeBytes)
{
    if (header == nullptr)
        return false;
    if (header->dwUser >= sizeBytes)
        return true;
    // Allocated before the old buffer is freed, so a failure leaves the header intact. The new
    // buffer is zeroed and the old contents are not carried over; dwBufferLength stays as it was.
    char* data = new (std::nothrow) char[sizeBytes]();
    if (data == nullptr)
        return false;
    delete[] header->lpData;
    header->lpData = data;
    header->dwUser = sizeBytes;
    return true;
}

bool unaWaveDevice::freeHeader(WAVEHDR*& header)
{
    if (header == nullptr)
        return false;
    try {
        // Unpreparing must come while the header and its buffer still exist.
        unprepareHeader(header);
    } catch (...) {
        // The header is freed all the same.
    }
    delete[] header->lpData;
    delete header;
    // Clearing the caller's pointer makes a second call return false instead of freeing twice.
    header = nullptr;
    return true;
}
