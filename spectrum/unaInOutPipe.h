#pragma once
// unaInOutPipe: base of the components that pass blocks of data along a chain.
//
// A pipe takes blocks through write() and hands what it produces (onNewData) to its consumers,
// which are pipes themselves; providers are the pipes that write into it. Activation runs one
// at a time (f_activateState) under the pipe's lock taken shared, opens or closes the pipe and,
// with autoActivate, switches the consumers the same way. A format provider sends its format
// record to its consumers when it changes (compared by CRC-32). With enableDataProxy set,
// write() only queues the block, and a proxy thread hands it to doWrite.
//
// Threads: write() may be called on any thread (in this system the output notification thread,
// every 20 ms); active, close and the linking calls usually come from the UI thread. Event
// handlers are set while no data flows (before the first write and activation). The write path
// allocates nothing unless a dump file is on.

#include "core/unaList.h"
#include "core/unaObject.h"
#include "spectrum/Component.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class unaInOutPipe;
class unaDataProxyThread;

/// A block of data passing the pipe (sender, data, length in bytes).
using unaPipeDataEvent = std::function<void(unaInOutPipe* sender, const void* data, uint32_t len)>;
/// A new format record was applied.
using unaPipeAfterFormatChangeEvent =
    std::function<void(unaInOutPipe* sender, unaInOutPipe* provider, const void* newFormat, uint32_t len)>;
/// A new format record is about to be applied; clearing allowFormatChange refuses it.
using unaPipeBeforeFormatChangeEvent = std::function<void(
    unaInOutPipe* sender, unaInOutPipe* provider, const void* newFormat, uint32_t len, bool& allowFormatChange)>;

/// The PCM part of a format record; it follows the record's first 32-bit field.
struct unaPCMFormat {
    uint32_t pcmSamplesPerSecond;
    uint32_t pcmBitsPerSample;
    uint32_t pcmNumChannels;
};

/// CRC-32 (the reflected 0xEDB88320 polynomial of zip and PNG) of len bytes; 0 for none.
uint32_t crc32(const void* data, uint32_t len);

class unaInOutPipe : public Component {
public:
    static constexpr int32_t counterCount = 8;
    /// ignoreProviderOptions bits.
    static constexpr uint32_t ipoIgnoreActivation = 0x1; // do not follow the provider's activation
    static constexpr uint32_t ipoIgnoreFormat = 0x2;     // do not accept the provider's format

    explicit unaInOutPipe(Component* owner = nullptr);
    ~unaInOutPipe() override;
    /// Deactivates (3000 ms), stops the proxy thread for good, unlinks from every provider and
    /// consumer, then the component tear-down.
    void BeforeDestruction() override;

    /// Hands a block to the pipe; provider may be null. The bytes accepted, 0 for a null or
    /// empty block or a block the proxy queue refused. Any thread.
    uint32_t write(const void* data, uint32_t len, unaInOutPipe* provider = nullptr);
    /// Reads produced bytes where a pipe keeps them (base: none).
    uint32_t read(void* data, uint32_t len) { return doRead(data, len); }
    uint32_t availableDataLen(int32_t index) { return getAvailableDataLen(index); }

    /// isActive(); while loading or designing, the requested state.
    bool active();
    /// Runs the activation routine with 3000 ms.
    void setActive(bool value) { activate(value, 3000); }
    /// Deactivates with timeout ms (0: 3000). provider is informational.
    bool close(int32_t timeout = 0, unaInOutPipe* provider = nullptr);

    /// The pipe's lock.
    bool enter(bool ro, int32_t timeout) { return f_lockObj->acquire(ro, timeout); }
    void leaveRO() { f_lockObj->releaseRO(); }
    void leaveWO() { f_lockObj->releaseWO(); }

    // Linking. Adding makes both sides know each other; removing unlinks both sides.
    bool addConsumer(unaInOutPipe* consumer, bool forceNewFormat = true)
    {
        return doAddConsumer(consumer, forceNewFormat);
    }
    void removeConsumer(unaInOutPipe* consumer) { doRemoveConsumer(consumer); }
    bool addProvider(unaInOutPipe* provider);
    void removeProvider(unaInOutPipe* provider);
    unaInOutPipe* getConsumer(int32_t index);
    unaInOutPipe* getProvider(int32_t index);
    int32_t getConsumerIndex(unaInOutPipe* value);
    int32_t getProviderIndex(unaInOutPipe* value);
    int32_t consumerCount() const { return f_consumers->count(); }
    int32_t providerCount() const { return f_providers->count(); }
    /// The first consumer; setting it replaces the first one.
    unaInOutPipe* consumer() { return getConsumer(0); }
    void setConsumer(unaInOutPipe* value);
    unaInOutPipe* providerOneAndOnly() { return getProvider(0); }
    int64_t position() { return getPosition(); }
    int64_t getPosition() { return doGetPosition(); }

    /// Byte counters; index 0 counts bytes written to the pipe and bytes passed on. 0 outside
    /// 0..counterCount-1.
    int64_t inBytes(int32_t index) const;
    int64_t outBytes(int32_t index) const;

