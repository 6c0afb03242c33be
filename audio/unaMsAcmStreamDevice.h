#pragma once
// unaMsAcmStreamDevice: the common base of every audio device.
//
// A device is a worker thread (unaThread) that carries a source and a destination format, the
// chunk geometry derived from the master one (bytes per chunk, chunks per second), an optional
// input and output stream, a list of consumer devices and a data callback, and the open/close
// protocol with its timeouts and MMRESULT codes.
//
// Data flows two ways. In: a producer calls write(); the base queues the bytes in the input
// stream (descendants may hand them to hardware instead). Out: when the device has produced a
// chunk it calls deliverChunk(), which hands the chunk to onDataAvailable, then to write() of
// every consumer, then to the output stream.
//
// Threads: the owner (create, setSampling, open, close, wiring, destruction), producers (write,
// and deliverChunk of providers), the device's own thread and platform callback threads. The
// device lock is the object's reader/writer lock; open, close, applyFormat and the wiring take it
// exclusively, write and deliverChunk never take it. Streams, formats and callbacks are changed
// by the owner while no data flows (before open or after close); the data paths read them
// without a lock.

#include "core/unaAbstractStream.h"
#include "core/unaEvent.h"
#include "core/unaList.h"
#include "core/unaThread.h"
#include "platform/MMSystem.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class unaMsAcmStreamDevice;

/// Data callback: (sender device, the bytes, their count). Called on the thread that produced
/// or finished the data; the bytes belong to the caller and are valid only during the call.
using unaWaveDataEvent = std::function<void(unaMsAcmStreamDevice* sender, const void* data, uint32_t size)>;
/// Fired when the silence state changes; never fired here (silence detection is off).
using unaWaveOnThresholdEvent = std::function<void(unaMsAcmStreamDevice* sender, bool& passThrough)>;
/// Asked for the format of the device that feeds this one.
using unaWaveGetProviderFormatEvent = std::function<void(WAVEFORMATEX*& format)>;

/// Silence detection modes; only "none" is built.
enum unaWaveInSDMethods : uint32_t {
    unasdm_none = 0,
};

/// Hooks for codecs, drivers and signal processing that stay switched off in this system, so
/// the code paths have no place for them: silence detection other than unasdm_none (onThreshold
/// never fires), per-channel volume scaling (calcVolume measures the level, the data is never
/// scaled, so the level measured after scaling would be the same), the channel selection mask of
/// write and the channel mix mask of deliverChunk (-1 only: every channel passes), and codec
/// headers. Descendants add their own to this list where they have one.
class unaMsAcmStreamDevice : public unaThread {
public:
    /// Number of entries of the header table.
    static constexpr int32_t maxHeaders = 200;
    /// Number of per-channel entries of the volume tables.
    static constexpr uint32_t maxChannels = 256;
    /// Largest depth accepted by setOverNumIn.
    static constexpr uint32_t maxOverNum = 200;
    /// Lock timeout of the input and output memory streams made by the device.
    static constexpr int32_t streamLockTimeout = 100;

    /// Creates the events and, when asked, an input and an output memory stream (both owned).
    /// The thread is not started; no format is set (chunkSize and chunkPerSecond are 0).
    unaMsAcmStreamDevice(bool createInStream = true, bool createOutStream = true, uint32_t inOverNum = 0,
                         uint32_t outOverNum = 0, bool calcVolume = false);
    ~unaMsAcmStreamDevice() override;

    /// Closes the device (10012 ms), unlinks it from providers and consumers, frees the headers
    /// and stops the thread.
    void BeforeDestruction() override;

    // --- open, close, state ---------------------------------------------------------------------

    /// Opens the device: 0 on success and when it is already open; 12 when the device lock is not
    /// had within 1100 ms or the device does not report its opening within timeout ms; otherwise
    /// the code of the underlying device. query only asks whether the device could open.
    /// startDevice starts the device's own thread.
    MMRESULT open(bool query = false, int32_t timeout = 10002, uint32_t flags = 0, bool startDevice = true);
    /// Closes the device: 0 on success and for a closed device; 12 when the device lock is not
    /// had or the close is not reported within timeout ms.
    MMRESULT close(int32_t timeout = 10012);
    /// True while the device is open (a handle and the open completed).
    bool isOpen() const;

    // --- data -----------------------------------------------------------------------------------

