#include "platform/RealtimeKit.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <systemd/sd-bus.h>

// How it works: one connection to the system bus (sd-bus), opened on the first call and kept for
// the life of the process; sd-bus objects are not thread-safe, so every call holds one mutex. A
// method call gives up after a second, so a service that hangs cannot hold up a starting thread
// for long. A bus that cannot be reached is tried again at the next call.

namespace platform {

namespace {

constexpr const char* service = "org.freedesktop.RealtimeKit1";
constexpr const char* objectPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* interfaceName = "org.freedesktop.RealtimeKit1";
constexpr uint64_t callTimeoutUs = 1000000;

class DbusRealtimeKit : public RealtimeKit {
public:
    int maxRealtimePriority(std::string& why) override
    {
        int32_t value = 0;
        return getProperty("MaxRealtimePriority", 'i', &value, why) ? value : 0;
    }

    int64_t rttimeUsecMax(std::string& why) override
    {
        int64_t value = 0;
        return getProperty("RTTimeUSecMax", 'x', &value, why) ? value : 0;
    }

    bool makeThreadRealtime(pid_t pid, pid_t tid, uint32_t priority, std::string& why) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connect(why))
            return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_, service, objectPath, interfaceName, "MakeThreadRealtimeWithPID", &error,
                                         &reply, "ttu", uint64_t(pid), uint64_t(tid), priority);
        const bool ok = r >= 0;
        if (!ok)
            why = describe(error, r);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return ok;
    }

private:
    bool connect(std::string& why)
    {
        if (bus_ != nullptr)
            return true;
        const int r = sd_bus_open_system(&bus_);
        if (r < 0) {
            bus_ = nullptr;
            why = std::string("the system D-Bus cannot be reached (") + std::strerror(-r) + ")";
            return false;
        }
        sd_bus_set_method_call_timeout(bus_, callTimeoutUs);
        return true;
    }

    bool getProperty(const char* name, char type, void* value, std::string& why)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connect(why))
            return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(bus_, service, objectPath, interfaceName, name, &error, type, value);
        if (r < 0) {
            why = describe(error, r);
            // A connection the bus has closed is no use; the next call opens a new one.
            if (!sd_bus_is_open(bus_)) {
                sd_bus_flush_close_unref(bus_);
                bus_ = nullptr;
            }
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }

    static std::string describe(const sd_bus_error& error, int r)
    {
        if (sd_bus_error_is_set(&error))
            return std::string("RealtimeKit: ") + (error.message != nullptr ? error.message : error.name);
        return std::string("RealtimeKit: ") + std::strerror(-r);
    }

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
};

std::atomic<RealtimeKit*> standInKit{nullptr};

} // namespace

RealtimeKit& realtimeKit()
{
    if (RealtimeKit* kit = standInKit.load(std::memory_order_acquire))
        return *kit;
    // Never destroyed: threads of the process may still be starting while it exits.
    static DbusRealtimeKit* client = new DbusRealtimeKit;
    return *client;
}

void setRealtimeKit(RealtimeKit* standIn)
{
    standInKit.store(standIn, std::memory_order_release);
}

} // namespace platform
