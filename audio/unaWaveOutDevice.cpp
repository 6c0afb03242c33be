#include "audio/unaWaveOutDevice.h"

#include "audio/unaWaveFormat.h"
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int32_t asioBufLockTimeoutMs = 1000;
constexpr int32_t positionLockTimeoutMs = 20;
// flush(true): steps of the wait for the last buffers to come back.
constexpr uint32_t flushWaitStepMs = 20;
constexpr int flushWaitSteps = 21;

/// Undoes the reentrance count of one write on every way out.
class ReentranceGuard {
public:
    explicit ReentranceGuard(std::atomic<int32_t>& counter) : counter_(counter), value_(counter.fetch_add(1) + 1) {}
    ~ReentranceGuard() { counter_.fetch_sub(1); }
    ReentranceGuard(const ReentranceGuard&) = delete;
    ReentranceGuard& operator=(const ReentranceGuard&) = delete;
    /// The count including this write.
    int32_t value() const { return value_; }

private:
    std::atomic<int32_t>& counter_;
    const int32_t value_;
};

} // namespace

unaWaveOutDevice::unaWaveOutDevice(uint32_t deviceID, bool mapped, bool direct, uint32_t overNum)
    : unaWaveDevice(deviceID, mapped, direct, false, overNum)
{
    f_asioBuf = unaCreate<unaMemoryStream>(asioBufLockTimeoutMs);
}

unaWaveOutDevice::~unaWaveOutDevice()
{
    unaFree(f_asioBuf);
}

// --- the service's device list ---------------------------------------------------------------------

uint32_t unaWaveOutDevice::getDeviceCount()
{
    return platform::waveOutGetNumDevs();
}

bool unaWaveOutDevice::getCaps(uint32_t deviceID, WAVEOUTCAPS& caps)
{
    return platform::waveOutGetDevCaps(deviceID, &caps) == MMSYSERR_NOERROR;
}

std::string unaWaveOutDevice::getErrorText(MMRESULT errorCode)
{
    std::string text;
    if (platform::waveOutGetErrorText(errorCode, text) == MMSYSERR_NOERROR)
        return std::to_string(errorCode) + " (" + text + ")";
    return mmErrorText(errorCode);
}

std::string unaWaveOutDevice::internalGetErrorText(MMRESULT errorCode)
{
    return getErrorText(errorCode);
}

// --- open and close --------------------------------------------------------------------------------

