/*
 * Keeps one flag per event under its mutex, where waiting threads test and consume it. wait sleeps
 * on the event's own condition variable; waitAny registers one stack record with each event it
 * finds unset and sleeps on that. set raises the flag first and then wakes both kinds, so a woken
 * waitAny goes round again and tests the flags itself.
 */
#include "platform/Event.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;

// Deadline for a timeout in the event's convention; nullopt-like max for "no limit".
Clock::time_point deadlineFor(int32_t timeoutMs)
{
    if (timeoutMs == Event::Infinite)
        return Clock::time_point::max();
    // Widened before negating, so INT32_MIN does not overflow; -250 gives 250 ms.
    int64_t ms = timeoutMs < 0 ? -int64_t(timeoutMs) : int64_t(timeoutMs);
    return Clock::now() + std::chrono::milliseconds(ms);
}
} // namespace

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

Event::~Event() = default;

void Event::set()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    if (manualReset_)
        cv_.notify_all();
    else
        cv_.notify_one();
    // Each parked waitAny is woken even when the event resets automatically: the first to look
    // consumes the flag and the others find it down. mutex_ stays held because a record lives on
    // its waiter's stack and must not vanish during the loop.
    for (MultiWaiter* w : waiters_) {
        std::lock_guard<std::mutex> wl(w->mutex);
        w->fired = true;
        w->cv.notify_one();
    }
}

void Event::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

bool Event::tryConsumeLocked()
{
    if (!signaled_)
        return false;
    if (!manualReset_)
        signaled_ = false;
    return true;
}

bool Event::wait(int32_t timeoutMs)
{
    const auto deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    if (deadline == Clock::time_point::max())
        cv_.wait(lock, [this] { return signaled_; });
    else if (!cv_.wait_until(lock, deadline, [this] { return signaled_; }))
        return false;
    return tryConsumeLocked();
}

void Event::addWaiter(MultiWaiter* w)
{
    waiters_.push_back(w);
}

void Event::removeWaiter(MultiWaiter* w)
{
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Event::waitAny(Event* const* events, int count, int32_t timeoutMs)
{
    if (events == nullptr || count <= 0)
        return WaitFailed;
    for (int i = 0; i < count; ++i)
        if (events[i] == nullptr)
            return WaitFailed;

    const auto deadline = deadlineFor(timeoutMs);
    MultiWaiter waiter;
    for (;;) {
        // Check the events in order and park on each one that is not set. Lock order is
        // always event first, then waiter, as in set().
        int found = WaitTimeout;
        int registered = 0;
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> lock(events[i]->mutex_);
            if (events[i]->tryConsumeLocked()) {
                found = i;
                break;
            }
            events[i]->addWaiter(&waiter);
            registered = i + 1;
        }
        bool timedOut = false;
        if (found == WaitTimeout) {
            std::unique_lock<std::mutex> wl(waiter.mutex);
            if (deadline == Clock::time_point::max())
                waiter.cv.wait(wl, [&] { return waiter.fired; });
            else
                timedOut = !waiter.cv.wait_until(wl, deadline, [&] { return waiter.fired; });
            // A set that came before this left its flag up for the next pass; one that comes after
            // raises fired again and costs at most an extra pass.
            waiter.fired = false;
        }
        // When an event was found, only those before it hold the record: with just the third of
        // three set, registered is 2. They must drop it before waiter goes out of scope.
        for (int i = 0; i < registered; ++i) {
            std::lock_guard<std::mutex> lock(events[i]->mutex_);
            events[i]->removeWaiter(&waiter);
        }
        if (found != WaitTimeout)
            return found;
        if (timedOut) {
            // One last look, so an event set right at the deadline is not missed.
            for (int i = 0; i < count; ++i) {
                std::lock_guard<std::mutex> lock(events[i]->mutex_);
                if (events[i]->tryConsumeLocked())
                    return i;
            }
            return WaitTimeout;
        }
    }
}

} // namespace platform