    bool autoActivate() const { return f_autoActivate.load(std::memory_order_relaxed); }
    void setAutoActivate(bool value) { f_autoActivate.store(value, std::memory_order_relaxed); }
    uint32_t ignoreProviderOptions() const { return f_ipo.load(std::memory_order_relaxed); }
    void setIgnoreProviderOptions(uint32_t value) { f_ipo.store(value, std::memory_order_relaxed); }
    bool enableDataProcessing() const { return f_enableDP.load(std::memory_order_relaxed); }
    void setEnableDataProcessing(bool value) { doSetEnableDP(value); }
    bool enableDataProxy() const { return f_enableDataProxy.load(std::memory_order_relaxed); }
    /// Set while no data flows.
    void setEnableDataProxy(bool value) { f_enableDataProxy.store(value, std::memory_order_relaxed); }
    bool isFormatProvider() const { return f_isFormatProvider; }
    bool closing() const { return f_closing.load(std::memory_order_relaxed); }
    uint32_t formatCRC() const { return f_formatCRC.load(std::memory_order_relaxed); }
    /// The proxy thread (runs only with enableDataProxy).
    unaDataProxyThread* dataProxyThread() const { return f_dataProxyThread.get(); }

    /// Dump files: every block written (input) or passed on (output) is appended to the named
    /// file while the pipe is active. Names take effect at the next activation.
    std::string dumpInput() const;
    std::string dumpOutput() const;
    void setDumpInput(const std::string& fileName);
    void setDumpOutput(const std::string& fileName);

    // Set while no data flows.
    void setOnDataAvailable(unaPipeDataEvent handler) { f_dataAvail = std::move(handler); }
    void setOnDataDSP(unaPipeDataEvent handler) { f_dataDSP = std::move(handler); }
    void setOnAfterFormatChange(unaPipeAfterFormatChangeEvent handler) { f_afterFormatChange = std::move(handler); }
    void setOnBeforeFormatChange(unaPipeBeforeFormatChangeEvent handler) { f_beforeFormatChange = std::move(handler); }

    /// True while the pipe works (abstract).
    virtual bool isActive() = 0;

protected:
    friend class unaDataProxyThread;

    /// Handles a block on the calling thread (or the proxy thread); the bytes accepted.
    virtual uint32_t doWrite(const void* data, uint32_t len, unaInOutPipe* provider) = 0;
    virtual uint32_t doRead(void* data, uint32_t len);
    virtual uint32_t getAvailableDataLen(int32_t index);
    /// Base: true at once when active; otherwise zeroes the counters, clears f_closing and
    /// switches each dump on or off by its name.
    virtual bool doOpen();
    /// Base: stops the proxy thread and sets f_closing.
    virtual bool doClose();
    /// Passes a produced block on: f_dataDSP, every active consumer's write, the output dump,
    /// the counter, f_dataAvail. False for a null or empty block.
    virtual bool onNewData(const void* data, uint32_t len, unaInOutPipe* provider);
    /// A provider's format record. Base: f_beforeFormatChange (may refuse: false), a format
    /// provider passes it on to its consumers, f_afterFormatChange.
    virtual bool applyFormat(const void* data, uint32_t len, unaInOutPipe* provider, bool restoreActiveState);
    /// A heap copy (std::malloc; the caller frees it with std::free) of this pipe's format
    /// record and its size. Base: none (0).
    virtual uint32_t getFormatExchangeData(void*& data);
    virtual int64_t doGetPosition();
    /// Records provider in the provider list (1007 ms), once. True when it is listed.
    virtual bool doAddProvider(unaInOutPipe* provider);
    virtual void doRemoveProvider(unaInOutPipe* provider);
    /// Lists consumer (1005 ms) and records this pipe as its provider; a new consumer (or
    /// forceNewFormat) gets the format, and a new one is brought to this pipe's active state.
    virtual bool doAddConsumer(unaInOutPipe* consumer, bool forceNewFormat);
    virtual void doRemoveConsumer(unaInOutPipe* consumer);
    virtual void doSetEnableDP(bool value);

    /// A removed component that is a pipe leaves both lists (100 ms each).
    void Notification(Component* component, ComponentOperation operation) override;
    /// Completes loading; an activation requested meanwhile happens now.
    void Loaded() override;

    /// The activation routine; returns the active state at the end.
    bool activate(bool value, int32_t timeout);
    /// Sends this pipe's format record to the consumers when its CRC-32 changed.
    void checkFormat();
    void appendDump(bool input, const void* data, uint32_t len);

    bool f_isFormatProvider = false; // set by a derived constructor

private:
    void unlinkAll();
    /// Takes item out of list (exclusive lock within timeout); true when the lock was had.
    static bool removeFromList(unaObjectList* list, unaInOutPipe* item, int32_t timeout);

    unaPtr<unaObject> f_lockObj;
    std::atomic<bool> f_shouldActivate{false};
    std::atomic<bool> f_autoActivate{true};
    std::atomic<bool> f_enableDataProxy{false};
    std::atomic<bool> f_closing{false};
    std::atomic<int32_t> f_activateState{0}; // 0 idle, +1 activating, -1 deactivating
    std::atomic<bool> f_enableDP{true};
    mutable std::mutex f_dumpLock; // guards the two names and the appends
    std::string f_dumpOutput;
    std::string f_dumpInput;
    std::atomic<bool> f_dumpOutputOK{false};
    std::atomic<bool> f_dumpInputOK{false};
    std::atomic<uint32_t> f_ipo{0};
    std::atomic<int64_t> f_inBytes[counterCount]{};
    std::atomic<int64_t> f_outBytes[counterCount]{};
    unaPipeDataEvent f_dataAvail;
    unaPipeDataEvent f_dataDSP;
    unaPipeAfterFormatChangeEvent f_afterFormatChange;
    unaPipeBeforeFormatChangeEvent f_beforeFormatChange;
    std::atomic<uint32_t> f_formatCRC{0};
    unaPtr<unaObjectList> f_consumers;
    unaPtr<unaObjectList> f_providers;
    unaPtr<unaDataProxyThread> f_dataProxyThread;
};
