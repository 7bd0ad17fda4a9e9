// One Velmora per person's folders. The first launch over a data folder holds the exclusion
// (instance_lock.hpp) and listens in the folder's private folder (instance_listener.hpp); a later
// launch over the same folder, from whatever runtime folder, environment or network namespace,
// asks that one to show its panel and ends (instance_client.hpp), touching nothing of its files.
// One that is quitting hands over nothing: the later launch waits for it to end and then starts.
// No other user can reach the socket, so nothing they do holds a hand-over or a quit. No Qt: the
// shell watches `requests()`.
#pragma once

#include "app/shell/instance_lock.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace velmora::app {

class InstanceListener;

// What a later launch learnt of the running one.
struct AnotherInstance {
    enum class Outcome {
        answered,  // it showed its panel
        notAnswering,  // it took the request but did not answer in time (stopped, hung)
        unreachable,  // it runs, but without a socket this launch can reach
        notEnding,  // it was quitting and had not ended in time
    };
    Outcome outcome = Outcome::answered;
    std::optional<pid_t> process;  // as the socket tells, or as it recorded itself
};

struct InstanceWaits {
    // How long the running one has to answer once it took the request (a running one still
    // starting up answers once its loop runs); also how long a holder that says it listens may be
    // found not listening before the launch says it cannot be reached.
    std::chrono::milliseconds answer{2000};
    // How long a running one that is quitting may take to end: it covers the quit's own bounds.
    // Also how long a holder that has written no record yet may take to listen.
    std::chrono::milliseconds end{10000};
    // How long the running one waits for a client to say what it wants before dropping it.
    std::chrono::milliseconds request{1000};
};

class RunningInstance;

// Takes the instance over `dataFolder` (made where it is missing), or asks the one that holds it
// to show its panel. An error only when the data folder cannot be had: it names the file or folder
// and, when it belongs to another user, its owner.
std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits = {});

// The first launch's hold: the exclusion until the process ends, and the socket until it stops
// listening.
class RunningInstance {
public:
    RunningInstance(RunningInstance&&) noexcept;
    RunningInstance& operator=(RunningInstance&&) = delete;
    ~RunningInstance();

    // Readable when a later launch asked to be shown the panel.
    int requests() const;
    // Calls `showPanel` once for the requests that came, then answers each; never waits.
    void answer(const std::function<void()>& showPanel);
    // From now on nothing is handed over: the record says so, and the requests that came and every
    // later one are closed unanswered, which tells their launches to wait for this process to end.
    // Returns promptly whatever any client does. The exclusion stays.
    void stopListening();
    bool listening() const;

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
    claimInstance(const std::filesystem::path&, InstanceWaits);
    RunningInstance(InstanceLock lock, std::unique_ptr<InstanceListener> listener);
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<InstanceListener> listener_;
};

}  // namespace velmora::app
