// One Velmora per person's folders: the first launch over a data folder holds a lock file in it,
// which records the process and the local socket it answers on; a later launch over the same
// folder, whatever its runtime folder or environment, asks that one to show its panel and ends,
// touching nothing of its files. One that is quitting hands over nothing: the later launch waits
// for it to end and then starts. No Qt: the shell watches `requests()`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

namespace velmora::app {

// The lock file in the data folder.
std::filesystem::path instanceLockFile(const std::filesystem::path& dataFolder);

// What a later launch learnt of the running one.
struct AnotherInstance {
    enum class Outcome {
        answered,  // it showed its panel
        notAnswering,  // it took the request but did not answer in time (stopped, hung)
        unreachable,  // it runs without a socket this launch can reach
        notEnding,  // it was quitting and had not ended in time
    };
    Outcome outcome = Outcome::answered;
    std::optional<pid_t> process;  // as the socket tells, or as it recorded itself
};

struct InstanceWaits {
    // How long the running one has to answer once it took the request (a running one still
    // starting up answers once its loop runs).
    std::chrono::milliseconds answer{2000};
    // How long a running one that is quitting may take to end: it covers the quit's own bounds.
    std::chrono::milliseconds end{10000};
    // How long the running one waits for a client to say what it wants before dropping it.
    std::chrono::milliseconds request{1000};
};

class RunningInstance;

// Takes the instance over `dataFolder` (made where it is missing), or asks the one that holds it to
// show its panel. Something other than a file at the lock's path is replaced. An error only when
// no lock can be had at all.
std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits = {});

// The first launch's hold: the lock until the process ends, and the socket until it stops
// listening. A thread of its own takes the connections, so that a client that connects and says
// nothing never holds the main thread.
class RunningInstance {
public:
    RunningInstance(RunningInstance&&) noexcept;
    RunningInstance& operator=(RunningInstance&&) = delete;
    ~RunningInstance();

    // Readable when a later launch asked to be shown the panel.
    int requests() const;
    // Calls `showPanel` once for the requests that came, then answers each; never waits.
    void answer(const std::function<void()>& showPanel);
    // From now on nothing is handed over: the requests that came and every later one are closed
    // unanswered, which tells their launches to wait for this process to end. The lock stays.
    void stopListening();
    bool listening() const;

    struct Shared;

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
    claimInstance(const std::filesystem::path&, InstanceWaits);
    explicit RunningInstance(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace velmora::app
