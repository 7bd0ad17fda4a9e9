// What a person hides comes back: a minimized panel (with a tray, where it has no task-bar entry)
// returns on a later launch and on the tray icon; the subtitle card hidden while captions run
// returns when the desktop shows again and when captions start again; a tray that comes after the
// start gets the icon, so that closing the panel window never leaves Velmora running out of reach.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// The tray icon: a viewable window of velmora's no larger than a tray's slot.
std::optional<XWindow> shownIcon(const std::string& display)
{
    for (const auto& window : viewableVelmoraWindows(display))
        if (window.width <= 48 && window.height <= 48)
            return window;
    return std::nullopt;
}

bool viewable(const std::string& display, const std::string& id)
{
    for (const auto& window : viewableVelmoraWindows(display))
        if (window.id == id)
            return true;
    return false;
}

class WindowStateProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
    }

    TempDir dir;
};

TEST_F(WindowStateProcessTest, WithATrayAMinimizedPanelComesBackOnALaunchAndOnTheIcon)
{
    const char* shared = std::getenv("DISPLAY");
    if (shared == nullptr || *shared == '\0' || output("command -v xdotool").empty() ||
        output("xdotool search --classname trayer 2>/dev/null").empty())
        VELMORA_REQUIRE_SERVICE("no X server with trayer: scripts/services.d/40-xvfb.sh did not start them");
    const std::string display = shared;
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    std::optional<XWindow> icon;
    ASSERT_TRUE(waitUntil([&] { return (icon = shownIcon(display)).has_value(); }, first.pid))
        << readText(first.stderrFile);
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);

    const auto launchShows = [&](const std::string& name) {
        auto later = launch({}, isolatedIn(display, home), home / (name + ".err"));
        EXPECT_EQ(endedWithin(later.pid, 30s), 0) << readText(later.stderrFile);
        std::optional<XWindow> panel;
        const bool shown = waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, first.pid, 10s);
        EXPECT_TRUE(shown) << name << ": the launch ended but the panel is not on screen";
        return panel;
    };
    const auto panel = launchShows("second");
    ASSERT_TRUE(panel);
    const auto minimize = [&] {
        ASSERT_TRUE(waitUntil([&] { return wmState(display, panel->id) == "Normal"; }, first.pid))
            << wmState(display, panel->id);
        ASSERT_TRUE(iconify(display, panel->id, 30s)) << "the window manager did not minimize the panel";
    };
    minimize();

    if (launchShows("third")) {
        EXPECT_EQ(wmState(display, panel->id), "Normal");
        minimize();
    }
    // Minimized: the icon brings it back. A click may come while the panel still hides on the
    // minimize's loss of activation, which counts as that click's own toggle: two at most.
    bool shown = false;
    for (int click = 0; click < 2 && !shown; ++click) {
        (void)output("DISPLAY=" + display + " xdotool mousemove --window " + icon->id + " 5 5 click 1");
        shown = waitUntil([&] { return shownPanel(display).has_value(); }, first.pid, click == 0 ? 3s : 10s);
    }
    EXPECT_TRUE(shown) << "two clicks on the icon did not show the minimized panel; WM_STATE "
                       << wmState(display, panel->id);
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
}

