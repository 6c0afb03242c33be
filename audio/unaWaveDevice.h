#pragma once
// unaWaveDevice: the stream device base as a PCM wave device.
//
// Adds the target device number and open options (mapped, direct), setSampling by which the
// owner sets the PCM format, the buffer header records (WAVEHDR) of devices that queue buffers,
// the choice of back end (only the classic multimedia one, MME, exists), and the device loop:
// the thread body that waits on a small set of events and calls deviceStep each time one is
// signalled or the wait times out.
//
// How the loop works: at every open the wait set is rebuilt. Entry 0 is the device event
// (anyone may signal it to get a deviceStep(null, true) on the loop thread), entry 1 the input
// stream's data event (a write into the input stream gives deviceStep(null, false)), or, for a
// device without an input stream, an event of the device's own. A wait that times out also
// calls deviceStep(null, false) unless the device is real-time or closing. The loop runs from
// open (with startDevice) until close stops the thread.

#include "audio/unaMsAcmStreamDevice.h"
#include "platform/Event.h"

#include <atomic>
#include <cstdint>

/// Audio back ends; only MME is built. The others answer open with 8 (DirectSound) or 6.
enum unaWaveEngine : uint32_t {
    unawe_MME = 0,
    unawe_ASIO = 1,
    unawe_DS = 2,
};

class unaWaveDevice : public unaMsAcmStreamDevice {
public:
    /// Number of entries of the wait set.
    static constexpr uint32_t maxHandles = 256;

    /// An output-side device (isIn false) gets an input stream, an input-side device an output
    /// stream; both overload depths are overNum (chunks that may wait before more are dropped or
    /// refused; 0 switches the test off). deviceID WAVE_MAPPER selects the system's mapper.
    explicit unaWaveDevice(uint32_t deviceID = WAVE_MAPPER, bool mapped = false, bool direct = false, bool isIn = false,
                           uint32_t overNum = 0);
    ~unaWaveDevice() override;

    /// Sets the master format to PCM with these values and derives the chunk geometry.
    bool setSampling(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels);
    /// Sets the master format (a plain record) and derives the chunk geometry.
    bool setSampling(const WAVEFORMATEX* pcmFormat);

    uint32_t deviceId() const { return f_deviceID.load(std::memory_order_relaxed); }
    /// A new number marks the capabilities as to be read again.
    void setDeviceId(uint32_t value);
    unaWaveEngine waveEngine() const { return f_waveEngine.load(std::memory_order_relaxed); }
    /// A new back end closes the device when it is open (10012 ms).
    void setWaveEngine(unaWaveEngine value);
    bool mapped() const { return f_mapped.load(std::memory_order_relaxed); }
    void setMapped(bool value) { f_mapped.store(value, std::memory_order_relaxed); }
    bool direct() const { return f_direct.load(std::memory_order_relaxed); }
    void setDirect(bool value) { f_direct.store(value, std::memory_order_relaxed); }

protected:
    /// The device loop; runs on the device's own thread.
    int32_t execute(uint32_t globalIndex) override;
    /// Builds the wait set and the open flags (flags 0: CALLBACK_FUNCTION, plus WAVE_MAPPED,
    /// WAVE_FORMAT_DIRECT and WAVE_FORMAT_QUERY as mapped, direct and query say), then opens.
    MMRESULT internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice) override;
    /// Closes; a device without an input stream then drops its own event from the wait set.
    MMRESULT internalClose(int32_t timeout) override;
    /// Unprepares and frees the header and its data buffer; false for null.
    bool freeHeader(WAVEHDR*& header) override;

    /// Hands a prepared header to the hardware.
    virtual MMRESULT queueHeader(WAVEHDR* header) = 0;
    /// One service step of the device; header is null except for header events, signaled tells
    /// an event from a timeout or an input-stream event. The base does nothing and returns true.
    /// Called on the loop thread and possibly on platform callback threads at the same time.
    virtual bool deviceStep(WAVEHDR* header, bool signaled);

    /// A zero-filled header with a zero-filled data buffer of sizeBytes bytes (none for 0),
    /// holding a copy of data when given; dwBufferLength and dwUser (the allocated size) are
    /// sizeBytes. prepare calls prepareHeader. Null when memory is short. Free it with freeHeader.
    WAVEHDR* newHeader(uint32_t sizeBytes, const void* data, bool prepare);
    /// Grows the header's data buffer to hold sizeBytes (contents are not kept) and records the
    /// new allocated size in dwUser; the header must not be prepared. False when memory is short.
    bool growHeaderData(WAVEHDR* header, uint32_t sizeBytes);

    /// Entry index of the wait set, null when unset.
    platform::Event* handleAt(uint32_t index) const;

    std::atomic<uint32_t> f_deviceID{WAVE_MAPPER};
    /// Capabilities must be read again; set whenever deviceId or waveEngine changes.
    std::atomic<bool> f_noCaps{true};
    std::atomic<bool> f_mapped{false};
    std::atomic<bool> f_direct{false};
    /// The wait set of the device loop. Entries are replaced only while the loop is stopped;
    /// the loop reads them again at every pass.
    std::atomic<platform::Event*> f_handles[maxHandles]{};
    std::atomic<uint32_t> f_handlesCnt{0};
    std::atomic<uint32_t> f_handlesNonHdrCnt{0};
    std::atomic<unaWaveEngine> f_waveEngine{unawe_MME};

private:
    // The event of a device without an input stream (auto-reset). It lives as long as the
    // device: a loop that outlives a close (its stop timed out) may still be waiting on it.
    platform::Event f_ownEvent{false, false};
};
