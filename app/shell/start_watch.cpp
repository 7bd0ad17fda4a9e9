#include "app/shell/start_watch.hpp"

#include "app/shell/lost_display.hpp"
#include "app/shell/quit_coordinator.hpp"
#include "platform/log/log.hpp"

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace velmora::app {

namespace {

enum State : int { starting, over, ending };

std::atomic<int> state{starting};
std::atomic<xcb_connection_t*> display{nullptr};
std::atomic<bool> watching{false};

// What the main thread is given to take a quit or a lost display itself, as it does once it runs:
// well within the 2 s a person waits for a quit to show.
constexpr auto grace = std::chrono::milliseconds(1000);
constexpr int look = 100;  // ms between looks at the display

void watch(int signals)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> signalled;
    std::optional<Clock::time_point> lost;
    while (state.load() == starting) {
        // The main thread reads the signal from `signals` once it runs: only looked at here.
        pollfd fd{signals, static_cast<short>(signalled ? 0 : POLLIN), 0};
        const int ready = ::poll(&fd, 1, look);
        const auto now = Clock::now();
        if (ready > 0 && (fd.revents & POLLIN) != 0 && !signalled)
            signalled = now;
        // Set by Qt's own thread that reads the X server, which ends as the connection breaks.
        if (auto* connection = display.load(); connection != nullptr && !lost && xcb_connection_has_error(connection))
            lost = now;
        const bool quitDue = signalled && now - *signalled >= grace;
        const bool lostDue = lost && now - *lost >= grace;
        if (!quitDue && !lostDue)
            continue;
        int expected = starting;
        if (!state.compare_exchange_strong(expected, ending))
            return;
        if (lostDue && (!quitDue || *lost <= *signalled))
            endForLostDisplayNow();
        log::info(log::Category::recovery, "quit asked for while starting; ended before the loop ran");
        QuitCoordinator::flushLogAndExit(0);
    }
}

}  // namespace

void watchTheStart(int signals)
{
    if (signals < 0 || watching.exchange(true))
        return;
    std::thread(watch, signals).detach();
}

void watchTheDisplayWhileStarting(xcb_connection_t* connection) { display.store(connection); }

void startIsOver()
{
    int expected = starting;
    if (state.compare_exchange_strong(expected, over) || expected == over)
        return;
    // The watch ends the process on its thread.
    for (;;)
        ::pause();
}

}  // namespace velmora::app
