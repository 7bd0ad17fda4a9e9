// One Velmora per person: the first launch over a pair of settings and data folders holds a lock in
// the session's runtime folder and answers on a local socket beside it; a later launch over the
// same folders asks it to show its panel and ends, touching nothing of theirs. Other folders or
// another runtime folder (the tests', the benchmarks') make an instance of their own. No Qt: the
// shell watches the socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace velmora::app {

// $XDG_RUNTIME_DIR when it is the user's own and private; otherwise "runtime-<user>" in the
// temporary folder, made private where it is new, as Qt makes it. Nothing when neither is a folder
// only this user can reach.
std::optional<std::filesystem::path> runtimeFolder();

// The name every launch over these folders shares: "velmora-" and a digest of their paths.
std::string instanceName(const std::filesystem::path& settingsFolder, const std::filesystem::path& dataFolder);

// What a later launch learnt of the running one.
struct AnotherInstance {
    bool answered = false;  // it showed its panel
    std::optional<pid_t> process;  // as it recorded itself, or as the socket tells
};

// The first launch's hold: the lock and the listening socket, until the process ends.
class RunningInstance {
public:
    RunningInstance(RunningInstance&& other) noexcept;
    RunningInstance& operator=(RunningInstance&&) = delete;
    ~RunningInstance();

    // Readable when a later launch asks.
    int socket() const { return listening_; }
    // Answers every request waiting on the socket, calling `showPanel` for each; never blocks for
    // long (a request comes with its connection).
    void answer(const std::function<void()>& showPanel);
    // Removes the socket and the lock file while the lock is still held; the lock goes with the
    // process. For the moment before the process ends.
    void release();

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
    claimInstance(const std::filesystem::path&, std::string_view, std::chrono::milliseconds);
    RunningInstance(int lock, int listening, std::filesystem::path lockPath, std::filesystem::path socketPath);

    int lock_;
    int listening_;
    std::filesystem::path lockPath_;
    std::filesystem::path socketPath_;
};

// Takes the instance in `folder` under `name`, or asks the one that holds it to show its panel,
// waiting at most `answerWait` for its answer (a running instance still starting up answers once
// its loop runs).
std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>
claimInstance(const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds answerWait);

}  // namespace velmora::app