    /// Takes size bytes; returns the count accepted, 0 when dropped. Any producer thread.
    uint32_t write(const void* buf, uint32_t size);
    /// Takes up to size bytes out of the output stream into buf. size 0 on a memory output stream
    /// reads exactly its first chunk, so buf must then hold the largest chunk ever written.
    /// 0 without an output stream.
    uint32_t read(void* buf, uint32_t size);
    /// Runs the device's flush.
    bool flush(bool waitForComplete = true);
    /// Bytes available in the input (isIn) or output stream; 0 without that stream.
    uint32_t getDataAvailable(bool isIn);
    /// Waits until the input (waitForInData) or output stream holds data: any data when
    /// expectedDataSize is 0, else at least that many bytes. timeout < 0 waits without limit
    /// when there is a stream.
    bool waitForData(bool waitForInData, int32_t timeout, uint32_t expectedDataSize = 0);
    /// Measured level of a channel; -1 gives the mean over the master format's channels.
    uint32_t getVolume(int32_t channel = -1);
    /// Text of a result code.
    std::string getErrorText(MMRESULT errorCode);
    /// Position in samples (see internalGetPosition).
    int64_t getPosition();

    // --- wiring ---------------------------------------------------------------------------------

    /// Makes device a consumer: every delivered chunk goes to its write(). Returns its index, or
    /// -1 when it is null, already a consumer, or the lock was not had within 1000 ms.
    /// removeOutStream releases this device's output stream in any case (lock had).
    int32_t addConsumer(unaMsAcmStreamDevice* device, bool removeOutStream = true);
    /// Removes a consumer; false when it was none or the lock was not had within 1000 ms.
    bool removeConsumer(unaMsAcmStreamDevice* device);
    /// Replaces the input or output stream; the old one is freed when owned. careDestroy: the
    /// device owns the new one. Returns stream, or null when the lock was not had (1000 ms).
    unaAbstractStream* assignStream(bool isInStream, unaAbstractStream* stream, bool careDestroy);
    /// Registers and unregisters a provider (a device that has this one among its consumers).
    void addProvider(unaMsAcmStreamDevice* device);
    void removeProvider(unaMsAcmStreamDevice* device);
    /// Unlinks this device from every provider and consumer.
    void detachFromAll();
    /// Consumer at index (null outside the list); number of consumers and providers.
    unaMsAcmStreamDevice* getConsumer(int32_t index);
    int32_t getConsumerCount();
    int32_t getProviderCount();

    /// True when the source format is the master format (chunkSize is the source's chunk size).
    bool getMasterIsSrc() { return internalGetMasterIsSrc(); }

    // --- properties -----------------------------------------------------------------------------

    uint32_t chunkSize() const { return f_chunkSize.load(std::memory_order_relaxed); }
    uint32_t dstChunkSize() const { return f_dstChunkSize.load(std::memory_order_relaxed); }
    uint32_t chunkPerSecond() const { return f_chunkPerSecond.load(std::memory_order_relaxed); }
    int64_t inBytes() const { return f_inBytes.load(std::memory_order_relaxed); }
    int64_t outBytes() const { return f_outBytes.load(std::memory_order_relaxed); }
    int64_t skipTotal() const { return f_skipTotal.load(std::memory_order_relaxed); }
    int64_t inOverloadTotal() const { return f_inOverloadTotal.load(std::memory_order_relaxed); }
    int64_t outOverloadTotal() const { return f_outOverloadTotal.load(std::memory_order_relaxed); }
    /// Source and destination formats: heap copies owned by the device, null until set. PCM and
    /// float formats are kept as 40-byte extensible records (WAVEFORMATEXTENSIBLE), other tags
    /// as plain copies; the tag tells which.
    const WAVEFORMATEX* srcFormatExt() const { return f_srcFormatExt; }
    const WAVEFORMATEX* dstFormatExt() const { return f_dstFormatExt; }
    const std::string& srcFormatInfo() const { return f_srcFormatInfo; }
    const std::string& dstFormatInfo() const { return f_dstFormatInfo; }
    unaAbstractStream* inStream() const { return f_inStream.load(std::memory_order_acquire); }
    unaAbstractStream* outStream() const { return f_outStream.load(std::memory_order_acquire); }
    int32_t inProgress() const { return f_inProgress.load(std::memory_order_relaxed); }
    uint32_t waitInterval() const { return f_waitInterval.load(std::memory_order_relaxed); }
    uint32_t handle() const { return f_handle.load(std::memory_order_relaxed); }

