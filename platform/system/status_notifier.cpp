#include "platform/system/status_notifier.hpp"

#include <systemd/sd-bus.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora::platform::system {

namespace {

std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

bool statusNotifierHostRegistered(std::chrono::milliseconds timeout)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    // Asked without a blocking call: sd-bus's own waits for a bus to sign the connection in before
    // sending, however long a stalled bus takes, whatever the call's time-out says. The whole
    // question, sign-in included, is bounded by `timeout`.
    const auto timeoutMicroseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(1, timeout.count())) * 1000u;
    const auto deadline = monotonicMicroseconds() + timeoutMicroseconds;
    std::optional<bool> registered;
    const auto answered = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& result = *static_cast<std::optional<bool>*>(userdata);
        int value = 0;
        result = !sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_enter_container(reply, 'v', "b") >= 0 && sd_bus_message_read(reply, "b", &value) >= 0 &&
            value != 0;
        return 0;
    };
    sd_bus_slot* call = nullptr;
    (void)sd_bus_set_method_call_timeout(bus, timeoutMicroseconds);
    if (sd_bus_call_method_async(bus, &call, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties", "Get", answered, &registered, "ss",
                                 "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered") >= 0) {
        while (!registered && sd_bus_is_open(bus) > 0) {
            if (sd_bus_process(bus, nullptr) > 0)
                continue;
            const auto now = monotonicMicroseconds();
            if (now >= deadline)
                break;
            (void)sd_bus_wait(bus, deadline - now);
        }
    }
    sd_bus_slot_unref(call);
    // Never waits for the socket to take what is left.
    sd_bus_close_unref(bus);
    return registered.value_or(false);
}

}  // namespace velmora::platform::system
