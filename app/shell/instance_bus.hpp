// The connection of one launch to the session bus (single_instance.hpp): the instance's object on
// it, the request for the instance's name and its answer, and the later launches' requests that
// wait for the panel. Nothing here waits on the bus: what is sent goes as the socket takes it,
// what comes is read when the caller drains, and the bus's time-outs and the sign-in limit are the
// caller's to wake for (`nextWake`).
#pragma once

#include "app/shell/single_instance.hpp"
#include "runtime/clock.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::app {

namespace instance_bus {

using Clock = runtime::BootClock;

// A length for sd-bus: whole microseconds, at least one.
std::uint64_t microseconds(Clock::duration length);

// Owned beside the instance's name once its loop runs: a later launch then waits only as long as
// showing the panel takes, not as long as a start-up may.
inline constexpr const char* readyName = "org.velmora.Velmora.Ready";
inline constexpr const char* applicationInterface = "org.freedesktop.Application";
// The answer to a request that came while this one quits: the later launch takes the name and
// waits for this process to end.
inline constexpr const char* quittingError = "org.velmora.Velmora.Error.Quitting";

}  // namespace instance_bus

struct RunningInstance::Bus {
    using Clock = instance_bus::Clock;

    enum class Name {
        asked,  // the bus has not answered yet
        held,
        taken,  // another connection owns it
        queued,  // another connection owns it; the bus hands it to this one when that one goes
        refused,  // the bus refused the request, or the connection went before it answered
    };

    // Connects to the session bus, puts the instance's object there and asks for the name, without
    // waiting for the bus; nothing where there is no session bus to connect to. Calls to the bus
    // itself are bounded by `callWait`.
    static std::unique_ptr<Bus> connect(std::chrono::milliseconds callWait, Clock::duration signIn);
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // Asks for the instance's name without waiting, and without a deadline: a bus slow to answer
    // (a login under load) is waited for, its answer read with the next messages. Queued, the bus
    // hands the name over once its owner gives it up or ends; otherwise a name another owns is
    // answered as taken.
    bool askForName(bool queued);
    // Reads what came (never waiting) and writes what the socket takes.
    void drain();
    // Reads the bus until the request for the name is answered or `deadline` passed.
    void awaitName(Clock::time_point deadline);
    // Once this launch runs: a name answered as taken is asked for again, queued; a connection the
    // bus has not signed in within the limit is given up (as the bus library gives up on one) and
    // made anew, its name asked for again, and so is one that went before it signed in; where
    // nothing takes the new one, the bus has ended (`ended`). Never waits.
    void keepUp();
    // How long until the bus library's next time-out or the sign-in limit; nothing without either.
    std::optional<std::chrono::milliseconds> nextWake() const;
    bool open() const;
    // How long after the last try a connection that went before it signed in is made anew.
    Clock::duration pauseAfterDrop() const;
    bool wantsToWrite() const;

    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    sd_bus_slot* naming = nullptr;
    sd_bus_slot* filter = nullptr;
    Name name = Name::refused;
    // Whether this launch runs (the claim is done): later answers about the name are logged, and
    // the connection is kept up.
    bool claimed = false;
    std::vector<sd_bus_message*> pending;
    bool listening = true;
    bool ready = false;
    // The connection was up (authenticated and greeted): its end later is the bus's end.
    bool wasUp = false;
    // A connection that went before it signed in could not be made anew: nothing is at the bus's
    // address any more.
    bool ended = false;
    // Connections in a row that went before they signed in.
    int dropped = 0;
    // When this connection began signing in, and how long it may take.
    Clock::time_point connecting;
    Clock::duration signIn{};
    std::chrono::milliseconds callWait{};

    static int activate(sd_bus_message* message, void* self, sd_bus_error*);
    static int activateAction(sd_bus_message* message, void*, sd_bus_error*);

private:
    bool start();
    void close();
    static int named(sd_bus_message* reply, void* self, sd_bus_error*);
    static int seen(sd_bus_message* message, void* self, sd_bus_error*);
};

}  // namespace velmora::app
