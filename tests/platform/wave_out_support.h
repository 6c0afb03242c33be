#pragma once
// Shared by the wave-out tests: a callback that records every notification, and format helpers.

#include "platform/MMSystem.h"
#include "platform/waveout/WaveOut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace waveout_test {

inline WAVEFORMATEX pcmFormat(uint32_t rateHz = 44100, uint16_t bits = 16, uint16_t channels = 1)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rateHz;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rateHz;
    f.cbSize = 0;
    return f;
}

struct Notification {
    uint32_t message;
    WAVEHDR* header;
    std::chrono::steady_clock::time_point at;
    uint32_t flagsSeen; // the header's flags when the callback ran
};

/// Collects notifications; pass &recorder as the instance and Recorder::callback as the callback.
class Recorder {
public:
    static void callback(void* hwo, uint32_t msg, uintptr_t instance, uintptr_t param1, uintptr_t)
    {
        auto* self = reinterpret_cast<Recorder*>(instance);
        auto* header = reinterpret_cast<WAVEHDR*>(param1);
        const uint32_t flags = header ? platform::loadWaveHeaderFlags(*header) : 0;
        {
            std::lock_guard lock(self->mutex_);
            self->handle_ = hwo;
            self->list_.push_back({msg, header, std::chrono::steady_clock::now(), flags});
        }
        self->cv_.notify_all();
        if (self->hook_)
            self->hook_(self, msg, header);
    }

    /// Waits until count WOM_DONE notifications have come; false on timeout.
    bool waitForDone(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return doneCountLocked() >= count; });
    }

    bool waitForMessage(uint32_t msg, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const Notification& n : list_)
                if (n.message == msg)
                    return true;
            return false;
        });
    }

    std::vector<Notification> done() const
    {
        std::lock_guard lock(mutex_);
        std::vector<Notification> out;
        for (const Notification& n : list_)
            if (n.message == WOM_DONE)
                out.push_back(n);
        return out;
    }

    std::vector<Notification> all() const
    {
        std::lock_guard lock(mutex_);
        return list_;
    }

    size_t doneCount() const
    {
        std::lock_guard lock(mutex_);
        return doneCountLocked();
    }

    void* handleSeen() const
    {
        std::lock_guard lock(mutex_);
        return handle_;
    }

    /// Runs on the notification thread after each notification was recorded.
    void (*hook_)(Recorder*, uint32_t msg, WAVEHDR* header) = nullptr;
    platform::HWAVEOUT handleForHook = nullptr;
    std::atomic<MMRESULT> hookResult{0};

private:
    size_t doneCountLocked() const
    {
        size_t n = 0;
        for (const Notification& x : list_)
            n += x.message == WOM_DONE;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Notification> list_;
    void* handle_ = nullptr;
};

/// count headers of lengthBytes each, with their data, zero-filled.
struct HeaderSet {
    HeaderSet(size_t count, uint32_t lengthBytes) : data(count, std::vector<char>(lengthBytes)), headers(count)
    {
        for (size_t i = 0; i < count; ++i) {
            headers[i].lpData = data[i].data();
            headers[i].dwBufferLength = lengthBytes;
            headers[i].dwUser = i;
        }
    }
    std::vector<std::vector<char>> data;
    std::vector<WAVEHDR> headers;
};

/// The device's played position in samples; the call's result is checked.
inline uint64_t playedSamples(platform::HWAVEOUT handle)
{
    uint64_t samples = ~0ull;
    EXPECT_EQ(platform::waveOutGetPosition(handle, &samples), MMSYSERR_NOERROR);
    return samples;
}

/// One notification per header of set, in the order they were written.
inline void expectInOrder(const std::vector<Notification>& done, const HeaderSet& set)
{
    ASSERT_EQ(done.size(), set.headers.size());
    for (size_t i = 0; i < done.size(); ++i)
        EXPECT_EQ(done[i].header, &set.headers[i]) << "notification " << i;
}

/// The PortAudio tests run on every server with VELMORA_AUDIO unset; silent switches them off.
inline bool silentForced()
{
    const char* mode = std::getenv("VELMORA_AUDIO");
    return mode && std::strcmp(mode, "silent") == 0;
}

/// The first PortAudio device that takes 44100 Hz, 16-bit mono, preferring the mapper's; or ~0u.
inline uint32_t playableDevice()
{
    using namespace platform;
    const WAVEFORMATEX f = pcmFormat();
    const uint32_t silent = waveOutGetSilentDeviceId();
    const uint32_t mapped = waveOutGetMapperTarget();
    if (mapped != silent && waveOutOpen(nullptr, mapped, &f, nullptr, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR)
        return mapped;
    for (uint32_t id = 0; id < silent; ++id)
        if (waveOutOpen(nullptr, id, &f, nullptr, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR)
            return id;
    return ~0u;
}

inline const char* const NoDevice =
    "no PortAudio output device here (no sound card, no PulseAudio server): the device "
    "list holds the silent device only; `scripts/pulse-null.sh start` gives one to test with";

} // namespace waveout_test
