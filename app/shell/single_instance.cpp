#include "app/shell/single_instance.hpp"

#include "platform/log/log.hpp"
#include "runtime/clock.hpp"

#include <systemd/sd-bus.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::app {

namespace {

using Clock = runtime::BootClock;

// Owned beside the instance's name once its loop runs: a later launch then waits only as long as
// showing the panel takes, not as long as a start-up may.
constexpr const char* readyName = "org.velmora.Velmora.Ready";
constexpr const char* applicationInterface = "org.freedesktop.Application";
// The answer to a request that came while this one quits: the later launch takes the name and
// waits for this process to end.
constexpr const char* quittingError = "org.velmora.Velmora.Error.Quitting";

void pause(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

std::uint64_t microseconds(Clock::duration length)
{
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(length).count()));
}

// The command name the process's executable gave it; empty when it cannot be read.
std::string commandOf(pid_t process)
{
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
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

// The connections process `process` has to `bus`: a Velmora on the bus without the name (it quits,
// or a stranger owns the name) is reached through one of them.
std::vector<std::string> connectionsOf(sd_bus* bus, pid_t process)
{
    char** names = nullptr;
    if (sd_bus_list_names(bus, &names, nullptr) < 0)
        return {};
    std::vector<std::string> found;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        if (**name == ':') {
            sd_bus_creds* creds = nullptr;
            pid_t owner = 0;
            if (sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
                sd_bus_creds_get_pid(creds, &owner) >= 0 && owner == process)
                found.emplace_back(*name);
            sd_bus_creds_unref(creds);
        }
        std::free(*name);
    }
    std::free(static_cast<void*>(names));
    return found;
}

enum class Asked { answered, quitting, failed };

// Asks each of `destinations` at once to show its panel and waits until one answered or said it
// quits, every one failed, or `deadline` passed: a connection that is no Velmora's answers an error.
Asked askToActivate(sd_bus* bus, const std::vector<std::string>& destinations, Clock::time_point deadline)
{
    struct Call {
        sd_bus_slot* slot = nullptr;
        std::optional<Asked> answer;
    };
    std::vector<Call> calls(destinations.size());
    const auto replied = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& call = *static_cast<Call*>(userdata);
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        call.answer = error == nullptr                         ? Asked::answered
            : sd_bus_error_has_name(error, quittingError) != 0 ? Asked::quitting
                                                               : Asked::failed;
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
            calls[index].answer = Asked::failed;
        sd_bus_message_unref(message);
    }
    std::optional<Asked> outcome;
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) { }
        const bool settled = std::ranges::all_of(calls, [](const Call& call) { return call.answer.has_value(); });
        for (const auto& call : calls)
            if (call.answer && *call.answer != Asked::failed)
                outcome = call.answer;
        const auto now = Clock::now();
        if (outcome || settled || now >= deadline || sd_bus_is_open(bus) <= 0)
            break;
        (void)sd_bus_wait(bus, microseconds(deadline - now));
    }
    for (auto& call : calls)
        sd_bus_slot_unref(call.slot);
    return outcome.value_or(Asked::failed);
}

// The session bus's address as sd_bus_open_user finds it: $DBUS_SESSION_BUS_ADDRESS, else the
// socket "bus" in $XDG_RUNTIME_DIR (escaped as D-Bus addresses escape bytes).
std::optional<std::string> sessionBusAddress()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr)
        return std::nullopt;
    std::string address = "unix:path=";
    for (const unsigned char c : std::string_view(runtime)) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
            c == '/' || c == '.')
            address += static_cast<char>(c);
        else
            address += fmt::format("%{:02x}", c);
    }
    return address + "/bus";
}

sd_bus* openSessionBus(std::chrono::milliseconds callWait)
{
    const auto address = sessionBusAddress();
    sd_bus* bus = nullptr;
    if (!address || sd_bus_new(&bus) < 0)
        return nullptr;
    // The greeting is sent as the connection starts: like the request for the name, it waits for
    // a bus slow to answer however long that takes (a login under load), never taken as refused.
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_trusted(bus, 1) < 0 || sd_bus_set_method_call_timeout(bus, UINT64_MAX) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    // Every later call to the bus itself is bounded: a bus that hangs holds no launch for long.
    (void)sd_bus_set_method_call_timeout(bus, microseconds(callWait));
    return bus;
}

}  // namespace

