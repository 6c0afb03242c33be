#pragma once
// A wave device without hardware for the device tests: it opens and closes at once (or, when
// told, fails or never reports), counts what the bases ask of it, and exposes the protected
// steps and fields the tests look at.

#include "audio/unaWaveDevice.h"
#include "core/lock_holder_support.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

class TestWaveDevice : public unaWaveDevice {
public:
    explicit TestWaveDevice(bool isIn = false, uint32_t overNum = 0, bool calcVolume = false, bool mapped = false,
                            bool direct = false)
        : unaWaveDevice(WAVE_MAPPER, mapped, direct, isIn, overNum)
    {
        if (calcVolume)
            f_calcVolume = true;
    }

    // Knobs.
    std::atomic<MMRESULT> openResult{MMSYSERR_NOERROR};
    std::atomic<MMRESULT> closeResult{MMSYSERR_NOERROR};
    std::atomic<bool> reportOpen{true};
    std::atomic<bool> reportClose{true};
    std::atomic<bool> throwInStep{false};
    /// Counts doClose calls outside the device (for a device that is freed).
    std::atomic<int>* closeCounter = nullptr;
    /// Called from internalWrite before the base takes the bytes (sees the state at that moment).
    std::function<void(const void* data, uint32_t size)> onWriteCalled;
    /// Called from deviceStep (on the loop thread).
    std::function<void(WAVEHDR* header, bool signaled)> onStep;

    // What happened.
    std::atomic<uint32_t> lastOpenFlags{0};
    std::atomic<int> doOpenCalls{0};
    std::atomic<int> doCloseCalls{0};
    std::atomic<int> prepareCalls{0};
    std::atomic<int> unprepareCalls{0};
    std::atomic<int> stepsSignaled{0};
    std::atomic<int> stepsUnsignaled{0};
    std::atomic<int> writeCalls{0};

    int steps() const { return stepsSignaled + stepsUnsignaled; }

    // The protected surface the tests use.
    using unaMsAcmStreamDevice::applyFormat;
    using unaMsAcmStreamDevice::applyFormatExt;
    using unaMsAcmStreamDevice::checkDataChunk;
    using unaMsAcmStreamDevice::deliverChunk;
    using unaMsAcmStreamDevice::freeAllHeaders;
    using unaMsAcmStreamDevice::readInChunk;
    using unaWaveDevice::freeHeader;
    using unaWaveDevice::handleAt;
    using unaWaveDevice::newHeader;

    unaEvent* deviceEvent() { return f_deviceEvent; }
    uint32_t inOverSize() const { return f_inOverSize; }
    uint32_t outOverSize() const { return f_outOverSize; }
    bool noCaps() const { return f_noCaps; }
    void clearNoCaps() { f_noCaps = false; }
    void setClosing(bool closing, bool flushing)
    {
        f_closing = closing;
        f_flushing = flushing;
    }
    void setHeader(int index, WAVEHDR* header) { f_headers[index] = header; }
    WAVEHDR* header(int index) const { return f_headers[index]; }
    int32_t nextHdr() const { return f_nextHdr; }
    void setHandle(uint32_t index, platform::Event* event) { f_handles[index] = event; }

protected:
    MMRESULT doOpen(uint32_t flags) override
    {
        lastOpenFlags = flags;
        ++doOpenCalls;
        MMRESULT r = unaWaveDevice::doOpen(flags);
        if (r != MMSYSERR_NOERROR)
            return r;
        if (openResult != MMSYSERR_NOERROR)
            return openResult;
        if (!reportOpen)
            f_openCloseEvent->setState(false); // the base reported it; take that back
        f_handle = 1;
        return MMSYSERR_NOERROR;
    }

    MMRESULT doClose(int32_t timeout) override
    {
        ++doCloseCalls;
        if (closeCounter != nullptr)
            ++*closeCounter;
        if (closeResult != MMSYSERR_NOERROR)
            return closeResult;
        MMRESULT r = unaWaveDevice::doClose(timeout);
        if (!reportClose)
            f_openCloseEvent->setState(false);
        return r;
    }

    uint32_t internalWrite(const void* buf, uint32_t size) override
    {
        ++writeCalls;
        if (onWriteCalled)
            onWriteCalled(buf, size);
        return unaWaveDevice::internalWrite(buf, size);
    }

    MMRESULT prepareHeader(WAVEHDR* header) override
    {
        ++prepareCalls;
        header->dwFlags = (header->dwFlags | WHDR_PREPARED) & ~WHDR_DONE;
        return MMSYSERR_NOERROR;
    }

    MMRESULT unprepareHeader(WAVEHDR* header) override
    {
        ++unprepareCalls;
        header->dwFlags &= ~WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }

    MMRESULT queueHeader(WAVEHDR* /*header*/) override { return MMSYSERR_NOERROR; }

    bool internalGetMasterIsSrc() override { return true; }

    bool deviceStep(WAVEHDR* header, bool signaled) override
    {
        (signaled ? stepsSignaled : stepsUnsignaled)++;
        if (onStep)
            onStep(header, signaled);
        if (throwInStep)
            throw std::runtime_error("step failed");
        return unaWaveDevice::deviceStep(header, signaled);
    }
};
