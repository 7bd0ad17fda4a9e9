// Sleep and wake from logind: PrepareForSleep on the login1 Manager, with a delay inhibitor held
// while the machine is awake so that capture can stop cleanly before it sleeps. The bus lives on a
// thread of its own; every handler runs on `main`.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::system {

class LogindPowerEvents {
public:
    enum class Failure { noBus, noLogind, busLost };

    struct Handlers {
        // The machine is about to sleep. The task the sleep waits for (the stop of a running
        // capture), or none: the inhibitor is released when that task ends, or when logind's
        // InhibitDelayMaxUSec has passed, whichever comes first.
        std::function<std::optional<runtime::Task<void>>()> willSleep;
        std::function<void()> didWake;
        // Optional, for developer output: the inhibitor was taken (true) or released (false).
        std::function<void(bool held)> inhibitorChanged;
        // Optional, for a caller that ends rather than waits: watching could not start, or the bus
        // was lost; `code` is the errno. No event comes after it.
        std::function<void(Failure failure, int code)> failed;
    };

    struct Options {
        // A bus to use instead of the system bus (tests run a private one).
        std::optional<std::string> busAddress;
    };

    // Starts watching at once. Without a system bus or logind: one log line and no events.
    LogindPowerEvents(runtime::Executor main, Handlers handlers, Options options);
    LogindPowerEvents(runtime::Executor main, Handlers handlers)
        : LogindPowerEvents(std::move(main), std::move(handlers), Options{})
    {
    }
    // On `main`: stops the bus thread and releases any inhibitor still held.
    ~LogindPowerEvents();
    LogindPowerEvents(const LogindPowerEvents&) = delete;
    LogindPowerEvents& operator=(const LogindPowerEvents&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform::system
