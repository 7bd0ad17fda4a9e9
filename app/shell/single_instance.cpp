#include "app/shell/single_instance.hpp"

#include "runtime/clock.hpp"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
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

// Whether process `process` is a Velmora, by the name its executable gave it.
bool isVelmora(pid_t process)
{
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "velmora";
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

// Whether process `process` has a connection to `bus`: a Velmora that quits keeps its connection
// (though not the name) until it ends.
bool connectedTo(sd_bus* bus, pid_t process)
{
    char** names = nullptr;
    if (sd_bus_list_names(bus, &names, nullptr) < 0)
        return false;
    bool found = false;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        if (!found && **name == ':') {
            sd_bus_creds* creds = nullptr;
            pid_t owner = 0;
            found = sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
                sd_bus_creds_get_pid(creds, &owner) >= 0 && owner == process;
            sd_bus_creds_unref(creds);
        }
        std::free(*name);
    }
    std::free(static_cast<void*>(names));
    return found;
}

enum class Asked { answered, quitting, failed };

// Asks the owner of the instance's name to show its panel, waiting `wait` for its answer.
Asked askToActivate(sd_bus* bus, Clock::duration wait)
{
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, instanceBusName, instanceObjectPath, applicationInterface,
                                       "Activate") < 0)
        return Asked::failed;
    // No platform data: a launch from a shell carries no startup notification.
    if (sd_bus_message_open_container(call, 'a', "{sv}") < 0 || sd_bus_message_close_container(call) < 0) {
        sd_bus_message_unref(call);
        return Asked::failed;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int status = sd_bus_call(bus, call, microseconds(wait), &error, &reply);
    const bool quitting = status < 0 && sd_bus_error_has_name(&error, quittingError);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return status >= 0 ? Asked::answered : quitting ? Asked::quitting : Asked::failed;
}

sd_bus* openSessionBus(std::chrono::milliseconds callWait)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return nullptr;
    // Every call to the bus itself is bounded: a bus that hangs holds no launch for long.
    (void)sd_bus_set_method_call_timeout(bus, microseconds(callWait));
    return bus;
}

}  // namespace

struct RunningInstance::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::vector<sd_bus_message*> pending;
    bool listening = true;
    bool ready = false;

    ~Bus()
    {
        for (auto* message : pending)
            sd_bus_message_unref(message);
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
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

    void drain()
    {
        while (sd_bus_process(bus, nullptr) > 0) { }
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
                                 std::optional<ClaimError> unheld)
    : bus_(std::move(bus)), lock_(std::move(lock)), unheld_(std::move(unheld))
{
}

RunningInstance::RunningInstance(RunningInstance&& other) noexcept
    : bus_(std::move(other.bus_)), lock_(std::move(other.lock_)), unheld_(std::move(other.unheld_))
{
    other.lock_.reset();
}

RunningInstance::~RunningInstance() = default;

bool RunningInstance::onBus() const { return bus_ && sd_bus_is_open(bus_->bus) > 0; }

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
    (void)sd_bus_flush(bus_->bus);
}

void RunningInstance::loopRuns()
{
    if (!bus_ || !bus_->listening || std::exchange(bus_->ready, true))
        return;
    // Its answer comes with the next messages the shell reads.
    (void)sd_bus_request_name_async(bus_->bus, nullptr, readyName, 0, nullptr, nullptr);
    (void)sd_bus_flush(bus_->bus);
}

bool RunningInstance::listening() const { return bus_ && bus_->listening; }

void RunningInstance::stopListening()
{
    if (!bus_ || !bus_->listening)
        return;
    bus_->listening = false;
    // The names go first: every request routed to this one before is then in hand (its answer
    // comes after them), and every later one goes to the launch that takes the name.
    (void)sd_bus_release_name(bus_->bus, instanceBusName);
    if (bus_->ready)
        (void)sd_bus_release_name(bus_->bus, readyName);
    for (auto* message : std::exchange(bus_->pending, {})) {
        (void)sd_bus_reply_method_errorf(message, quittingError, "Velmora is quitting");
        sd_bus_message_unref(message);
    }
    bus_->drain();
    (void)sd_bus_flush(bus_->bus);
}

