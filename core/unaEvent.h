#pragma once
// unaEvent: one event object (manual or automatic reset) owned by an engine object.
//
// A thin wrapper of platform::Event. Any thread may set, reset or wait on it.

#include "core/unaObject.h"
#include "platform/Event.h"

#include <cstdint>
#include <string>

class unaEvent : public unaObject {
public:
    /// manualReset: stays set until reset (otherwise one wait consumes it); initialState: set
    /// from the start. The name is kept for reference only: events are private to the process
    /// here, so two events of the same name are still two events.
    explicit unaEvent(bool manualReset = false, bool initialState = false, const std::string& name = {});

    /// The underlying event, for waits on several events at once.
    platform::Event* handle() { return &f_handle; }
    const std::string& name() const { return f_name; }

    /// true sets the event, false resets it.
    void setState(bool signaled = true);
    /// Waits up to timeout ms (-1: no limit; other negatives count as their absolute value).
    /// True only when the event was signalled in that time.
    bool waitFor(int32_t timeout);

private:
    platform::Event f_handle;
    std::string f_name;
};
