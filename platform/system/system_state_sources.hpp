// The Linux sources of the reasons screen translation pauses: logind's LockedHint of our session and
// PrepareForSleep on the system bus, the screen savers' ActiveChanged on the session bus, and the
// DPMS state of the X server polled every two seconds on a connection of its own. The buses are
// served by one thread, DPMS by another; every change is posted to `main`. A missing bus, logind,
// X server or DPMS extension gives one log line, and that cause never fires. Each cause starts
// inactive, whatever the state at launch.
#pragma once

#include "runtime/executors.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::system {

enum class SystemStateCause { screenLocked, screenSaver, displaysAsleep, systemSleep };

class SystemStateSources {
public:
    // On `main`: a cause began (true) or ended (false). Sources may repeat themselves.
    using Handler = std::function<void(SystemStateCause cause, bool active)>;
    // Whether the displays sleep now; none when that cannot be known (no X, no DPMS).
    using DisplaysAsleepReader = std::function<std::optional<bool>()>;

    struct Options {
        // Buses to use instead of the system and the session bus (tests run private ones).
        std::optional<std::string> systemBusAddress;
        std::optional<std::string> sessionBusAddress;
        // Reads DPMS instead of the X server's (tests); the default opens $DISPLAY.
        DisplaysAsleepReader displaysAsleep;
        std::chrono::milliseconds displaysInterval{2000};
    };

    SystemStateSources(runtime::Executor main, Handler handler, Options options);
    SystemStateSources(runtime::Executor main, Handler handler)
        : SystemStateSources(std::move(main), std::move(handler), Options{})
    {
    }
    // Stops and joins both threads; nothing is posted afterwards.
    ~SystemStateSources();
    SystemStateSources(const SystemStateSources&) = delete;
    SystemStateSources& operator=(const SystemStateSources&) = delete;

    // The X server's DPMS state through a connection of its own: asleep when DPMS is enabled and
    // the level is other than On. None when the display cannot be opened or has no DPMS.
    static DisplaysAsleepReader xDisplaysAsleepReader(std::optional<std::string> displayName = std::nullopt);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform::system
