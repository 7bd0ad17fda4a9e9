// velmora-dev power: the sleep and wake events Velmora receives from logind, numbered as the
// application numbers them, and when its delay inhibitor is taken and released. On a real machine
// `systemctl suspend` can be watched (and `systemd-inhibit --list` shows the inhibitor); with
// --stand-in a private bus and the logind stand-in play one sleep and wake through the same code.
// It also prints the lock, screen-saver and displays-asleep changes that pause screen translation.

#include "platform/files/files.hpp"
#include "platform/system/logind_power_events.hpp"
#include "platform/system/system_state_sources.hpp"
#include "runtime/main_thread.hpp"
#include "state/sources/source_controller.hpp"
#include "dbus/fake_logind.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::dev {

namespace {

struct PowerOptions {
    std::optional<std::string> bus;
    bool standIn = false;
    std::chrono::milliseconds stop{800};
};

std::optional<PowerOptions> parsePowerOptions(std::span<const std::string> arguments)
{
    PowerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--stand-in")
            options.standIn = true;
        else if (argument == "--bus" && i + 1 < arguments.size())
            options.bus = arguments[++i];
        else if (argument == "--stop-ms" && i + 1 < arguments.size()) {
            // Up to a minute: logind lets a sleep wait at most InhibitDelayMaxSec (5 s unless
            // configured), so a longer stop would never be waited for.
            const auto value = boundedArgument<std::int64_t>("power", "--stop-ms", arguments[++i], 0, 60'000);
            if (!value)
                return std::nullopt;
            options.stop = std::chrono::milliseconds(*value);
        } else
            return std::nullopt;
    }
    if (options.standIn && options.bus) {
        fmt::print(stderr,
                   "velmora-dev power: --bus and --stand-in exclude each other (the stand-in brings its own)\n");
        return std::nullopt;
    }
    return options;
}

std::string clockText()
{
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:%H:%M:%S}.{:03}", fmt::localtime(std::chrono::system_clock::to_time_t(now)), millis);
}

}  // namespace

