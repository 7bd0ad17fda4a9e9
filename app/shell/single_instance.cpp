#include "app/shell/single_instance.hpp"

#include "app/shell/instance_bus.hpp"
#include "platform/log/log.hpp"

#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::app {

namespace {

using Clock = instance_bus::Clock;
using instance_bus::applicationInterface;
using instance_bus::microseconds;
using instance_bus::quittingError;
using instance_bus::readyName;

void pause(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

// Bounds each of the next calls to the bus itself by `until` as well as by the connection's own
// wait, so that a bus that stalls meanwhile holds the launch no longer than its wait.
void callsUntil(sd_bus* bus, std::chrono::milliseconds callWait, Clock::time_point until)
{
    (void)sd_bus_set_method_call_timeout(bus, microseconds(std::min<Clock::duration>(callWait, until - Clock::now())));
}

// The command name the process's executable gave it; empty when it cannot be read.
std::string commandOf(pid_t process)
{
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether `process` runs this process's executable: the same file, or one at the same place that
// an upgrade replaced since it started. Where its executable cannot be read (another user's, a
// /proc that hides it), it is not told apart.
bool runsThisExecutable(pid_t process)
{
    const auto of = "/proc/" + std::to_string(process) + "/exe";
    struct stat theirs { };
    struct stat ours { };
    if (::stat(of.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino)
        return true;
    std::error_code error;
    auto path = std::filesystem::read_symlink(of, error).string();
    if (error)
        return true;
    const std::string_view replaced = " (deleted)";
    if (path.ends_with(replaced))
        path.resize(path.size() - replaced.size());
    const auto own = std::filesystem::read_symlink("/proc/self/exe", error).string();
    return !error && own == path;
}

// The connection that owns `name` on `bus`, with its process; nothing when none does.
struct Owner {
    std::string unique;
    std::optional<pid_t> process;
};

std::optional<Owner> ownerOf(sd_bus* bus, const char* name)
{
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus, name, SD_BUS_CREDS_UNIQUE_NAME | SD_BUS_CREDS_PID, &creds) < 0)
        return std::nullopt;
    Owner owner;
    const char* unique = nullptr;
    if (sd_bus_creds_get_unique_name(creds, &unique) >= 0 && unique != nullptr)
        owner.unique = unique;
    pid_t process = 0;
    if (sd_bus_creds_get_pid(creds, &process) >= 0 && process > 0)
        owner.process = process;
    sd_bus_creds_unref(creds);
    if (owner.unique.empty())
        return std::nullopt;
    return owner;
}

// The connections of the processes on a bus, as far as they were asked: a Velmora on the bus without
// the name (it quits, a stranger owns the name, or it started while the bus was slow) is reached
// through one of them. Each connection's process is asked once (a unique name is never reused).
class Peers {
public:
    // The connections `process` has to `bus` now, but this launch's own.
    std::vector<std::string> of(sd_bus* bus, pid_t process)
    {
        char** names = nullptr;
        if (sd_bus_list_names(bus, &names, nullptr) < 0)
            return {};
        const char* self = nullptr;
        (void)sd_bus_get_unique_name(bus, &self);
        std::vector<std::string> found;
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
            if (**name == ':' && (self == nullptr || std::strcmp(*name, self) != 0)) {
                auto known = processes_.find(*name);
                if (known == processes_.end()) {
                    sd_bus_creds* creds = nullptr;
                    pid_t owner = 0;
                    std::optional<pid_t> of;
                    if (sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
                        sd_bus_creds_get_pid(creds, &owner) >= 0)
                        of = owner;
                    sd_bus_creds_unref(creds);
                    // One that did not answer (a bus that stalls meanwhile) is asked again next time.
                    if (of)
                        known = processes_.emplace(*name, *of).first;
                }
                if (known != processes_.end() && known->second == process)
                    found.emplace_back(*name);
            }
            std::free(*name);
        }
        std::free(static_cast<void*>(names));
        return found;
    }

private:
    std::map<std::string, pid_t> processes_;
};

// How a program asked to show its panel answered: shown; it quits; it answered as no Velmora does
// (nothing of Velmora's there: not a Velmora, whatever its command name); or not at all in time (it
// went meanwhile, or does not answer).
enum class Asked { answered, quitting, refused, silent };

// Whether an error answer came from the program asked (a connection's unique name sent it), not
// from the bus or the bus library for one that went or did not answer in time.
bool fromTheProgram(sd_bus_message* reply)
{
    const char* sender = sd_bus_message_get_sender(reply);
    return sender != nullptr && sender[0] == ':';
}

// A wait looked at again partway: at `at`, `deadline()` gives the deadline from then on (not a later
// one).
struct Rethink {
    Clock::time_point at;
    std::function<Clock::time_point()> deadline;
};

// Asks each of `destinations` at once to show its panel and waits until one answered or said it
// quits, every one answered otherwise, or `deadline` passed.
Asked askToActivate(sd_bus* bus, const std::vector<std::string>& destinations, Clock::time_point deadline,
                    const Rethink& rethink = {})
{
    struct Call {
        sd_bus_slot* slot = nullptr;
        std::optional<Asked> answer;
    };
    std::vector<Call> calls(destinations.size());
    const auto replied = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& call = *static_cast<Call*>(userdata);
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        // Velmora answers with an empty reply: one that carries anything is no Velmora's.
        const char* signature = error == nullptr ? sd_bus_message_get_signature(reply, 1) : nullptr;
        const bool velmorasShape = signature != nullptr && *signature == '\0';
        call.answer = error == nullptr                         ? (velmorasShape ? Asked::answered : Asked::refused)
            : sd_bus_error_has_name(error, quittingError) != 0 ? Asked::quitting
            : fromTheProgram(reply)                            ? Asked::refused
                                                               : Asked::silent;
        return 0;
    };
    for (std::size_t index = 0; index < destinations.size(); ++index) {
        sd_bus_message* message = nullptr;
        // No platform data: a launch from a shell carries no startup notification.
        const bool made = sd_bus_message_new_method_call(bus, &message, destinations[index].c_str(), instanceObjectPath,
                                                         applicationInterface, "Activate") >= 0 &&
            sd_bus_message_open_container(message, 'a', "{sv}") >= 0 && sd_bus_message_close_container(message) >= 0;
        if (!made ||
            sd_bus_call_async(bus, &calls[index].slot, message, replied, &calls[index],
                              microseconds(deadline - Clock::now())) < 0)
            calls[index].answer = Asked::silent;
        sd_bus_message_unref(message);
    }
    std::optional<Asked> outcome;
    bool rethought = !rethink.deadline;
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) { }
        const bool settled = std::ranges::all_of(calls, [](const Call& call) { return call.answer.has_value(); });
        for (const auto& call : calls)
            if (call.answer == Asked::answered || call.answer == Asked::quitting)
                outcome = call.answer;
        if (outcome || settled || sd_bus_is_open(bus) <= 0)
            break;
        auto now = Clock::now();
        if (!rethought && now >= rethink.at) {
            rethought = true;
            deadline = std::min(deadline, rethink.deadline());
            now = Clock::now();
        }
        if (now >= deadline)
            break;
        (void)sd_bus_wait(bus, microseconds((rethought ? deadline : std::min(deadline, rethink.at)) - now));
    }
    for (auto& call : calls)
        sd_bus_slot_unref(call.slot);
    if (outcome)
        return *outcome;
    const bool allRefused =
        !calls.empty() && std::ranges::all_of(calls, [](const Call& call) { return call.answer == Asked::refused; });
    return allRefused ? Asked::refused : Asked::silent;
}

}  // namespace

