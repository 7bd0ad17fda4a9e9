// The one place every quit request goes (the panel's quit entry, SIGTERM, SIGINT, SIGHUP and the
// session manager's commit request): the first prepares the quit, any further one ends the
// process at once. No Qt: the shell gives it the steps. On `main`.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <functional>
#include <optional>

namespace velmora::app {

class QuitCoordinator {
public:
    struct Steps {
        // Stops screen translation and capture, bounded by the state's own deadline; optional.
        std::function<runtime::Awaitable<void>()> prepareState;
        // Removes the crash subscriber and the session journal; optional.
        std::function<runtime::Awaitable<void>()> prepareCenter;
        // Leaves the event loop with the status.
        std::function<void(int)> leaveLoop;
        // Flushes the log and ends the process without unwinding.
        std::function<void()> exitNow;
    };

    QuitCoordinator(runtime::Executor main, Steps steps);

    void request();
    bool requested() const { return requested_; }

    // Flushes every logger and standard output and calls _exit: the services are never torn down
    // (their threads may still hold them), the process just ends.
    [[noreturn]] static void flushLogAndExit(int status = 0);

private:
    runtime::Executor main_;
    Steps steps_;
    bool requested_ = false;
    std::optional<runtime::Task<void>> preparing_;
};

}  // namespace velmora::app
