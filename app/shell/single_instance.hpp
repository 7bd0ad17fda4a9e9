// One Velmora per person's folders. The first launch over a data folder holds the exclusion
// (instance_lock.hpp) and listens in the folder's private folder (instance_listener.hpp); a later
// launch over the same folder, from whatever runtime folder, environment or network namespace,
// asks that one to show its panel and ends (instance_client.hpp), touching nothing of its files.
// One that is still starting takes the request and answers once its loop runs: the later launch
// waits for that as long as a start-up may take. One that is quitting hands over nothing: the later
// launch waits for it to end and then starts. No other user can reach the socket, so nothing they
// do holds a hand-over or a quit. The running one follows its data folder's path: the folder, or
// any folder above it, moved away or removed, the folder is made anew there and held again; the
// exclusion's file removed, moved aside or replaced, the file at its name is held again; so that a
// launch after it still finds one Velmora. No Qt: the shell watches `requests()` and `folderChanges()`.
#pragma once

#include "app/shell/instance_lock.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::app {

class InstanceListener;

// What a later launch learnt of the running one.
struct AnotherInstance {
    enum class Outcome {
        answered,  // it showed its panel
        notAnswering,  // it took the request but did not answer in time (stopped, hung)
        stillStarting,  // it took the request but has not finished starting within a start-up's time
        unreachable,  // it runs, but without a socket this launch can reach
        notEnding,  // it was quitting and had not ended in time
        heldByAnother,  // the exclusion is held, but not by a Velmora that runs (`process`: the holder)
    };
    Outcome outcome = Outcome::answered;
    std::optional<pid_t> process;  // as the socket tells, or as it recorded itself
};

struct InstanceWaits {
    // How long the running one has to answer once it took the request; also how long a holder that
    // says it listens may be found not listening before the launch says it cannot be reached.
    std::chrono::milliseconds answer{2000};
    // How long a running one that is still starting may take until its loop runs and answers.
    std::chrono::milliseconds start{60000};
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
    // The event loop runs: requests are answered promptly from now on, and the record says so
    // (until then later launches wait as long as a start-up may take).
    void loopRuns();
    // Readable when the data folder, a folder on its path, or the exclusion's file may have been
    // moved, removed or replaced.
    int folderChanges() const;
    enum class Followed {
        same,  // the path still names the folder held, and the exclusion's name the file held
        retaken,  // the folder at the path (made anew), or the exclusion's file at its name, is held now
        takenByAnother,  // another Velmora holds the folder now at the path: this one should end
        lost,  // the folder at the path cannot be had; nothing else changed
    };
    // After `folderChanges()` was readable: follows the data folder's path. The folder left behind
    // stays held, its record saying that this one quits.
    Followed followFolder();
    // From now on nothing is handed over: the record says so, and the requests that came and every
    // later one are closed unanswered, which tells their launches to wait for this process to end.
    // Returns promptly whatever any client does. The exclusion stays.
    void stopListening();
    bool listening() const;

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
    claimInstance(const std::filesystem::path&, InstanceWaits);
    RunningInstance(InstanceLock lock, int requestsReady, std::chrono::milliseconds requestWait);
    void listenAndWatch();
    void watchPath();
    // Reads the folder events that came; whether any concerns the data folder.
    bool drainFolderChanges();
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<InstanceListener> listener_;
    // Former data folders (moved away while held): their exclusion stays until the process ends.
    std::vector<std::unique_ptr<InstanceLock>> former_;
    int requestsReady_ = -1;
    int folderWatch_ = -1;
    // Each watch with the name in its folder that leads to the exclusion.
    std::vector<std::pair<int, std::string>> watches_;
    bool loopRuns_ = false;
    std::chrono::milliseconds requestWait_{};
};

}  // namespace velmora::app
