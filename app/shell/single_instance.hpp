// One Velmora per person. Which launch runs is decided where every launch of the person's desktop
// session sees it, and no file operation or other user reaches: the well-known name
// `org.velmora.Velmora` on the session bus. A later launch asks its owner through the bus to show
// its panel (`org.freedesktop.Application.Activate`) and ends once it is on screen, touching none
// of the person's folders. One that is still starting takes the request and answers once its loop
// runs: the later launch waits for that as long as a start-up may take, as long as the data
// folder's lock is that one's (a Velmora takes it right after the name). One that quits gives the
// name up: the later launch takes it and waits for that one to end. A bus slow to answer the
// request for the name (a login under load) is waited for a moment, then the launch starts without
// the name and takes it once the bus answers; a program other than Velmora that owns the name (one
// that runs another executable or does not answer as Velmora does, whatever its command name, or
// one called Velmora that keeps silent while the data folder's lock is not its) is named and left
// be, and the launch starts without it. A launch that runs without the name stays queued for it, so that the bus
// hands it over as soon as its owner goes. Beside the name, the data folder's lock
// (instance_lock.hpp) keeps two Velmoras from writing one data folder (two sessions of the person,
// no session bus, a slow one): held on the folder as it was opened at the start, never followed,
// made anew or watched when the person moves it. A later launch that finds the lock held by a
// Velmora on its bus without the name asks that one itself. Launches on different session buses
// (tests, benchmarks) are independent. Nothing here waits on the bus once the launch runs: the
// shell watches `requests()`, `wantsToWrite()` and `nextWake()`. No Qt.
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
        // It took the request but has not finished starting within a start-up's time (within a
        // quit's where the data folder's lock cannot tell whether it is this folder's Velmora).
        stillStarting,
        notEnding,  // it said it quits and had not ended in time
        // The data folder is held by a Velmora this launch cannot reach: not on this launch's
        // session bus (it runs in another session, or without one), or this launch has none
        // (`process`: the holder).
        otherSession,
        // The data folder is held by a Velmora while the session bus does not answer this launch,
        // which therefore cannot reach it.
        busSilent,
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
    // How long the bus may take to answer the request for the name before the launch goes on
    // without it (it takes the name once the bus answers).
    std::chrono::milliseconds name{2000};
    // How long a connection of the running launch may take to sign in to the bus before it is
    // made anew: the bus library gives up on one after 90 s.
    std::chrono::milliseconds signIn{90000};
};

// The environment variable through which tests give the sign-in a limit of their own (whole
// milliseconds, 1 to 600000), and that limit as `text` names it; nothing for any other text.
inline constexpr const char* signInLimitVariable = "VELMORA_BUS_SIGN_IN_MS";
std::optional<std::chrono::milliseconds> signInLimitFrom(const char* text);

// A process that is not Velmora where Velmora's would be, named by its command name.
struct Stranger {
    std::optional<pid_t> process;
    std::string command;
    // It has Velmora's command name but kept silent as no Velmora that starts here would: the data
    // folder's lock is not its.
    bool silent = false;
    friend bool operator==(const Stranger&, const Stranger&) = default;
};

class RunningInstance;

// Takes the session's name and the data folder's lock (the folder made where it is missing), or
// asks the Velmora that holds them to show its panel. A process is a Velmora when its command name
// (/proc/PID/comm) is `program` (tests give their own) and it runs this process's executable (or
// the one an upgrade replaced at its place). An error only where the data folder belongs
// to another user and this one may not use it: it names the folder and its owner.
std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits = {}, std::string program = "velmora");

// The running launch's hold: the session's name until it quits, the data folder's lock until the
// process ends.
class RunningInstance {
public:
    RunningInstance(RunningInstance&&) noexcept;
    RunningInstance& operator=(RunningInstance&&) = delete;
    ~RunningInstance();

    // Whether this one is on the session bus, where later launches of the session reach it (its
    // name taken, asked for still, or owned by a stranger). False from the moment the bus is gone.
    bool onBus() const;
    // Whether the session bus this one was on has ended (its daemon gone): the session is over.
    bool busEnded() const;
    // The program other than Velmora that owned the session's name as this one started.
    const std::optional<Stranger>& nameOwnedBy() const { return stranger_; }
    // The data folder as opened at the start, wherever the person has moved it since: a path
    // through this process's descriptor of it (/proc/self/fd/N). Nothing where the lock is not
    // held, or /proc does not lead to it.
    std::optional<std::filesystem::path> openedDataFolder() const;
    // Why the data folder's lock is not held (a read-only folder, one that takes no locks, something
    // else at the lock's place), or nothing when it is.
    const std::optional<ClaimError>& dataFolderUnheld() const { return unheld_; }

    // Readable when the bus has something for this one (a later launch's request, say); -1 without
    // a bus. Another descriptor once a connection that did not sign in was made anew.
    int requests() const;
    // Whether something waits to be written to `requests()` once it takes it.
    bool wantsToWrite() const;
    // When to call `receive()` although nothing came: the bus library's next time-out or the
    // sign-in limit; nothing without either.
    std::optional<std::chrono::milliseconds> nextWake() const;
    // Reads what came on the bus (a later launch's request, the answer to the request for the
    // name), writes what waits, and keeps the connection up (a name another took asked for again,
    // queued; a connection that did not sign in made anew); whether a later launch waits to be
    // shown the panel. Never waits.
    bool receive();
    // Calls `showPanel` once for the requests that came, then answers each; never waits.
    void answer(const std::function<void()>& showPanel);
    // The event loop runs: requests are answered promptly from now on, and later launches learn
    // it (until then they wait as long as a start-up may take).
    void loopRuns();
    // From now on nothing is handed over: the requests that came are told that this one quits, and
    // the name is given up, so that a later launch takes it and waits for this process to end.
    // Never waits on the bus (a stalled one takes it when it answers, or the names go with the
    // process). The data folder's lock stays.
    void stopListening();
    bool listening() const;

    // The connection to the session bus and the requests it brought (single_instance.cpp).
    struct Bus;

private:
    friend std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
    claimInstance(const std::filesystem::path&, InstanceWaits, std::string);
    RunningInstance(std::unique_ptr<Bus> bus, std::optional<InstanceLock> lock, std::optional<ClaimError> unheld,
                    std::optional<Stranger> stranger);
    std::unique_ptr<Bus> bus_;
    std::optional<InstanceLock> lock_;
    std::optional<ClaimError> unheld_;
    std::optional<Stranger> stranger_;
};

}  // namespace velmora::app