    bool calcVolume() const { return f_calcVolume.load(std::memory_order_relaxed); }
    void setCalcVolume(bool value);
    bool realTime() const { return f_realtime.load(std::memory_order_relaxed); }
    /// Setter of realTime; the base stores the value.
    virtual void setRealTime(bool value);
    uint32_t overNumIn() const { return f_inOverCN.load(std::memory_order_relaxed); }
    /// Input overload depth in chunks: ignored when unchanged or above 200; 0 switches the test off.
    void setOverNumIn(uint32_t value);
    uint32_t overNumOut() const { return f_outOverCN.load(std::memory_order_relaxed); }
    void setOverNumOut(uint32_t value);
    bool flushBeforeClose() const { return f_flushBeforeClose.load(std::memory_order_relaxed); }
    void setFlushBeforeClose(bool value) { f_flushBeforeClose.store(value, std::memory_order_relaxed); }
    uint32_t minVolumeLevel() const { return f_minVL.load(std::memory_order_relaxed); }
    /// A level above 0 forces volume measurement on; 0 restores the saved calcVolume.
    void setMinVolumeLevel(uint32_t value);
    uint32_t minActiveTime() const { return f_minAT.load(std::memory_order_relaxed); }
    void setMinActiveTime(uint32_t value) { f_minAT.store(value, std::memory_order_relaxed); }
    unaWaveInSDMethods silenceDetectionMode() const { return f_sdm; }
    /// Only unasdm_none is built.
    void setSilenceDetectionMode(unaWaveInSDMethods value) { f_sdm = value; }
    bool isSilence() const { return f_isSilence.load(std::memory_order_relaxed); }
    /// Channel masks: -1 is off, the only value kept; other values are not supported and ignored.
    int32_t channelMixMask() const { return f_channelMixMask; }
    void setChannelMixMask(int32_t value);
    int32_t channelConsumeMask() const { return f_channelConsumeMask; }
    void setChannelConsumeMask(int32_t value);

    /// Callbacks; set them while no data flows (before open).
    const unaWaveDataEvent& onDataAvailable() const { return f_onDA; }
    void setOnDataAvailable(unaWaveDataEvent handler) { f_onDA = std::move(handler); }
    const unaWaveOnThresholdEvent& onThreshold() const { return f_onThreshold; }
    void setOnThreshold(unaWaveOnThresholdEvent handler) { f_onThreshold = std::move(handler); }
    const unaWaveGetProviderFormatEvent& onGetProviderFormat() const { return f_onGetProviderFormat; }
    void setOnGetProviderFormat(unaWaveGetProviderFormatEvent handler) { f_onGetProviderFormat = std::move(handler); }

protected:
    // --- virtual slots --------------------------------------------------------------------------

