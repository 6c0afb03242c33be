#pragma once
// Test doubles for the pipe tests: a pipe that records what reaches it, a counter that can be
// waited on, and a thread that holds a pipe's lock until told to let go.

#include "core/lock_holder_support.h"
#include "platform/Event.h"
#include "platform/ThreadId.h"
#include "spectrum/unaInOutPipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

/// A count that threads raise and a test waits on.
class WaitableCount {
public:
    void raise()
    {
        std::lock_guard<std::mutex> g(m_);
        ++n_;
        cv_.notify_all();
    }
    int64_t value()
    {
        std::lock_guard<std::mutex> g(m_);
        return n_;
    }
    /// True when the count reached n within ms.
    bool waitFor(int64_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return n_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int64_t n_ = 0;
};

/// A pipe that is active between doOpen and doClose and records every block handed to doWrite
/// (contents, provider, thread). doWrite can be held at a gate.
class RecordingPipe : public unaInOutPipe {
public:
    explicit RecordingPipe(Component* owner = nullptr) : unaInOutPipe(owner) {}

    using unaInOutPipe::activate;

    bool isActive() override { return on_.load(); }
    void setFormatProvider(bool value) { f_isFormatProvider = value; }
    /// The record this pipe hands out as a format provider.
    void setFormatRecord(std::vector<uint8_t> record)
    {
        std::lock_guard<std::mutex> g(m_);
        format_ = std::move(record);
    }
    bool applyFormatNow(const void* data, uint32_t len, unaInOutPipe* provider)
    {
        return applyFormat(data, len, provider, false);
    }

    std::vector<std::vector<uint8_t>> blocks()
    {
        std::lock_guard<std::mutex> g(m_);
        return blocks_;
    }
    std::vector<unaInOutPipe*> providers()
    {
        std::lock_guard<std::mutex> g(m_);
        return providers_;
    }
    std::vector<uint32_t> threads()
    {
        std::lock_guard<std::mutex> g(m_);
        return threads_;
    }

    WaitableCount written;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> formatsApplied{0};
    platform::Event entered{false, false}; // set when doWrite begins
    platform::Event gate{true, true};      // doWrite waits for it (open by default)
    std::atomic<bool> throwInWrite{false}; // doWrite raises an exception once it has recorded the block

protected:
    uint32_t doWrite(const void* data, uint32_t len, unaInOutPipe* provider) override
    {
        entered.set();
        gate.wait(20000);
        {
            std::lock_guard<std::mutex> g(m_);
            const auto* p = static_cast<const uint8_t*>(data);
            blocks_.emplace_back(p, p + len);
            providers_.push_back(provider);
            threads_.push_back(platform::currentThreadId());
        }
        onNewData(data, len, this);
        written.raise();
        if (throwInWrite)
            throw std::runtime_error("doWrite failed");
        return len;
    }
    bool doOpen() override
    {
        const bool result = unaInOutPipe::doOpen();
        ++opens;
        on_ = true;
        return result;
    }
    bool doClose() override
    {
        ++closes;
        on_ = false;
        return unaInOutPipe::doClose();
    }
    bool applyFormat(const void* data, uint32_t len, unaInOutPipe* provider, bool restore) override
    {
        ++formatsApplied;
        return unaInOutPipe::applyFormat(data, len, provider, restore);
    }
    uint32_t getFormatExchangeData(void*& data) override
    {
        std::lock_guard<std::mutex> g(m_);
        data = nullptr;
        if (format_.empty())
            return 0;
        data = std::malloc(format_.size());
        std::memcpy(data, format_.data(), format_.size());
        return uint32_t(format_.size());
    }

private:
    std::atomic<bool> on_{false};
    std::mutex m_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<unaInOutPipe*> providers_;
    std::vector<uint32_t> threads_;
    std::vector<uint8_t> format_;
};

/// Holds a pipe's lock (exclusively unless ro) on a thread of its own until release().
class PipeLockHolder : public LockHolder {
public:
    PipeLockHolder(unaInOutPipe& pipe, bool ro)
        : LockHolder([&pipe, ro] { return pipe.enter(ro, 5000); },
                     [&pipe, ro] { ro ? pipe.leaveRO() : pipe.leaveWO(); })
    {
    }
};

/// A block whose byte i is (i * 7 + seed) mod 251, so shifted or cut copies are told apart.
inline std::vector<uint8_t> patternBlock(size_t size, uint32_t seed = 0)
{
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t((i * 7 + seed) % 251);
    return b;
}