struct RunningInstance::Bus {
    enum class Name {
        asked,  // the bus has not answered yet
        held,
        taken,  // another connection owns it
        refused,  // the bus refused the request, or the connection went before it answered
    };

    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    sd_bus_slot* naming = nullptr;
    Name name = Name::refused;
    // Whether the answer to the request for the name comes after the claim: it is logged.
    bool claimed = false;
    std::vector<sd_bus_message*> pending;
    bool listening = true;
    bool ready = false;
    // The connection was up (authenticated and greeted): its end later is the bus's end.
    bool wasUp = false;

    ~Bus()
    {
        for (auto* message : pending)
            sd_bus_message_unref(message);
        sd_bus_slot_unref(naming);
        sd_bus_slot_unref(slot);
        // A bus that has not greeted the connection yet (stalled) is not waited for.
        if (sd_bus_is_ready(bus) > 0)
            sd_bus_flush_close_unref(bus);
        else
            sd_bus_close_unref(bus);
    }

    // Writes what is queued; on a bus that has not greeted the connection yet (stalled) it stays
    // queued, sent with the next messages read once it has.
    void flush()
    {
        if (sd_bus_is_ready(bus) > 0)
            (void)sd_bus_flush(bus);
    }

    static int activate(sd_bus_message* message, void* self, sd_bus_error*)
    {
        auto& bus = *static_cast<Bus*>(self);
        if (!bus.listening)
            return sd_bus_reply_method_errorf(message, quittingError, "Velmora is quitting");
        // Answered once the panel is on screen.
        bus.pending.push_back(sd_bus_message_ref(message));
        return 1;
    }

    static int activateAction(sd_bus_message* message, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_NOT_SUPPORTED, "Velmora has no actions");
    }

    static int named(sd_bus_message* reply, void* self, sd_bus_error*)
    {
        auto& bus = *static_cast<Bus*>(self);
        // RequestName's answers: 1 the primary owner now, 3 another owns it, 4 already this one's.
        std::uint32_t answer = 0;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &answer) < 0)
            bus.name = Name::refused;
        else
            bus.name = answer == 1 || answer == 4 ? Name::held : answer == 3 ? Name::taken : Name::refused;
        if (bus.claimed) {
            if (bus.name == Name::held)
                log::info(log::Category::recovery, "single instance name taken once the session bus answered");
            else
                log::warning(log::Category::recovery, "single instance name not taken answer={}", answer);
        }
        return 0;
    }

    // Asks for the instance's name without waiting, and without a deadline: a bus slow to answer
    // (a login under load) is waited for, its answer read with the next messages.
    bool askForName()
    {
        naming = sd_bus_slot_unref(naming);
        name = Name::refused;
        sd_bus_message* call = nullptr;
        // Not queued: a name another owns is asked for again once that one gave it up.
        constexpr std::uint32_t doNotQueue = 4;
        const bool sent = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "RequestName") >= 0 &&
            sd_bus_message_append(call, "su", instanceBusName, doNotQueue) >= 0 &&
            sd_bus_call_async(bus, &naming, call, &Bus::named, this, UINT64_MAX) >= 0;
        sd_bus_message_unref(call);
        if (sent)
            name = Name::asked;
        return sent;
    }

    void drain()
    {
        while (sd_bus_process(bus, nullptr) > 0) { }
        if (sd_bus_is_ready(bus) > 0)
            wasUp = true;
        // A connection that went before the bus answered (its greeting given up on) holds no name.
        if (name == Name::asked && sd_bus_is_open(bus) <= 0)
            name = Name::refused;
    }

    // Reads the bus until the request for the name is answered or `deadline` passed.
    void awaitName(Clock::time_point deadline)
    {
        for (;;) {
            drain();
            const auto now = Clock::now();
            if (name != Name::asked || now >= deadline)
                return;
            (void)sd_bus_wait(bus, microseconds(deadline - now));
        }
    }
};