    /// Stores a format (source when isSrc) and derives the chunk geometry; false when the device
    /// lock is not had within 1000 ms or format is null.
    virtual bool applyFormat(bool isSrc, const WAVEFORMATEX* format);
    /// The same for an extensible record; the stored copy is then an exact copy of it.
    virtual bool applyFormatExt(bool isSrc, const WAVEFORMATEX* format);
    /// Opens the underlying device. The base resets the overload count, clears both streams and
    /// signals the open event; descendants call it first, then open their hardware.
    virtual MMRESULT doOpen(uint32_t flags);
    /// Body of open.
    virtual MMRESULT internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice);
    /// Closes the underlying device. The base signals the close event and clears the memory streams.
    virtual MMRESULT doClose(int32_t timeout);
    /// Text of a result code; the base gives mmErrorText.
    virtual std::string internalGetErrorText(MMRESULT errorCode);
    /// Position in samples: (inBytes when the master is the source, else outBytes) divided by the
    /// destination format's bytes per sample and channels; 0 without a usable destination format.
    virtual int64_t internalGetPosition();
    /// Volume measurement and silence detection of one chunk; false drops the chunk.
    virtual bool checkDataChunk(const void* data, uint32_t size, const WAVEFORMATEX* format);
    virtual MMRESULT prepareHeader(WAVEHDR* header) = 0;
    virtual MMRESULT unprepareHeader(WAVEHDR* header) = 0;
    /// Unprepares and frees a header and its data, and sets the reference to null.
    virtual bool freeHeader(WAVEHDR*& header) = 0;
    /// After the device opened: resets the byte counters and the silence state.
    virtual MMRESULT afterOpen();
    /// After the device closed (closeResult is close's result): clears the measured levels.
    virtual void afterClose(MMRESULT closeResult);
    /// Body of close.
    virtual MMRESULT internalClose(int32_t timeout);
    /// Body of flush; the base does nothing and returns true.
    virtual bool internalFlush(bool waitForComplete);
    /// Body of write; the base queues the bytes in the input stream.
    virtual uint32_t internalWrite(const void* buf, uint32_t size);
    /// Format of the device feeding this one: onGetProviderFormat when set, else the first
    /// provider's destination (or source) format, else null.
    virtual const WAVEFORMATEX* getProviderFormat();
    virtual bool internalGetMasterIsSrc() = 0;

    // --- helpers for descendants ----------------------------------------------------------------

    /// Hands out a produced chunk: onDataAvailable, then every consumer's write, then the output
    /// stream. Returns the last taker's count (0 when nobody took it). Takes no lock; the buffer
    /// is passed on without copying. Runs on the producer's thread.
    uint32_t deliverChunk(const void* buf, uint32_t size, const WAVEFORMATEX* format);
    /// Reads up to size bytes from the input stream into buf, zero-filling the rest of buf.
    /// Returns the bytes read that passed checkDataChunk (counted in inBytes), else 0.
    uint32_t readInChunk(void* buf, uint32_t size, const WAVEFORMATEX* format);
    /// Silence detection; with unasdm_none every chunk passes and isSilence becomes false.
    bool detectSilence(const void* data, uint32_t size, const WAVEFORMATEX* format);
    /// Frees the input or output stream when the device owns it; the device then has none.
    void releaseStream(bool isIn);
    /// Frees every header of the table (last entry first); failures are ignored.
    void freeAllHeaders();

    // --- fields (shared ones are atomic) --------------------------------------------------------

    std::atomic<uint32_t> f_handle{0};
    std::atomic<bool> f_openDone{false};
    std::atomic<int64_t> f_inBytes{0};
    std::atomic<int64_t> f_outBytes{0};
    std::atomic<int64_t> f_skipTotal{0};
    std::atomic<bool> f_closing{false};
    std::atomic<bool> f_flushing{false};
    std::atomic<bool> f_realtime{false};
    std::atomic<uint32_t> f_chunkSize{0};
    std::atomic<uint32_t> f_dstChunkSize{0};
    std::atomic<uint32_t> f_chunkPerSecond{0};
    std::atomic<bool> f_flushBeforeClose{false};
    std::string f_srcFormatInfo;
    std::string f_dstFormatInfo;
    std::atomic<uint32_t> f_inOverCN{0};
    std::atomic<uint32_t> f_outOverCN{0};
    std::atomic<uint32_t> f_inOverSize{0};
    std::atomic<uint32_t> f_outOverSize{0};
    std::atomic<int64_t> f_inOverloadTotal{0};
    std::atomic<int64_t> f_outOverloadTotal{0};
    std::atomic<bool> f_careInStreamDestroy{false};
    std::atomic<bool> f_careOutStreamDestroy{false};
    std::atomic<bool> f_inStreamIsunaMemoryStream{false};
    std::atomic<bool> f_outStreamIsunaMemoryStream{false};
    /// Milliseconds of one wait of the device loop; 0 until the loop starts.
    std::atomic<uint32_t> f_waitInterval{0};
    std::atomic<bool> f_savedCV{false};
    std::atomic<bool> f_calcVolume{false};
    std::atomic<uint32_t> f_volume[maxChannels]{};
    std::atomic<uint32_t> f_setVolume[maxChannels]{};
    std::atomic<uint32_t> f_prevVolume[maxChannels]{};
    std::atomic<uint32_t> f_unVolume[maxChannels]{};
    bool f_needVolumeAdjust = false; // per-channel scaling: never switched on
    unaWaveDataEvent f_onDA;
    /// Header table of descendants that queue buffers; the device owns the headers.
    std::atomic<WAVEHDR*> f_headers[maxHeaders]{};
    /// Headers made by newHeader since the last freeAllHeaders.
    std::atomic<int32_t> f_nextHdr{0};
    /// Buffers handed to the hardware and not yet returned. Signed: a completion can be counted
    /// before the increment of the write that queued it.
    std::atomic<int32_t> f_inProgress{0};
    WAVEFORMATEX* f_srcFormatExt = nullptr;
    WAVEFORMATEX* f_dstFormatExt = nullptr;
    /// Auto-reset; signalled when the underlying device reports that it has opened or closed.
    unaEvent* f_openCloseEvent = nullptr;
    /// Auto-reset; wakes the device loop.
    unaEvent* f_deviceEvent = nullptr;
    std::atomic<unaAbstractStream*> f_inStream{nullptr};
    std::atomic<unaAbstractStream*> f_outStream{nullptr};
    unaList* f_consumers = nullptr;
    unaList* f_notifyDevices = nullptr;
    std::atomic<uint32_t> f_minAT{100};
    std::atomic<uint32_t> f_minVL{0};
    std::atomic<uint32_t> f_timeActive{0};
    std::atomic<bool> f_isSilence{false};
    std::atomic<bool> f_isSilencePrev{false};
    std::atomic<bool> f_isSilenceFirstTime{true};
    std::atomic<bool> f_passThrough{true};
    unaWaveInSDMethods f_sdm = unasdm_none;
    int32_t f_channelMixMask = -1;
    int32_t f_channelConsumeMask = -1;
    unaWaveOnThresholdEvent f_onThreshold;
    unaWaveGetProviderFormatEvent f_onGetProviderFormat;
};