std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits)
{
    const auto startedAt = Clock::now();
    const auto startDeadline = startedAt + waits.start;
    auto endDeadline = startedAt + waits.end;
    std::unique_ptr<RunningInstance::Bus> held;
    bool metQuitting = false;
    if (sd_bus* bus = openSessionBus(waits.end)) {
        held = std::make_unique<RunningInstance::Bus>();
        held->bus = bus;
        // The object first: a request that comes as soon as the name is held finds it.
        if (sd_bus_add_object_vtable(bus, &held->slot, instanceObjectPath, applicationInterface, applicationVtable,
                                     held.get()) < 0)
            held.reset();
    }
    while (held) {
        const int requested = sd_bus_request_name(held->bus, instanceBusName, 0);
        if (requested >= 0 || requested == -EALREADY)
            break;
        if (requested != -EEXIST) {
            // The bus cannot be used (another user's, one that refuses the name): as without a bus.
            held.reset();
            break;
        }
        const auto owner = ownerOf(held->bus, instanceBusName);
        if (!owner)
            continue;  // given up meanwhile: asked for again
        const auto ready = ownerOf(held->bus, readyName);
        const bool starting = !ready || ready->unique != owner->unique;
        const auto now = Clock::now();
        const auto wait =
            starting ? std::max<Clock::duration>(waits.answer, startDeadline - now) : Clock::duration(waits.answer);
        switch (askToActivate(held->bus, wait)) {
        case Asked::answered: return AnotherInstance{AnotherInstance::Outcome::answered, owner->process, true};
        case Asked::quitting:
            // It gave the name up: this launch takes it and waits for that one to end.
            if (!std::exchange(metQuitting, true))
                endDeadline = Clock::now() + waits.end;
            continue;
        case Asked::failed: break;
        }
        // No answer: the owner still holds the name (stopped, hung, or still starting), or it went
        // meanwhile (ended, or quitting), when the name is asked for again.
        const auto still = ownerOf(held->bus, instanceBusName);
        if (still && still->unique == owner->unique && Clock::now() >= now + wait - std::chrono::milliseconds(1)) {
            return AnotherInstance{starting ? AnotherInstance::Outcome::stillStarting
                                            : AnotherInstance::Outcome::notAnswering,
                                   owner->process, true};
        }
        if (Clock::now() >= std::max(startDeadline, endDeadline))
            return AnotherInstance{AnotherInstance::Outcome::notAnswering, owner->process, true};
        pause(std::chrono::milliseconds(10));
    }
    const bool onBus = held != nullptr;
    // The session is this launch's (or there is no bus): the data folder's lock keeps a Velmora of
    // another session, or one that quits, from writing the folder beside it. One that quits is
    // waited for.
    for (;;) {
        auto lock = InstanceLock::open(dataFolder);
        if (!lock) {
            if (lock.error().owner)
                return std::unexpected(lock.error());
            return RunningInstance(std::move(held), std::nullopt, lock.error());
        }
        const auto hold = lock->tryHold();
        if (!hold)
            return RunningInstance(std::move(held), std::nullopt,
                                   ClaimError{hold.error(), instanceExclusionFile(dataFolder), std::nullopt});
        if (*hold)
            return RunningInstance(std::move(held), std::move(*lock), std::nullopt);
        if (Clock::now() >= endDeadline) {
            const auto holder = lock->holder();
            // On this bus without the name: one that quits (it gave the name up), whatever its
            // executable is called.
            const bool quitting = metQuitting || (held && holder && connectedTo(held->bus, *holder));
            if (holder && !quitting && !isVelmora(*holder))
                return AnotherInstance{AnotherInstance::Outcome::heldByAnother, holder, onBus};
            return AnotherInstance{
                quitting ? AnotherInstance::Outcome::notEnding : AnotherInstance::Outcome::otherSession, holder, onBus};
        }
        pause(std::chrono::milliseconds(20));
    }
}

}  // namespace velmora::app
