#include "app/shell/instance_bus.hpp"

#include "platform/log/log.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmora::app {

namespace instance_bus {

std::uint64_t microseconds(Clock::duration length)
{
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(length).count()));
}

}  // namespace instance_bus

namespace {

using instance_bus::applicationInterface;
using instance_bus::microseconds;
using instance_bus::quittingError;
using instance_bus::readyName;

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
    // a bus slow to answer (a login under load), never taken as refused; the sign-in limit is the
    // shell's to keep (keepUp).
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

const sd_bus_vtable applicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", &RunningInstance::Bus::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    // Velmora opens no files: asked to, it shows its panel as for an activation.
    SD_BUS_METHOD("Open", "asa{sv}", "", &RunningInstance::Bus::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &RunningInstance::Bus::activateAction, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

std::unique_ptr<RunningInstance::Bus> RunningInstance::Bus::connect(std::chrono::milliseconds callWait,
                                                                    Clock::duration signIn)
{
    auto made = std::make_unique<Bus>();
    made->callWait = callWait;
    made->signIn = signIn;
    if (!made->start() || !made->askForName(false))
        return nullptr;
    return made;
}

bool RunningInstance::Bus::start()
{
    bus = openSessionBus(callWait);
    if (bus == nullptr)
        return false;
    connecting = Clock::now();
    wasUp = false;
    // The object first: a request that comes as soon as the name is held finds it.
    if (sd_bus_add_object_vtable(bus, &object, instanceObjectPath, applicationInterface, applicationVtable, this) < 0 ||
        sd_bus_add_filter(bus, &filter, &Bus::seen, this) < 0) {
        close();
        return false;
    }
    return true;
}

void RunningInstance::Bus::close()
{
    naming = sd_bus_slot_unref(naming);
    filter = sd_bus_slot_unref(filter);
    object = sd_bus_slot_unref(object);
    // Never waits for the socket: what it has not taken goes with the connection, and so do the
    // names (the bus gives them up as a connection ends).
    if (bus != nullptr)
        bus = sd_bus_close_unref(bus);
}

RunningInstance::Bus::~Bus()
{
    for (auto* message : pending)
        sd_bus_message_unref(message);
    close();
}

int RunningInstance::Bus::activate(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& bus = *static_cast<Bus*>(self);
    if (!bus.listening)
        return sd_bus_reply_method_errorf(message, quittingError, "Velmora is quitting");
    // Answered once the panel is on screen.
    bus.pending.push_back(sd_bus_message_ref(message));
    return 1;
}

int RunningInstance::Bus::activateAction(sd_bus_message* message, void*, sd_bus_error*)
{
    return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_NOT_SUPPORTED, "Velmora has no actions");
}

int RunningInstance::Bus::named(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& bus = *static_cast<Bus*>(self);
    // RequestName's answers: 1 the primary owner now, 2 queued behind the owner, 3 another owns it
    // (a request not to be queued), 4 already this one's.
    std::uint32_t answer = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &answer) < 0)
        bus.name = Name::refused;
    else
        bus.name = answer == 1 || answer == 4 ? Name::held
            : answer == 2                     ? Name::queued
            : answer == 3                     ? Name::taken
                                              : Name::refused;
    if (bus.claimed) {
        if (bus.name == Name::held)
            log::info(log::Category::recovery, "single instance name taken once the session bus answered");
        else if (bus.name == Name::queued)
            log::info(log::Category::recovery, "single instance name queued behind its owner");
        else if (bus.name == Name::refused)
            log::warning(log::Category::recovery, "single instance name not taken answer={}", answer);
    }
    return 0;
}

int RunningInstance::Bus::seen(sd_bus_message* message, void* self, sd_bus_error*)
{
    // The bus hands a queued name over with NameAcquired, sent to the connection alone.
    auto& bus = *static_cast<Bus*>(self);
    const char* sender = sd_bus_message_get_sender(message);
    const char* acquired = nullptr;
    if (sender != nullptr && std::string_view(sender) == "org.freedesktop.DBus" &&
        sd_bus_message_is_signal(message, "org.freedesktop.DBus", "NameAcquired") > 0 &&
        sd_bus_message_read(message, "s", &acquired) >= 0 && acquired != nullptr &&
        std::string_view(acquired) == instanceBusName && bus.name != Name::held) {
        if (bus.claimed && bus.name == Name::queued)
            log::info(log::Category::recovery, "single instance name handed over by the session bus");
        bus.name = Name::held;
    }
    (void)sd_bus_message_rewind(message, 1);
    // Left to the other handlers.
    return 0;
}

