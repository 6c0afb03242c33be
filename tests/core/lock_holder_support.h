#pragma once
// A thread that takes a lock, reports it, and keeps the hold until it is told to let go (or the
// holder is destroyed). Tests use it to see how others fare meanwhile. The lock is an object's
// reader/writer lock, or anything given as a take and a give function.

#include "core/unaObject.h"
#include "platform/Event.h"

#include <atomic>
#include <functional>
#include <thread>

class LockHolder {
public:
    LockHolder(unaObject& obj, bool ro, int32_t timeoutMs = 5000)
        : LockHolder([&obj, ro, timeoutMs] { return obj.acquire(ro, timeoutMs); }, [&obj] { obj.releaseRO(); })
    {
    }
    /// take runs on the holder's thread and tells whether the lock was had; give runs there too,
    /// only after a successful take.
    LockHolder(std::function<bool()> take, std::function<void()> give) : held_(true, false), letGo_(true, false)
    {
        thread_ = std::thread([this, take = std::move(take), give = std::move(give)] {
            ok_ = take();
            held_.set();
            letGo_.wait(platform::Event::Infinite);
            if (ok_)
                give();
        });
        held_.wait(platform::Event::Infinite);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holds() const { return ok_; }
    void release()
    {
        letGo_.set();
        if (thread_.joinable())
            thread_.join();
    }

private:
    platform::Event held_;
    platform::Event letGo_;
    std::atomic<bool> ok_{false};
    std::thread thread_;
};