int runPower(std::span<const std::string> arguments)
{
    const auto options = parsePowerOptions(arguments);
    if (!options) {
        fmt::print(stderr, "usage: velmora-dev power [--bus ADDRESS | --stand-in] [--stop-ms 800]\n");
        return usageError;
    }
    boost::asio::io_context main;
    auto keepRunning = boost::asio::make_work_guard(main);
    // A stop signal ends the run, also one that comes while the stand-in's bus is still starting:
    // the loop then ends as soon as it runs, and the bus and its folder go as at any end.
    const StopSignalClaim claim([&main](int) { main.stop(); });
    runtime::MainThread::bind(main.get_executor());
    const auto say = [](const std::string& text) { fmt::print("{}  {}\n", clockText(), text); };

    // The stand-in's private bus lives in a folder of its own for this run, removed once the bus
    // has ended.
    std::optional<files::TemporaryFolder> folder;
    std::optional<testing::PrivateBus> bus;
    std::optional<testing::FakeLogind> logind;
    platform::system::LogindPowerEvents::Options busOptions{options->bus};
    if (options->standIn) {
        auto made = files::TemporaryFolder::make("velmora-power");
        if (!made) {
            fmt::print(stderr, "velmora-dev power: cannot make a temporary folder for the private bus: {}\n",
                       made.error().message());
            return 1;
        }
        folder = std::move(*made);
        bus.emplace(folder->path());
        if (!bus->started()) {
            fmt::print(stderr, "velmora-dev power: dbus-daemon did not start\n");
            return 1;
        }
        logind.emplace(bus->address(), testing::FakeLogind::Options{.inhibitDelayMaxUSec = 5'000'000});
        busOptions.busAddress = bus->address();
        say(fmt::format("logind stand-in on {}", bus->address()));
    } else {
        say(options->bus ? fmt::format("watching logind on {}", *options->bus)
                         : std::string("watching logind on the system bus (Ctrl-C ends)"));
    }

    // What the application does on a sleep: hand logind a stop that takes --stop-ms.
    state::PowerEventCounter counter;
    int sleeps = 0;
    int wakes = 0;
    platform::system::LogindPowerEvents::Handlers handlers;
    handlers.willSleep = [&]() -> std::optional<runtime::Task<void>> {
        ++sleeps;
        say(fmt::format("will sleep (generation {}); stopping captions, {} ms", counter.next(), options->stop.count()));
        const auto stop = options->stop;
        return runtime::Task<void>::spawn(main.get_executor(), [stop, say]() -> runtime::Awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stop);
            co_await timer.async_wait(boost::asio::use_awaitable);
            say("captions stopped");
        });
    };
    handlers.didWake = [&] {
        ++wakes;
        say(fmt::format("did wake (generation {})", counter.next()));
    };
    // A bus that cannot be reached, or has no logind, sends no event ever: the run ends and says why.
    const auto watched = logind ? fmt::format("the stand-in's bus {}", bus->address())
        : options->bus          ? fmt::format("the bus {}", escapedControls(*options->bus))
                                : std::string("the system bus");
    bool failed = false;
    handlers.failed = [&](platform::system::LogindPowerEvents::Failure failure, int code) {
        using Failure = platform::system::LogindPowerEvents::Failure;
        const char* what = failure == Failure::noBus ? "cannot reach"
            : failure == Failure::noLogind           ? "no logind answers on"
                                                     : "lost the connection to";
        // sd-bus passes over an address it cannot read and then reports a refused connection.
        const bool address = failure == Failure::noBus && options->bus;
        fmt::print(stderr, "velmora-dev power: {} {}: {}{}\n", what, watched, std::strerror(code),
                   address ? " (a D-Bus address, such as unix:path=/run/dbus/system_bus_socket)" : "");
        failed = true;
        main.stop();
    };
    handlers.inhibitorChanged = [&](bool held) {
        say(held ? "sleep inhibitor taken (delay)" : "sleep inhibitor released");
        // The stand-in's script: sleep once the first inhibitor is held, wake once it is released.
        if (logind && held && sleeps == 0)
            logind->prepareForSleep(true);
        else if (logind && !held && wakes == 0)
            logind->prepareForSleep(false);
        else if (logind && held && wakes > 0)
            main.stop();
    };
    auto power =
        std::make_unique<platform::system::LogindPowerEvents>(main.get_executor(), std::move(handlers), busOptions);
    // What pauses screen translation besides sleep: `loginctl lock-session`, a screen saver and
    // `xset dpms force off` can be watched here (sleep is the line above's).
    platform::system::SystemStateSources::Options stateOptions;
    stateOptions.systemBusAddress = busOptions.busAddress;
    if (logind)
        stateOptions.sessionBusAddress = busOptions.busAddress;
    auto systemState = std::make_unique<platform::system::SystemStateSources>(
        main.get_executor(),
        [say](platform::system::SystemStateCause cause, bool active) {
            switch (cause) {
            case platform::system::SystemStateCause::screenLocked:
                say(active ? "screen locked" : "screen unlocked");
                break;
            case platform::system::SystemStateCause::screenSaver:
                say(active ? "screen saver started" : "screen saver stopped");
                break;
            case platform::system::SystemStateCause::displaysAsleep:
                say(active ? "displays asleep" : "displays awake");
                break;
            case platform::system::SystemStateCause::systemSleep: break;
            }
        },
        stateOptions);
    if (logind) {
        // Without logind answering, the run ends rather than waits.
        auto limit = std::make_shared<boost::asio::steady_timer>(main, std::chrono::seconds(15));
        limit->async_wait([&main, limit](const boost::system::error_code& error) {
            if (!error)
                main.stop();
        });
    }
    main.run();
    systemState.reset();
    power.reset();
    logind.reset();
    bus.reset();
    folder.reset();
    runtime::MainThread::unbind();
    if (failed)
        return 1;
    say(fmt::format("{} sleep(s), {} wake(s)", sleeps, wakes));
    // Watching a bus ends with Ctrl-C; the stand-in's script has an end of its own.
    if (!options->standIn)
        takeStopSignal();
    return 0;
}

}  // namespace velmora::dev
