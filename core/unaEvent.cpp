#include "core/unaEvent.h"

unaEvent::unaEvent(bool manualReset, bool initialState, const std::string& name)
    : f_handle(manualReset, initialState), f_name(name)
{
}

void unaEvent::setState(bool signaled)
{
    if (signaled)
        f_handle.set();
    else
        f_handle.reset();
}

bool unaEvent::waitFor(int32_t timeout)
{
    if (timeout == -1)
        return f_handle.wait(platform::Event::Infinite);
    if (timeout < 0) // the absolute value; the most negative one has none in 32 bits
        timeout = timeout == INT32_MIN ? INT32_MAX : -timeout;
    return f_handle.wait(timeout);
}