std::optional<std::chrono::milliseconds> signInLimitFrom(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const std::string_view digits(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 600000)
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

RunningInstance::RunningInstance(std::unique_ptr<Bus> bus, std::optional<InstanceLock> lock,
                                 std::optional<ClaimError> unheld, std::optional<Stranger> stranger)
    : bus_(std::move(bus)), lock_(std::move(lock)), unheld_(std::move(unheld)), stranger_(std::move(stranger))
{
    if (bus_) {
        bus_->claimed = true;
        bus_->keepUp();
    }
}

RunningInstance::RunningInstance(RunningInstance&& other) noexcept
    : bus_(std::move(other.bus_)), lock_(std::move(other.lock_)), unheld_(std::move(other.unheld_)),
      stranger_(std::move(other.stranger_))
{
    other.lock_.reset();
}

RunningInstance::~RunningInstance() = default;

bool RunningInstance::onBus() const { return bus_ && bus_->open(); }

bool RunningInstance::busEnded() const
{
    return bus_ && (bus_->ended || (bus_->bus != nullptr && bus_->wasUp && !bus_->open()));
}

std::optional<std::filesystem::path> RunningInstance::openedDataFolder() const
{
    return lock_ ? lock_->openedFolder() : std::nullopt;
}

int RunningInstance::requests() const { return bus_ && bus_->bus != nullptr ? sd_bus_get_fd(bus_->bus) : -1; }

bool RunningInstance::wantsToWrite() const { return bus_ && bus_->wantsToWrite(); }

std::optional<std::chrono::milliseconds> RunningInstance::nextWake() const
{
    return bus_ ? bus_->nextWake() : std::nullopt;
}

bool RunningInstance::receive()
{
    if (!bus_)
        return false;
    bus_->drain();
    bus_->keepUp();
    return bus_->listening && !bus_->pending.empty();
}

void RunningInstance::answer(const std::function<void()>& showPanel)
{
    if (!bus_ || !bus_->listening || bus_->pending.empty())
        return;
    showPanel();
    // Sent as the socket takes them; the shell writes the rest once it does.
    for (auto* message : std::exchange(bus_->pending, {})) {
        (void)sd_bus_reply_method_return(message, "");
        sd_bus_message_unref(message);
    }
}

void RunningInstance::loopRuns()
{
    if (!bus_ || !bus_->listening || std::exchange(bus_->ready, true) || bus_->bus == nullptr)
        return;
    // Its answer comes with the next messages the shell reads.
    (void)sd_bus_request_name_async(bus_->bus, nullptr, readyName, 0, nullptr, nullptr);
}

bool RunningInstance::listening() const { return bus_ && bus_->listening; }

void RunningInstance::stopListening()
{
    if (!bus_ || !bus_->listening)
        return;
    bus_->listening = false;
    if (bus_->bus == nullptr)
        return;
    // The names go first: every request routed to this one before is then in hand (its answer
    // comes after them), and every later one goes to the launch that takes the name. Given up
    // without waiting for the bus: a name it has not given yet (a slow bus) or one this is queued
    // for is given up as soon as it answers, and a bus that does not answer before the process ends
    // takes the names from the ended connection.
    if (bus_->name != Bus::Name::refused) {
        bus_->naming = sd_bus_slot_unref(bus_->naming);
        (void)sd_bus_release_name_async(bus_->bus, nullptr, instanceBusName, nullptr, nullptr);
    }
    if (bus_->ready)
        (void)sd_bus_release_name_async(bus_->bus, nullptr, readyName, nullptr, nullptr);
    for (auto* message : std::exchange(bus_->pending, {})) {
        (void)sd_bus_reply_method_errorf(message, quittingError, "Velmora is quitting");
        sd_bus_message_unref(message);
    }
    bus_->drain();
}

std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits, std::string program)
{
    using Name = RunningInstance::Bus::Name;
    using Outcome = AnotherInstance::Outcome;
    const auto startedAt = Clock::now();
    auto startDeadline = startedAt + waits.start;
    auto endDeadline = startedAt + waits.end;
    // Its command name, and the executable it runs: a program that renamed itself is none.
    const auto isVelmora = [&](pid_t process) { return commandOf(process) == program && runsThisExecutable(process); };
    std::unique_ptr<RunningInstance::Bus> held = RunningInstance::Bus::connect(waits.end, waits.signIn);
    bool metQuitting = false;
    bool answeredLate = false;
    std::optional<Stranger> stranger;
    // The Velmora that holds the data folder, as this launch looks for it on the bus: the
    // connections of its that were asked, whether it was seen on the bus at all, and whether one
    // that is its instance's did not answer in time.
    std::optional<pid_t> lookedFor;
    std::set<std::string> asked;
    Peers peers;
    bool seen = false;
    bool silent = false;
    bool silentStarting = false;
    for (;;) {
        // The name: held, owned by a stranger, or not answered for yet (the lock decides meanwhile).
        while (held) {
            held->awaitName(Clock::now() + waits.name);
            if (held->name == Name::asked) {
                log::warning(log::Category::recovery, "single instance name not answered yet; going on without it");
                break;
            }
            if (held->name == Name::held || stranger)
                break;
            if (held->name == Name::refused) {
                // The bus cannot be used (another user's, one that refuses the name): as without a bus.
                held.reset();
                break;
            }
            callsUntil(held->bus, waits.end, std::max(startDeadline, endDeadline));
            const auto owner = ownerOf(held->bus, instanceBusName);
            if (!owner) {
                // Given up meanwhile: asked for again.
                if (Clock::now() >= std::max(startDeadline, endDeadline))
                    return AnotherInstance{Outcome::busSilent, std::nullopt, true};
                if (!held->askForName(false))
                    held.reset();
                continue;
            }
            if (owner->process && !isVelmora(*owner->process)) {
                // Not a Velmora (a stuck script, another program): named, and left be. This one
                // stays on the bus, where a later launch reaches it when the lock is its.
                stranger = Stranger{owner->process, commandOf(*owner->process)};
                break;
            }
            const auto ready = ownerOf(held->bus, readyName);
            const bool starting = !ready || ready->unique != owner->unique;
            const auto now = Clock::now();
            auto deadline = now +
                (starting ? std::max<Clock::duration>(waits.answer, startDeadline - now)
                          : Clock::duration(waits.answer));
            // A Velmora takes the data folder's lock right after the name. Still silent once a
            // running one would have answered, an owner that starts is waited for while the lock is
            // its; with the lock free (taken here) or another's, it is not this folder's Velmora.
            // Where the lock tells nothing (a folder that takes none, a holder not known), it is
            // waited for no longer than a quit.
            std::optional<InstanceLock> taken;
            bool elsewhere = false;
            const auto whoseFolder = [&] {
                const auto at = Clock::now();
                const auto unknown = std::min(deadline, std::max(at, endDeadline));
                auto lock = InstanceLock::open(dataFolder);
                if (!lock) {
                    // Another user's folder is refused below, as for any launch.
                    elsewhere = lock.error().owner.has_value();
                    return deadline = elsewhere ? at : unknown;
                }
                const auto hold = lock->tryHold();
                if (hold && *hold) {
                    taken.emplace(std::move(*lock));
                    return deadline = at;
                }
                const auto holder = hold ? lock->holder() : std::nullopt;
                if (!holder || !owner->process)
                    return deadline = unknown;
                if (*holder != *owner->process) {
                    elsewhere = true;
                    deadline = at;
                }
                return deadline;
            };
            switch (askToActivate(held->bus, {instanceBusName}, deadline,
                                  starting ? Rethink{now + waits.answer, whoseFolder} : Rethink{})) {
            case Asked::answered: return AnotherInstance{Outcome::answered, owner->process, true};
            case Asked::quitting:
                // It gave the name up: this launch takes it and waits for that one to end.
                if (!std::exchange(metQuitting, true))
                    endDeadline = Clock::now() + waits.end;
                if (!held->askForName(false))
                    held.reset();
                continue;
            case Asked::refused:
                // It answered, but with nothing of Velmora's there (a program of the person's
                // under Velmora's command name): not a Velmora, named and left be as any other.
                stranger = Stranger{owner->process, owner->process ? commandOf(*owner->process) : std::string()};
                continue;
            case Asked::silent: break;
            }
            if (taken || elsewhere) {
                // Named and left be; the lock decides, where this launch does not hold it yet.
                stranger = Stranger{owner->process, owner->process ? commandOf(*owner->process) : std::string(), true};
                if (taken)
                    return RunningInstance(std::move(held), std::move(*taken), std::nullopt, std::move(stranger));
                continue;
            }
            // No answer: the owner still holds the name (stopped, hung, or still starting), or it
            // went meanwhile (ended, or quitting), when the name is asked for again. The look comes
            // once the waits may have run out, so it has an answer's length of its own; an owner
            // last seen starting is told as still starting.
            callsUntil(held->bus, waits.end, std::max({startDeadline, endDeadline, Clock::now() + waits.answer}));
            const auto still = ownerOf(held->bus, instanceBusName);
            const auto told = starting ? Outcome::stillStarting : Outcome::notAnswering;
            if (still && still->unique == owner->unique && Clock::now() >= deadline - std::chrono::milliseconds(1))
                return AnotherInstance{told, owner->process, true};
            if (Clock::now() >= std::max(startDeadline, endDeadline))
                return AnotherInstance{told, owner->process, true};
            pause(std::chrono::milliseconds(10));
            if (!held->askForName(false))
                held.reset();
        }
        // The session is this launch's, the bus has not said yet, or there is no bus: the data
        // folder's lock keeps a Velmora of another session, or one that quits, from writing the
        // folder beside it. One that quits is waited for; one on this bus without the name is asked
        // itself.
        for (;;) {
            auto lock = InstanceLock::open(dataFolder);
            if (!lock) {
                if (lock.error().owner)
                    return std::unexpected(lock.error());
                return RunningInstance(std::move(held), std::nullopt, lock.error(), std::move(stranger));
            }
            const auto hold = lock->tryHold();
            if (!hold)
                return RunningInstance(std::move(held), std::nullopt,
                                       ClaimError{hold.error(), instanceExclusionFile(dataFolder), std::nullopt},
                                       std::move(stranger));
            if (*hold)
                return RunningInstance(std::move(held), std::move(*lock), std::nullopt, std::move(stranger));
            const bool onBus = held && held->open();
            const auto holder = lock->holder();
            if (holder && stranger && !stranger->silent && stranger->process == holder) {
                // The program that answered on Velmora's name as no Velmora does holds the lock too:
                // not a Velmora that starts, whatever its command name.
                return AnotherInstance{Outcome::heldByAnother, holder, onBus};
            }
            if (onBus && held->name == Name::asked) {
                // The bus decides which launch runs: its answer is awaited while the lock is held.
                if (Clock::now() >= endDeadline)
                    return AnotherInstance{Outcome::busSilent, holder, true};
                held->awaitName(std::min(endDeadline, Clock::now() + std::chrono::milliseconds(20)));
                if (held->name != Name::asked) {
                    // The bus answered at last: the waits for the running one count from now.
                    if (!std::exchange(answeredLate, true)) {
                        startDeadline = std::max(startDeadline, Clock::now() + waits.start);
                        endDeadline = std::max(endDeadline, Clock::now() + waits.end);
                    }
                    break;
                }
                continue;
            }
            if (onBus && holder && !metQuitting) {
                // A Velmora of this bus without the name (a stranger owns it, or it quits, or it
                // started while the bus was slow): asked itself, through each of its connections.
                // Its instance's connection may sign in after its others (a bus that was slow): the
                // connections that come are asked as they come.
                if (lookedFor != holder) {
                    lookedFor = holder;
                    asked.clear();
                    seen = silent = false;
                }
                callsUntil(held->bus, waits.end, std::max(startDeadline, endDeadline));
                auto connections = peers.of(held->bus, *holder);
                seen = seen || !connections.empty();
                std::erase_if(connections, [&](const std::string& name) { return asked.contains(name); });
                if (!connections.empty()) {
                    asked.insert(connections.begin(), connections.end());
                    const auto ready = ownerOf(held->bus, readyName);
                    const bool loopRuns = ready && ready->process == holder;
                    const auto deadline =
                        loopRuns ? Clock::now() + waits.answer : std::max(startDeadline, Clock::now() + waits.answer);
                    switch (askToActivate(held->bus, connections, deadline)) {
                    case Asked::answered: return AnotherInstance{Outcome::answered, holder, true};
                    case Asked::quitting:
                        if (!std::exchange(metQuitting, true))
                            endDeadline = Clock::now() + waits.end;
                        break;
                    case Asked::refused:
                        // None of these is its instance's.
                        break;
                    case Asked::silent:
                        silent = true;
                        silentStarting = !loopRuns;
                        break;
                    }
                    continue;
                }
            }
            // A Velmora seen on this bus whose instance has not answered yet (it still signs in) is
            // waited for as one that starts.
            const bool starting = onBus && seen && !silent && !metQuitting;
            if (Clock::now() >= (starting ? std::max(startDeadline, endDeadline) : endDeadline)) {
                if (holder && !metQuitting && !isVelmora(*holder))
                    return AnotherInstance{Outcome::heldByAnother, holder, onBus};
                if (metQuitting)
                    return AnotherInstance{Outcome::notEnding, holder, onBus};
                if (silent)
                    return AnotherInstance{silentStarting ? Outcome::stillStarting : Outcome::notAnswering, holder,
                                           onBus};
                if (starting)
                    return AnotherInstance{Outcome::stillStarting, holder, onBus};
                return AnotherInstance{Outcome::otherSession, holder, onBus};
            }
            pause(std::chrono::milliseconds(onBus && holder ? 50 : 20));
        }
    }
}

}  // namespace velmora::app