MMRESULT unaWaveOutDevice::doOpen(uint32_t flags)
{
    f_dwReentranceCnt = 0;
    MMRESULT r = unaWaveDevice::doOpen(flags);
    if (r != MMSYSERR_NOERROR)
        return r;
    if (waveEngine() != unawe_MME)
        return waveEngine() == unawe_DS ? MMSYSERR_NOTSUPPORTED : MMSYSERR_NODRIVER;

    const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
    const auto instance = reinterpret_cast<uintptr_t>(this);
    platform::HWAVEOUT hwo = nullptr;
    // Some devices take the format only as a plain record: offer the extensible one first.
    r = platform::waveOutOpen(&hwo, f_deviceID.load(relaxed), f_srcFormatExt, &waveOutProc, instance, flags);
    if (r != MMSYSERR_NOERROR) {
        WAVEFORMATEX* plain = nullptr;
        if (extToFormat(f_srcFormatExt, plain, false, 0))
            r = platform::waveOutOpen(&hwo, f_deviceID.load(relaxed), plain, &waveOutProc, instance, flags);
        std::free(plain);
    }
    if (r != MMSYSERR_NOERROR || query)
        return r;

    f_hwo.store(hwo, std::memory_order_release);
    f_handle = 1;
    if (smoothStartup()) {
        platform::waveOutPause(hwo);
        f_awaitingPrefill = true;
    } else {
        f_awaitingPrefill = false;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT unaWaveOutDevice::afterOpen()
{
    const MMRESULT r = unaWaveDevice::afterOpen();
    if (r == MMSYSERR_NOERROR) {
        f_inProgress = 0;
        f_outOfStream = 0;
        makeHeaderRing();
    }
    return r;
}

void unaWaveOutDevice::makeHeaderRing()
{
    // Made here rather than on first use, so the writer on the mixer's timer thread never
    // allocates; a slot still grows for a chunk larger than the format's (not in this system).
    const uint32_t chunk = chunkSize();
    if (chunk == 0)
        return;
    for (uint32_t slot = 0; slot < headerRingSlots; ++slot) {
        if (f_headers[slot].load(std::memory_order_acquire) != nullptr)
            continue;
        WAVEHDR* header = newHeader(chunk, nullptr, false);
        if (header == nullptr)
            return; // the writer makes the rest when it needs them
        header->dwBufferLength = 0;
        prepareHeader(header);
        f_headers[slot].store(header, std::memory_order_release);
    }
}

MMRESULT unaWaveOutDevice::doClose(int32_t timeout)
{
    const MMRESULT r = platform::waveOutClose(waveOutHandle());
    if (r == MMSYSERR_NOERROR)
        f_hwo.store(nullptr, std::memory_order_release);
    unaWaveDevice::doClose(timeout);
    return r;
}

void unaWaveOutDevice::beforeExecute()
{
    unaWaveDevice::beforeExecute();
    setPriority(platform::ThreadPriorityTimeCritical);
}

void unaWaveOutDevice::afterExecute()
{
    unaWaveDevice::afterExecute();
    if (platform::HWAVEOUT hwo = waveOutHandle()) {
        platform::waveOutPause(hwo);
        platform::waveOutReset(hwo);
    }
}

int64_t unaWaveOutDevice::internalGetPosition()
{
    // Under the lock, so that close cannot take the handle away meanwhile.
    if (!acquire(true, positionLockTimeoutMs))
        return 0;
    int64_t result = 0;
    uint64_t samples = 0;
    if (isOpen() && platform::waveOutGetPosition(waveOutHandle(), &samples) == MMSYSERR_NOERROR)
        result = static_cast<int64_t>(samples);
    releaseRO();
    return result;
}

int64_t unaWaveOutDevice::soundSystemUnderruns()
{
    if (!acquire(true, positionLockTimeoutMs))
        return 0;
    uint64_t count = 0;
    if (!isOpen() || platform::waveOutGetUnderruns(waveOutHandle(), &count) != MMSYSERR_NOERROR)
        count = 0;
    releaseRO();
    return static_cast<int64_t>(count);
}

// --- headers ---------------------------------------------------------------------------------------

MMRESULT unaWaveOutDevice::prepareHeader(WAVEHDR* header)
{
    platform::storeWaveHeaderFlags(*header, 0);
    return platform::waveOutPrepareHeader(waveOutHandle(), header);
}

MMRESULT unaWaveOutDevice::unprepareHeader(WAVEHDR* header)
{
    return platform::waveOutUnprepareHeader(waveOutHandle(), header);
}

bool unaWaveOutDevice::freeHeader(WAVEHDR*& header)
{
    // Close resets the output before it frees the headers; this covers the paths that do not
    // (no device thread, or a flush that waited instead of resetting), so the service never
    // plays from freed memory.
    if (header != nullptr && (platform::loadWaveHeaderFlags(*header) & WHDR_INQUEUE) != 0)
        if (platform::HWAVEOUT hwo = waveOutHandle())
            platform::waveOutReset(hwo);
    return unaWaveDevice::freeHeader(header);
}

MMRESULT unaWaveOutDevice::queueHeader(WAVEHDR* header)
{
    platform::storeWaveHeaderFlags(*header, platform::loadWaveHeaderFlags(*header) & ~WHDR_DONE);
    const MMRESULT r = platform::waveOutWrite(waveOutHandle(), header);
    if (r == MMSYSERR_NOERROR) {
        const int32_t inProgress = f_inProgress.fetch_add(1) + 1;
        if (f_awaitingPrefill.load() && inProgress > static_cast<int32_t>(prefillChunks)) {
            platform::waveOutRestart(waveOutHandle());
            f_awaitingPrefill = false;
        }
    }
    return r;
}

// --- write -----------------------------------------------------------------------------------------

uint32_t unaWaveOutDevice::internalWrite(const void* buf, uint32_t size)
{
    if (!isOpen() || f_inOverCN.load(relaxed) == 0)
        return unaWaveDevice::internalWrite(buf, size);
    return queueChunk(buf, size);
}

uint32_t unaWaveOutDevice::queueChunk(const void* buf, uint32_t size)
{
    const ReentranceGuard reentrance(f_dwReentranceCnt);
    const int32_t a = reentrance.value();
    if (a >= maxReentrance) {
        f_droppedChunks.fetch_add(1, relaxed);
        return 0; // lost, not counted
    }

    const int32_t depth = static_cast<int32_t>(f_inOverCN.load(relaxed));
    const bool overloaded = f_inProgress.load() > depth + 2;
    if (buf == nullptr || size == 0 || overloaded || !checkDataChunk(buf, size, f_srcFormatExt)) {
        // Only a write of its own is counted: a repeated chunk or a concurrent writer is not.
        if (overloaded && a < 2)
            f_inOverloadTotal.fetch_add(size, relaxed);
        if (overloaded)
            f_droppedChunks.fetch_add(1, relaxed);
        return 0;
    }

    const uint32_t slot = (f_hdrIndex.fetch_add(1u) + 1u) % headerRingSlots;

    if (!acquire(true, writeLockTimeoutMs)) {
        f_droppedChunks.fetch_add(1, relaxed);
        return 0; // lost, not counted
    }
    // The slot's header is made only under the lock and only while open: close frees the
    // headers with the lock held, so a header never appears under it or on a closed output.
    uint32_t result = 0;
    WAVEHDR* header = isOpen() ? f_headers[slot].load(std::memory_order_acquire) : nullptr;
    if (isOpen() && header == nullptr) {
        header = newHeader(size, buf, false);
        if (header != nullptr) {
            header->dwUser = size;
            header->dwBufferLength = 0;
            WAVEHDR* expected = nullptr;
            if (f_headers[slot].compare_exchange_strong(expected, header, std::memory_order_acq_rel)) {
                prepareHeader(header);
            } else {
                unaWaveDevice::freeHeader(header); // another writer filled the slot first
                header = expected;
            }
        }
    }

    // A slot whose header is still queued is skipped: the chunk is lost, not counted.
    if (header != nullptr && (platform::loadWaveHeaderFlags(*header) & WHDR_INQUEUE) == 0) {
        bool usable = true;
        if (header->dwUser < size) {
            if (platform::loadWaveHeaderFlags(*header) & WHDR_PREPARED)
                unprepareHeader(header);
            usable = growHeaderData(header, size);
            header->dwBufferLength = 0;
            prepareHeader(header);
        }
        if (usable) {
            std::memcpy(header->lpData, buf, size);
            header->dwBufferLength = size;
            if ((platform::loadWaveHeaderFlags(*header) & WHDR_PREPARED) == 0)
                prepareHeader(header);
            // Taken only when the output queued it: one that refuses (its sound system stopped
            // answering) drops the chunk, and the drop is counted below.
            if (queueHeader(header) == MMSYSERR_NOERROR) {
                result = size;
                if (f_onACF)
                    f_onACF(this, header->lpData, size);
                // Near-underrun: only this chunk is in the device. Pause until the queue has a
                // cushion again, and bridge the gap with the same chunk once more.
                if (f_inProgress.load() < static_cast<int32_t>(prefillChunks) && !f_awaitingPrefill.load()) {
                    if (smoothStartup()) {
                        platform::waveOutPause(waveOutHandle());
                        f_awaitingPrefill = true;
                    }
                    if (jitterRepeat()) {
                        f_repeatedChunks.fetch_add(1, relaxed);
                        internalWrite(buf, size);
                    }
                }
            }
        }
    }
    if (result == 0 && isOpen())
        f_droppedChunks.fetch_add(1, relaxed); // its slot was still queued, no memory, or refused
    releaseRO();
    return result;
}

// --- completion ------------------------------------------------------------------------------------

void unaWaveOutDevice::waveOutProc(void* /*hwo*/, uint32_t uMsg, uintptr_t dwInstance, uintptr_t dwParam1,
                                   uintptr_t /*dwParam2*/)
{
    if (dwInstance == 0 || uMsg != WOM_DONE || dwParam1 == 0)
        return;
    reinterpret_cast<unaWaveOutDevice*>(dwInstance)->onBufferDone(reinterpret_cast<WAVEHDR*>(dwParam1));
}

void unaWaveOutDevice::onBufferDone(WAVEHDR* header)
{
    // Buffers returned while the device thread stops are not counted back; the next open
    // starts from 0 again.
    if (shouldStop())
        return;
    f_inProgress.fetch_sub(1);
    // While close holds the lock this notification is lost; there is no retry.
    if (!acquire(true, doneLockTimeoutMs))
        return;
    deviceStep(header, true);
    releaseRO();
}

bool unaWaveOutDevice::deviceStep(WAVEHDR* header, bool signaled)
{
    const bool result = unaWaveDevice::deviceStep(header, signaled);
    if (shouldStop())
        return result;
    if (header != nullptr) {
        if (f_onACD)
            f_onACD(this, header->lpData, header->dwBufferLength);
        f_deviceEvent->setState(true);
    }
    if (f_flushing.load(relaxed) || header != nullptr || f_inOverCN.load(relaxed) >= 1 || inStream() == nullptr)
        return result;

    // overNum 0: writes wait in the input stream and the loop passes them on one chunk at a
    // time. They go to the queuing path directly (write would put them back into the stream),
    // and only while the output has room, so that no chunk is taken out just to be dropped.
    const uint32_t chunk = chunkSize();
    if (chunk == 0 || !isOpen() || getDataAvailable(true) < chunk || f_inProgress.load() > 2)
        return result;
    if (f_stepChunk.size() < chunk)
        f_stepChunk.resize(chunk);
    const uint32_t got = readInChunk(f_stepChunk.data(), chunk, f_srcFormatExt);
    if (got > 0)
        queueChunk(f_stepChunk.data(), got);
    return result;
}

// --- flush -----------------------------------------------------------------------------------------

bool unaWaveOutDevice::internalFlush(bool waitForComplete)
{
    if (!isOpen())
        return false;
    const uint32_t chunk = chunkSize();
    const WAVEFORMATEX* format = f_srcFormatExt;
    std::vector<uint8_t> silence(chunk, (format != nullptr && format->wBitsPerSample == 8) ? 128 : 0);
    f_flushing = true;

    if (!waitForComplete) {
        // What waits in the input stream (overNum 0) is dropped, all but the last chunk.
        while (status() == unatsRunning && chunk > 0 && getDataAvailable(true) > chunk)
            readInChunk(silence.data(), chunk, format);
        if (platform::HWAVEOUT hwo = waveOutHandle()) {
            platform::waveOutReset(hwo);
            platform::waveOutPause(hwo);
            // Paused with nothing queued: the next three buffers restart it, as after open.
            f_awaitingPrefill = true;
        }
        f_flushing = false;
    } else {
        const uint32_t count = f_inOverCN.load(relaxed);
        for (uint32_t i = 0; i < count; ++i) {
            write(silence.data(), chunk);
            platform::sleepMs(f_waitInterval.load(relaxed));
        }
        f_flushing = false;
        const bool ownThread = getThreadId() == platform::currentThreadId();
        for (int i = 0; i < flushWaitSteps; ++i) {
            if (!f_closing.load(relaxed) || status() != unatsRunning || ownThread || f_inProgress.load() <= 0)
                break;
            platform::sleepMs(flushWaitStepMs);
        }
    }
    return true;
}
