#pragma once
// Shared by the output device tests: the device with its protected state exposed, a tap that
// records what onAfterChunkFeed and onAfterChunkDone deliver, and chunk helpers. Every test runs
// on the silent device: VELMORA_AUDIO=silent is set before the first call into the service.

#include "audio/unaWaveOutDevice.h"
#include "poll_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wave_out_test {

inline const bool silentOnly = [] { return setenv("VELMORA_AUDIO", "silent", 1) == 0; }();

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// The output device with the state the tests look at.
class ProbeWaveOut : public unaWaveOutDevice {
public:
    using unaMsAcmStreamDevice::applyFormatExt;
    using unaWaveOutDevice::unaWaveOutDevice;

    bool awaitingPrefill() const { return f_awaitingPrefill; }
    uint32_t hdrIndex() const { return f_hdrIndex; }
    void setHdrIndex(uint32_t value) { f_hdrIndex = value; }
    WAVEHDR* header(int index) const { return f_headers[index]; }
    int32_t nextHdr() const { return f_nextHdr; }
    int32_t reentrance() const { return f_dwReentranceCnt; }
};

/// A chunk of sampleCount 16-bit samples, all of value marker.
inline Bytes chunk(int16_t marker, uint32_t sampleCount = 882)
{
    std::vector<int16_t> samples(sampleCount, marker);
    Bytes bytes(sampleCount * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

inline uint32_t write(unaWaveOutDevice& dev, const Bytes& bytes)
{
    return dev.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

/// Records every feed and done notification of a device. Attach it before open; it must
/// outlive the device's open period.
class Tap {
public:
    struct Entry {
        const void* data; // the header's buffer
        Bytes bytes;      // a copy of what it held during the call
        Clock::time_point at;
    };

    void attach(unaWaveOutDevice& dev)
    {
        dev.setOnAfterChunkFeed(
            [this](unaMsAcmStreamDevice*, const void* data, uint32_t size) { add(fed_, data, size); });
        dev.setOnAfterChunkDone([this](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            add(done_, data, size);
            if (onDone)
                onDone();
        });
    }

    size_t fedCount()
    {
        std::lock_guard lock(mutex_);
        return fed_.size();
    }
    size_t doneCount()
    {
        std::lock_guard lock(mutex_);
        return done_.size();
    }
    Entry fed(size_t index)
    {
        std::lock_guard lock(mutex_);
        return fed_.at(index);
    }
    Entry done(size_t index)
    {
        std::lock_guard lock(mutex_);
        return done_.at(index);
    }
    std::vector<Entry> doneEntries()
    {
        std::lock_guard lock(mutex_);
        return done_;
    }

    /// Waits until at least count done notifications came; false after timeoutMs.
    bool waitDone(size_t count, int64_t timeoutMs)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_.size() >= count; });
    }

    /// Runs on the notification thread after each done entry was recorded.
    std::function<void()> onDone;

private:
    void add(std::vector<Entry>& list, const void* data, uint32_t size)
    {
        {
            std::lock_guard lock(mutex_);
            const auto* p = static_cast<const uint8_t*>(data);
            list.push_back({data, Bytes(p, p + size), Clock::now()});
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> fed_;
    std::vector<Entry> done_;
};

using ::waitUntil;

} // namespace wave_out_test
