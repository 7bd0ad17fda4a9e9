// The one place every quit request goes (the panel's quit entry, SIGTERM, SIGINT, SIGHUP and the
// session manager's commit request). The first prepares the quit: capture stopped, then the
// report centre's end (the session journal removed), then the event loop left. A further request
// while that runs no longer waits for capture to stop, but still ends the session honestly: the
// centre's end at once, then the loop left, so that what runs after the loop (the overlay's last
// frame handed over, the last settings attempt) runs too. No Qt: the shell gives it the steps. On
// `main`.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::app {

class QuitCoordinator {
public:
    struct Steps {
        // What ends at once with the first request, before any step awaits; optional.
        std::function<void()> requested;
        // Stops screen translation and capture, bounded by the state's own deadline; optional.
        std::function<runtime::Awaitable<void>()> prepareState;
        // Removes the crash subscriber and the session journal; optional.
        std::function<runtime::Awaitable<void>()> prepareCenter;
        // The same end at once, for a further request: waits a moment at most (a stuck disk).
        std::function<void()> endCenterNow;
        // Starts the program again once the preparations are done (an installed update); absent:
        // platform/process's detached spawn of the executable alone, in a session of its own.
        std::function<void(const std::filesystem::path&)> relaunch;
        // Leaves the event loop with the status.
        std::function<void(int)> leaveLoop;
    };

    QuitCoordinator(runtime::Executor main, Steps steps);

    void request();
    // The same quit, with `executable` started again after the two preparations (the path read at
    // start: after an upgrade /proc/self/exe names a deleted file). As a further request it hurries
    // the quit under way, which then starts nothing again.
    void requestRelaunch(std::filesystem::path executable);
    bool requested() const { return shared_->requested; }
    // Whether a further request cut the wait for capture short.
    bool hurried() const { return shared_->hurried; }
    // How long the last settings attempt after the loop may take: less after a hurried quit, which
    // then ends within about half a second of the further request.
    std::chrono::milliseconds settingsBound() const;

    // Flushes every logger and standard output and calls _exit: the services are never torn down
    // (their threads may still hold them), the process just ends.
    [[noreturn]] static void flushLogAndExit(int status = 0);

private:
    struct Shared {
        Steps steps;
        bool requested = false;
        bool hurried = false;
        bool left = false;
        void leave(int status);
    };
    void start(std::optional<std::filesystem::path> relaunch);
    void hurry();

    runtime::Executor main_;
    std::shared_ptr<Shared> shared_;
    std::optional<runtime::Task<void>> preparing_;
};

}  // namespace velmora::app
