// The one place every quit request goes (the panel's quit entry, SIGTERM, SIGINT, SIGHUP and the
// session manager's commit request): the first prepares the quit, any further one ends the
// process at once. No Qt: the shell gives it the steps. On `main`.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <filesystem>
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
        // Starts the program again once the preparations are done (an installed update); absent:
        // platform/process's detached spawn of the executable alone, in a session of its own.
        std::function<void(const std::filesystem::path&)> relaunch;
        // Leaves the event loop with the status.
        std::function<void(int)> leaveLoop;
        // Flushes the log and ends the process without unwinding.
        std::function<void()> exitNow;
    };

    QuitCoordinator(runtime::Executor main, Steps steps);

    void request();
    // The same quit, with `executable` started again after the two preparations (the path read at
    // start: after an upgrade /proc/self/exe names a deleted file). As a further request it ends
    // the process at once.
    void requestRelaunch(std::filesystem::path executable);
    bool requested() const { return requested_; }

    // Flushes every logger and standard output and calls _exit: the services are never torn down
    // (their threads may still hold them), the process just ends.
    [[noreturn]] static void flushLogAndExit(int status = 0);

private:
    void start(std::optional<std::filesystem::path> relaunch);

    runtime::Executor main_;
    Steps steps_;
    bool requested_ = false;
    std::optional<runtime::Task<void>> preparing_;
};

}  // namespace velmora::app
