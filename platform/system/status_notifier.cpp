#include "platform/system/status_notifier.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace velmora::platform::system {

bool statusNotifierHostRegistered(std::chrono::milliseconds timeout)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    (void)sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()) * 1000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int registered = 0;
    const int status = sd_bus_get_property_trivial(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                   "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                                   &error, 'b', &registered);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return status >= 0 && registered != 0;
}

}  // namespace velmora::platform::system