bool RunningInstance::Bus::askForName(bool queued)
{
    naming = sd_bus_slot_unref(naming);
    name = Name::refused;
    if (bus == nullptr)
        return false;
    sd_bus_message* call = nullptr;
    constexpr std::uint32_t doNotQueue = 4;
    const bool sent = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName") >= 0 &&
        sd_bus_message_append(call, "su", instanceBusName, queued ? 0u : doNotQueue) >= 0 &&
        sd_bus_call_async(bus, &naming, call, &Bus::named, this, UINT64_MAX) >= 0;
    sd_bus_message_unref(call);
    if (sent)
        name = Name::asked;
    return sent;
}

void RunningInstance::Bus::drain()
{
    if (bus == nullptr)
        return;
    // Each turn writes what the socket takes and reads one message; none waits.
    while (sd_bus_process(bus, nullptr) > 0) { }
    if (sd_bus_is_ready(bus) > 0) {
        wasUp = true;
        dropped = 0;
    }
    // A connection that went before the bus answered (its greeting given up on) holds no name.
    if (name == Name::asked && sd_bus_is_open(bus) <= 0)
        name = Name::refused;
}

void RunningInstance::Bus::awaitName(Clock::time_point deadline)
{
    for (;;) {
        drain();
        const auto now = Clock::now();
        if (bus == nullptr || name != Name::asked || now >= deadline)
            return;
        (void)sd_bus_wait(bus, microseconds(deadline - now));
    }
}

void RunningInstance::Bus::keepUp()
{
    if (bus == nullptr || !listening)
        return;
    // Owned by another (a launch that ends once it was shown this one, a program that is not
    // Velmora): queued, the name is this one's as soon as that one goes.
    if (name == Name::taken && askForName(true))
        drain();
    if (wasUp)
        return;
    // Gone before it signed in: the bus ended (its daemon killed while it stalled), or the bus
    // library gave up on it. Made anew once a moment passed since the last try, so that a bus that
    // takes connections and drops them is not tried without pause.
    const bool gone = !open();
    const auto now = Clock::now();
    if (gone ? now < connecting + pauseAfterDrop() : now < connecting + signIn)
        return;
    // Not signed in within the limit (a bus stalled longer than the bus library waits for one):
    // made anew, so that the name is this one's once the bus answers.
    if (!gone)
        log::warning(log::Category::recovery, "single instance connection not signed in; connecting again");
    else if (dropped < 3)
        log::warning(log::Category::recovery, "single instance connection ended before it signed in; connecting again");
    if (gone)
        ++dropped;
    close();
    if (!start() || !askForName(true)) {
        // Nothing takes a connection at the bus's address: the bus has ended, and the session with it.
        close();
        name = Name::refused;
        ended = true;
        return;
    }
    if (ready)
        (void)sd_bus_request_name_async(bus, nullptr, readyName, 0, nullptr, nullptr);
    drain();
}

std::optional<std::chrono::milliseconds> RunningInstance::Bus::nextWake() const
{
    if (bus == nullptr)
        return std::nullopt;
    std::optional<Clock::duration> wait;
    // sd-bus keeps its time-outs on CLOCK_MONOTONIC.
    std::uint64_t at = 0;
    if (sd_bus_get_timeout(bus, &at) >= 0 && at != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const auto nowMicroseconds =
            static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        wait = std::chrono::microseconds(at > nowMicroseconds ? at - nowMicroseconds : 0);
    }
    if (!wasUp && listening) {
        const auto left = connecting + (open() ? signIn : pauseAfterDrop()) - Clock::now();
        wait = wait ? std::min(*wait, left) : left;
    }
    if (!wait)
        return std::nullopt;
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*wait));
}

bool RunningInstance::Bus::open() const { return bus != nullptr && sd_bus_is_open(bus) > 0; }

RunningInstance::Bus::Clock::duration RunningInstance::Bus::pauseAfterDrop() const
{
    // Doubled with each connection dropped in a row, up to half a minute.
    return std::min<Clock::duration>(std::chrono::milliseconds(500) * (1 << std::min(dropped, 6)),
                                     std::chrono::seconds(30));
}

bool RunningInstance::Bus::wantsToWrite() const
{
    if (bus == nullptr)
        return false;
    const int events = sd_bus_get_events(bus);
    return events > 0 && (events & POLLOUT) != 0;
}

}  // namespace velmora::app
