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

enum StartState : int { stillStarting, startOver, endingAtStart };

std::atomic<int> startState{stillStarting};
std::atomic<xcb_connection_t*> startDisplay{nullptr};
std::atomic<bool> startWatched{false};

// What the main thread is given to take a quit or a lost display itself, as it does once it runs:
// well within the 2 s a person waits for a quit to show.
constexpr auto startGrace = std::chrono::milliseconds(1000);
constexpr int startLook = 100;  // ms between looks at the display

void watchStart(int signals)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> signalled;
    std::optional<Clock::time_point> lost;
    while (startState.load() == stillStarting) {
        // The main thread reads the signal from `signals` once it runs: only looked at here.
        pollfd fd{signals, static_cast<short>(signalled ? 0 : POLLIN), 0};
        const int ready = ::poll(&fd, 1, startLook);
        const auto now = Clock::now();
        if (ready > 0 && (fd.revents & POLLIN) != 0 && !signalled)
            signalled = now;
        // Set by Qt's own thread that reads the X server, which ends as the connection breaks.
        if (auto* connection = startDisplay.load();
            connection != nullptr && !lost && xcb_connection_has_error(connection))
            lost = now;
        const bool quitDue = signalled && now - *signalled >= startGrace;
        const bool lostDue = lost && now - *lost >= startGrace;
        if (!quitDue && !lostDue)
            continue;
        int expected = stillStarting;
        if (!startState.compare_exchange_strong(expected, endingAtStart))
            return;
        if (lostDue && (!quitDue || *lost <= *signalled)) {
            log::warning(log::Category::recovery, "display lost while starting; ended before the loop ran");
            endForLostDisplayNow();
        }
        log::info(log::Category::recovery, "quit asked for while starting; ended before the loop ran");
        QuitCoordinator::flushLogAndExit(0);
    }
}

}  // namespace

void watchTheStart(int signals)
{
    if (signals < 0 || startWatched.exchange(true))
        return;
    std::thread(watchStart, signals).detach();
}

void watchTheDisplayWhileStarting(xcb_connection_t* connection) { startDisplay.store(connection); }

void startIsOver()
{
    int expected = stillStarting;
    if (startState.compare_exchange_strong(expected, startOver) || expected == startOver)
        return;
    // The watch ends the process on its thread.
    for (;;)
        ::pause();
}

}  // namespace velmora::app
