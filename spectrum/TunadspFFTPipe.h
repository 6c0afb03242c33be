#pragma once
// TunadspFFTPipe: keeps the latest block written to it and transforms it on a timer.
//
// write() (on the output notification thread, every 20 ms) copies the first 65536 bytes of each
// block into f_dataProxy while the pipe is active, holding the pipe's lock exclusively only for
// the copy (100 ms at most, otherwise the block is dropped; the next one replaces it anyway).
// Every updateInterval ms the timer thread takes the pipe's lock shared (100 ms at most), runs
// the FFT on that block (which takes the FFT object's lock: pipe lock first, always) and then
// fires onFFTDone, whether the transform ran or not. The pipe is active exactly while its timer
// runs. The write path allocates nothing.
//
// Threads: write() on any thread; active, updateInterval, channel and the FFT's settings from
// the UI thread; onFFTDone runs on the timer thread (set it before the pipe is switched on).

#include "core/unaMMTimer.h"
#include "spectrum/unaDspFFT.h"
#include "spectrum/unaInOutPipe.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class TunadspFFTPipe;

/// Fired after every timer tick (sender: the pipe); runs on the timer thread.
using TunadspFFTPipeEvent = std::function<void(TunadspFFTPipe* sender)>;

class TunadspFFTPipe : public unaInOutPipe {
public:
    /// Bytes of the latest block that are kept.
    static constexpr uint32_t dataProxySize = 65536;
    static constexpr uint32_t defaultUpdateIntervalMs = 100;

    /// The FFT (window 2), the timer (100 ms, not running) and the pipe's own parts.
    explicit TunadspFFTPipe(Component* owner = nullptr);
    ~TunadspFFTPipe() override;
    /// The pipe's tear-down (deactivation first), then the timer is stopped for good.
    void BeforeDestruction() override;

    /// The FFT object: window size, steps and format are set on it directly (while inactive).
    unaDspFFT* fft() const { return f_fft.get(); }
    uint32_t updateInterval() const { return f_timer->interval(); }
    void setUpdateInterval(uint32_t valueMs) { f_timer->setInterval(valueMs); }
    uint32_t channel() const { return f_channel.load(std::memory_order_relaxed); }
    void setChannel(uint32_t value) { f_channel.store(value, std::memory_order_relaxed); }
    const TunadspFFTPipeEvent& onFFTDone() const { return f_onFFTDone; }
    void setOnFFTDone(TunadspFFTPipeEvent handler) { f_onFFTDone = std::move(handler); }

    /// True exactly while the timer runs.
    bool isActive() override;

    /// The kept block (dataProxySize bytes); read it only under the pipe's lock.
    const uint8_t* dataProxy() const { return f_dataProxy; }

protected:
    uint32_t doWrite(const void* data, uint32_t len, unaInOutPipe* provider) override;
    uint32_t doRead(void* data, uint32_t len) override;
    uint32_t getAvailableDataLen(int32_t index) override;
    bool doOpen() override;
    bool doClose() override;
    /// Keeps a copy of the record and sets the FFT's format from the unaPCMFormat that follows
    /// its first 32-bit field (pipe lock exclusive, 100 ms), then the inherited step. False for
    /// a record too short to hold it or when the lock is not had.
    bool applyFormat(const void* data, uint32_t len, unaInOutPipe* provider, bool restoreActiveState) override;
    /// A heap copy of the kept record (pipe lock shared, 100 ms).
    uint32_t getFormatExchangeData(void*& data) override;
    /// Called on the timer thread between a tick's window check and its transform, with the
    /// pipe's lock held shared. A subclass may act here as the UI would in the middle of a tick;
    /// the base does nothing.
    virtual void afterWindowCheck() {}

private:
    void timerTick();
    /// True when the FFT's window and format read only inside f_dataProxy from this channel.
    bool windowFits(uint32_t channel) const;

    unaPtr<unaDspFFT> f_fft;
    unaPtr<unaMMTimer> f_timer;
    alignas(8) uint8_t f_dataProxy[dataProxySize];
    std::atomic<uint32_t> f_channel{0};
    std::vector<uint8_t> f_localFormat; // guarded by the pipe's lock
    uint32_t f_localFormatSize = 0;
    TunadspFFTPipeEvent f_onFFTDone;
};