namespace {

const sd_bus_vtable applicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", &RunningInstance::Bus::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    // Velmora opens no files: asked to, it shows its panel as for an activation.
    SD_BUS_METHOD("Open", "asa{sv}", "", &RunningInstance::Bus::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &RunningInstance::Bus::activateAction, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

RunningInstance::RunningInstance(std::unique_ptr<Bus> bus, std::optional<InstanceLock> lock,
                                 std::optional<ClaimError> unheld, std::optional<Stranger> stranger)
    : bus_(std::move(bus)), lock_(std::move(lock)), unheld_(std::move(unheld)), stranger_(std::move(stranger))
{
    if (bus_)
        bus_->claimed = true;
}

RunningInstance::RunningInstance(RunningInstance&& other) noexcept
    : bus_(std::move(other.bus_)), lock_(std::move(other.lock_)), unheld_(std::move(other.unheld_)),
      stranger_(std::move(other.stranger_))
{
    other.lock_.reset();
}

RunningInstance::~RunningInstance() = default;

bool RunningInstance::onBus() const { return bus_ && sd_bus_is_open(bus_->bus) > 0; }

bool RunningInstance::busEnded() const { return bus_ && bus_->wasUp && sd_bus_is_open(bus_->bus) <= 0; }

std::optional<std::filesystem::path> RunningInstance::openedDataFolder() const
{
    return lock_ ? lock_->openedFolder() : std::nullopt;
}

int RunningInstance::requests() const { return bus_ ? sd_bus_get_fd(bus_->bus) : -1; }

bool RunningInstance::receive()
{
    if (!bus_)
        return false;
    bus_->drain();
    return bus_->listening && !bus_->pending.empty();
}

void RunningInstance::answer(const std::function<void()>& showPanel)
{
    if (!bus_ || !bus_->listening || bus_->pending.empty())
        return;
    showPanel();
    for (auto* message : std::exchange(bus_->pending, {})) {
        (void)sd_bus_reply_method_return(message, "");
        sd_bus_message_unref(message);
    }
    bus_->flush();
}

void RunningInstance::loopRuns()
{
    if (!bus_ || !bus_->listening || std::exchange(bus_->ready, true))
        return;
    // Its answer comes with the next messages the shell reads.
    (void)sd_bus_request_name_async(bus_->bus, nullptr, readyName, 0, nullptr, nullptr);
    bus_->flush();
}

bool RunningInstance::listening() const { return bus_ && bus_->listening; }

void RunningInstance::stopListening()
{
    if (!bus_ || !bus_->listening)
        return;
    bus_->listening = false;
    // The names go first: every request routed to this one before is then in hand (its answer
    // comes after them), and every later one goes to the launch that takes the name. A name the bus
    // has not given yet (a slow bus) is given up as soon as it does, without waiting for it.
    if (bus_->name == Bus::Name::asked) {
        bus_->naming = sd_bus_slot_unref(bus_->naming);
        (void)sd_bus_release_name_async(bus_->bus, nullptr, instanceBusName, nullptr, nullptr);
    } else if (bus_->name == Bus::Name::held) {
        (void)sd_bus_release_name(bus_->bus, instanceBusName);
    }
    if (bus_->ready)
        (void)sd_bus_release_name(bus_->bus, readyName);
    for (auto* message : std::exchange(bus_->pending, {})) {
        (void)sd_bus_reply_method_errorf(message, quittingError, "Velmora is quitting");
        sd_bus_message_unref(message);
    }
    bus_->drain();
    bus_->flush();
}

std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits, std::string program)
{
    using Name = RunningInstance::Bus::Name;
    const auto startedAt = Clock::now();
    const auto startDeadline = startedAt + waits.start;
    auto endDeadline = startedAt + waits.end;
    const auto isVelmora = [&](pid_t process) { return commandOf(process) == program; };
    std::unique_ptr<RunningInstance::Bus> held;
    bool metQuitting = false;
    std::optional<Stranger> stranger;
    if (sd_bus* bus = openSessionBus(waits.end)) {
        held = std::make_unique<RunningInstance::Bus>();
        held->bus = bus;
        // The object first: a request that comes as soon as the name is held finds it.
        if (sd_bus_add_object_vtable(bus, &held->slot, instanceObjectPath, applicationInterface, applicationVtable,
                                     held.get()) < 0 ||
            !held->askForName())
            held.reset();
    }
    std::optional<pid_t> asked;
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
            const auto owner = ownerOf(held->bus, instanceBusName);
            if (!owner) {
                // Given up meanwhile: asked for again.
                if (!held->askForName())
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
            const auto wait =
                starting ? std::max<Clock::duration>(waits.answer, startDeadline - now) : Clock::duration(waits.answer);
            switch (askToActivate(held->bus, {instanceBusName}, now + wait)) {
            case Asked::answered: return AnotherInstance{AnotherInstance::Outcome::answered, owner->process, true};
            case Asked::quitting:
                // It gave the name up: this launch takes it and waits for that one to end.
                if (!std::exchange(metQuitting, true))
                    endDeadline = Clock::now() + waits.end;
                if (!held->askForName())
                    held.reset();
                continue;
            case Asked::failed: break;
            }
            // No answer: the owner still holds the name (stopped, hung, or still starting), or it
            // went meanwhile (ended, or quitting), when the name is asked for again.
            const auto still = ownerOf(held->bus, instanceBusName);
            if (still && still->unique == owner->unique && Clock::now() >= now + wait - std::chrono::milliseconds(1)) {
                return AnotherInstance{starting ? AnotherInstance::Outcome::stillStarting
                                                : AnotherInstance::Outcome::notAnswering,
                                       owner->process, true};
            }
            if (Clock::now() >= std::max(startDeadline, endDeadline))
                return AnotherInstance{AnotherInstance::Outcome::notAnswering, owner->process, true};
            pause(std::chrono::milliseconds(10));
            if (!held->askForName())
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
            const bool onBus = held && sd_bus_is_open(held->bus) > 0;
            const auto holder = lock->holder();
            if (onBus && held->name == Name::asked) {
                // The bus decides which launch runs: its answer is awaited while the lock is held.
                if (Clock::now() >= endDeadline)
                    return AnotherInstance{AnotherInstance::Outcome::busSilent, holder, true};
                held->awaitName(std::min(endDeadline, Clock::now() + std::chrono::milliseconds(20)));
                if (held->name != Name::asked)
                    break;
                continue;
            }
            if (onBus && holder && !metQuitting && asked != holder) {
                // A Velmora of this bus without the name (a stranger owns it, or it quits, or it
                // started while the bus was slow): asked itself, through each of its connections.
                asked = holder;
                silent = false;
                const char* self = nullptr;
                (void)sd_bus_get_unique_name(held->bus, &self);
                auto connections = connectionsOf(held->bus, *holder);
                std::erase_if(connections, [&](const std::string& name) { return self && name == self; });
                if (!connections.empty()) {
                    const auto ready = ownerOf(held->bus, readyName);
                    const bool loopRuns = ready && ready->process == holder;
                    const auto deadline =
                        loopRuns ? Clock::now() + waits.answer : std::max(startDeadline, Clock::now() + waits.answer);
                    switch (askToActivate(held->bus, connections, deadline)) {
                    case Asked::answered: return AnotherInstance{AnotherInstance::Outcome::answered, holder, true};
                    case Asked::quitting:
                        if (!std::exchange(metQuitting, true))
                            endDeadline = Clock::now() + waits.end;
                        break;
                    case Asked::failed:
                        silent = true;
                        silentStarting = !loopRuns;
                        break;
                    }
                    continue;
                }
            }
            if (Clock::now() >= endDeadline) {
                using Outcome = AnotherInstance::Outcome;
                if (holder && !metQuitting && !isVelmora(*holder))
                    return AnotherInstance{Outcome::heldByAnother, holder, onBus};
                if (metQuitting)
                    return AnotherInstance{Outcome::notEnding, holder, onBus};
                if (silent)
                    return AnotherInstance{silentStarting ? Outcome::stillStarting : Outcome::notAnswering, holder,
                                           onBus};
                return AnotherInstance{Outcome::otherSession, holder, onBus};
            }
            pause(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace velmora::app
