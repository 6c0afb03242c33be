#pragma once
// A thread that takes an object's lock in one mode, reports it, and keeps the hold until it is
// told to let go (or the holder is destroyed). Tests use it to see how others fare meanwhile.

#include "core/unaObject.h"
#include "platform/Event.h"

#include <atomic>
#include <thread>

class LockHolder {
public:
    LockHolder(unaObject& obj, bool ro, int32_t timeoutMs = 5000) : held_(true, false), letGo_(true, false)
    {
        thread_ = std::thread([this, &obj, ro, timeoutMs] {
            ok_ = obj.acquire(ro, timeoutMs);
            held_.set();
            letGo_.wait(platform::Event::Infinite);
            if (ok_)
                obj.releaseRO();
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
