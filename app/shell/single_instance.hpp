// One Velmora per person. Which launch runs is decided where every launch of the person's desktop
// session sees it, and no file operation or other user reaches: the well-known name
// `org.velmora.Velmora` on the session bus. A later launch asks its owner through the bus to show
// its panel (`org.freedesktop.Application.Activate`) and ends once it is on screen, touching none
// of the person's folders. One that is still starting takes the request and answers once its loop
// runs: the later launch waits for that as long as a start-up may take. One that quits gives the
// name up: the later launch takes it and waits for that one to end. Beside the name, the data
// folder's lock (instance_lock.hpp) keeps two Velmoras from writing one data folder (two sessions
// of the person, or no session bus): held on the folder as it was opened at the start, never
// followed, made anew or watched when the person moves it. Launches on different session buses
// (tests, benchmarks) are independent. No Qt: the shell watches `requests()`.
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

// The name that one Velmora of a session owns, and the path of its object there.
inline constexpr const char* instanceBusName = "org.velmora.Velmora";
inline constexpr const char* instanceObjectPath = "/org/velmora/Velmora";

// What a later launch learnt of the running one.
struct AnotherInstance {
    enum class Outcome {
        answered,  // it showed its panel
        notAnswering,  // it runs but did not answer in time (stopped, hung)
        stillStarting,  // it took the request but has not finished starting within a start-up's time
        notEnding,  // it was quitting and had not ended in time
        // The data folder is held by a Velmora this launch cannot reach: of another session, or
        // one where there is no session bus (`process`: the holder).
        otherSession,
        heldByAnother,  // the data folder's lock is held by a program other than Velmora
    };
    Outcome outcome = Outcome::answered;
    std::optional<pid_t> process;
    // Whether this launch reached a session bus.
    bool onBus = false;
};

struct InstanceWaits {
    // How long a running one whose loop runs has to show its panel.
    std::chrono::milliseconds answer{2000};
    // How long a running one that is still starting may take until its loop runs and answers.
    std::chrono::milliseconds start{60000};
    // How long a running one that is quitting may take to end: it covers the quit's own bounds.
    std::chrono::milliseconds end{10000};
};

class RunningInstance;

// Takes the session's name and the data folder's lock (the folder made where it is missing), or
// asks the Velmora that holds them to show its panel. An error only where the data folder belongs
// to another user and this one may not use it: it names the folder and its owner.
std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits = {});

// The running launch's hold: the session's name until it quits, the data folder's lock until the
// process ends.
class RunningInstance {
public:
    RunningInstance(RunningInstance&&) noexcept;
    RunningInstance& operator=(RunningInstance&&) = delete;
    ~RunningInstance();

    // Whether the session's name is held: later launches of this session are handed over. False
    // from the moment the bus is gone (its daemon ended).
    bool onBus() const;
    // Why the data folder's lock is not held (a read-only folder, one that takes no locks, something
    // else at the lock's place), or nothing when it is.
    const std::optional<ClaimError>& dataFolderUnheld() const { return unheld_; }
    // The data folder as opened at the start, wherever the person has moved it since: a path
    // through this process's descriptor of it (/proc/self/fd/N). Nothing where the lock is not
    // held, or /proc does not lead to it.
    std::optional<std::filesystem::path> openedDataFolder() const;

    // Readable when the bus has something for this one (a later launch's request, say); -1 without
    // a bus.
    int requests() const;
    // Reads what came on the bus; whether a later launch waits to be shown the panel.
    bool receive();
    // Calls `showPanel` once for the requests that came, then answers each; never waits.
    void answer(const std::function<void()>& showPanel);
    // The event loop runs: requests are answered promptly from now on, and later launches learn
    // it (until then they wait as long as a start-up may take).
    void loopRuns();
    // From now on nothing is handed over: the requests that came are told that this one quits, and
    // the name is given up, so that a later launch takes it and waits for this process to end.
    // Returns promptly whatever any client does. The data folder's lock stays.
    void stopListening();
    bool listening() const;

    // The connection to the session bus and the requests it brought (single_instance.cpp).
    struct Bus;

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
    claimInstance(const std::filesystem::path&, InstanceWaits);
    RunningInstance(std::unique_ptr<Bus> bus, std::optional<InstanceLock> lock, std::optional<ClaimError> unheld);
    std::unique_ptr<Bus> bus_;
    std::optional<InstanceLock> lock_;
    std::optional<ClaimError> unheld_;
};

}  // namespace velmora::app