// Captions run on a desktop without a tray (the panel is a window, its buttons pressed where a
// screen reader finds them). The card is found as the viewable window of velmora's beside the panel.
TEST_F(WindowStateProcessTest, TheCardHiddenWhileCaptionsRunComesBack)
{
    if (!testing::PrivateDesktop::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool or xprop is missing");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    const auto home = dir.path();
    // English to Spanish, a direction whose on-device pair is installed here, as
    // `velmora-dev direction en es` stores it.
    std::filesystem::create_directories(home / "config" / "velmora");
    std::ofstream(home / "config" / "velmora" / "defaults.json")
        << R"({"languageDirection.v1":{"type":"data","value":)"
           R"("eyJzY2hlbWFWZXJzaW9uIjoxLCJzb3VyY2VMYW5ndWFnZSI6ImVuIiwidGFyZ2V0TGFuZ3VhZ2UiOiJlcyJ9"}})";
    AccessibilityBus bus(home / "a11y");
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    std::optional<XWindow> panel;
    ASSERT_TRUE(waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, app.pid))
        << readText(app.stderrFile);

    std::optional<XWindow> card;
    const auto cardShown = [&] {
        for (const auto& window : viewableVelmoraWindows(display))
            if (window.id != panel->id && window.width > 48)
                card = window;
        return card && viewable(display, card->id);
    };
    const auto start = [&] {
        // The on-device models are made ready at launch; until then the button is disabled.
        EXPECT_TRUE(waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid)) << readText(app.stderrFile);
        EXPECT_TRUE(bus.click(display, "push button", "開始字幕", app.pid));
    };
    start();
    ASSERT_TRUE(waitUntil(cardShown, app.pid)) << "captions did not start: " << readText(app.stderrFile);

    // The desktop's "show desktop" and back.
    showDesktop(display, true);
    showDesktop(display, false);
    EXPECT_TRUE(waitUntil(cardShown, app.pid, 10s))
        << "the card stayed hidden after show desktop ended; WM_STATE " << wmState(display, card->id);

    // Minimized, then captions stopped and started again.
    ASSERT_TRUE(waitUntil([&] { return wmState(display, card->id) == "Normal"; }, app.pid))
        << wmState(display, card->id);
    ASSERT_TRUE(iconify(display, card->id, 30s)) << "the window manager did not minimize the card";
    ASSERT_TRUE(bus.click(display, "push button", "停止字幕", app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "開始字幕"); }, app.pid)) << readText(app.stderrFile);
    start();
    EXPECT_TRUE(waitUntil(cardShown, app.pid, 20s))
        << "the card stayed minimized after captions started again; WM_STATE " << wmState(display, card->id);
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

// A desktop's tray that starts after Velmora (as panels do after the autostarted programs).
TEST_F(WindowStateProcessTest, ATrayThatComesAfterTheStartGetsTheIconAndThePanel)
{
    if (!testing::PrivateDesktop::isAvailable() || output("command -v trayer").empty())
        VELMORA_REQUIRE_SERVICE("Xvfb, openbox, trayer, xdotool or xprop is missing");
    const auto home = dir.path();
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    auto app = launch({}, isolatedIn(display, home), home / "run.err");
    std::optional<XWindow> panel;
    ASSERT_TRUE(waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, app.pid))
        << readText(app.stderrFile);
    ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);

    Program tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "96",
                  "--heighttype", "pixel", "--height", "28", "--SetDockType", "true", "--expand", "false"},
                 display, home / "trayer.log");
    std::optional<XWindow> icon;
    EXPECT_TRUE(waitUntil([&] { return (icon = shownIcon(display)).has_value(); }, app.pid, 30s))
        << "no icon in the tray that came later";

    // The window's close button: the panel goes to the tray rather than quit.
    askToClose(display, panel->id);
    ASSERT_TRUE(waitUntil([&] { return !viewable(display, panel->id); }, app.pid, 30s));
    const bool reachable = waitUntil([&] { return shownIcon(display).has_value(); }, app.pid, 10s);
    EXPECT_TRUE(reachable || waitFor(app.pid, 0ms).has_value())
        << "Velmora runs with nothing of it on screen: " << readText(app.stderrFile);
    if (icon && reachable) {
        (void)output("DISPLAY=" + display + " xdotool mousemove --window " + icon->id + " 5 5 click 1");
        EXPECT_TRUE(waitUntil([&] { return shownPanel(display).has_value(); }, app.pid, 10s))
            << "a click on the icon did not show the panel";
    }
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

}  // namespace
}  // namespace velmora
