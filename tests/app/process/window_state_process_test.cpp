// What a person hides comes back: a minimized panel (with a tray, where it has no task-bar entry)
// returns on a later launch and on the tray icon; the subtitle card hidden while captions run
// returns when the desktop shows again, when captions start again and when the panel is shown,
// and leaves a desktop's "show desktop" to undo itself; a tray that comes after the start gets the
// icon, so that closing the panel window never leaves Velmora running out of reach. The panel opens
// by the tray's edge with a StatusNotifier tray, and its window keeps its frame on screen when a
// window manager comes after it.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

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

// The numbers of a CARDINAL property, as xprop prints them ("NAME(CARDINAL) = 1, 2, 3").
std::vector<int> cardinals(const std::string& display, const std::string& window, const std::string& property)
{
    const auto text = output("DISPLAY=" + display + " xprop " + (window.empty() ? "-root" : "-id " + window) + " " +
                             property + " 2>/dev/null");
    std::vector<int> numbers;
    const auto equals = text.find(" = ");
    if (equals == std::string::npos)
        return numbers;
    std::istringstream list(text.substr(equals + 3));
    for (std::string number; std::getline(list, number, ',');)
        numbers.push_back(std::atoi(number.c_str()));
    return numbers;
}

// A window of another program, by its class.
std::string windowOfClass(const std::string& display, const std::string& name)
{
    const auto ids = output("DISPLAY=" + display + " xdotool search --classname " + name + " 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
}

// Velmora on a desktop of `windowManager` with captions running (the panel shown by a second
// launch, its button pressed where a screen reader finds it): the panel and the subtitle card.
struct CaptionsRunning {
    CaptionsRunning(const std::filesystem::path& home, const std::string& windowManager)
        : bus(home / "a11y"), desktop({}, windowManager), display(desktop.server().displayName()), home(home)
    {
        storeEnglishToSpanish(home);
        environment = isolatedIn(display, home);
        for (const auto& setting : bus.environment())
            environment.push_back(setting);
        app = launch({}, environment, home / "run.err");
    }
    ~CaptionsRunning()
    {
        // Killed only while it runs: a test that quit it has reaped it, and its number may be
        // another process's by now.
        if (app.pid <= 0 || ::waitpid(app.pid, nullptr, WNOHANG) != 0)
            return;
        ::kill(app.pid, SIGKILL);
        (void)endedWithin(app.pid, 30s);
    }

    // Until captions run and the card shows; false (with the reason in `failure`) otherwise.
    bool start()
    {
        if (!sessionStarted(home, app.pid))
            return fail("the session did not start");
        if (!launchShowsPanel("second"))
            return false;
        // The on-device models are made ready at launch; until then the button is disabled.
        if (!waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid) ||
            !bus.click(display, "push button", "開始字幕", app.pid))
            return fail("the start button could not be pressed");
        if (!waitUntil([&] { return cardShown(); }, app.pid))
            return fail("captions did not start");
        return true;
    }

    // A later launch ends 0, with the panel on screen.
    bool launchShowsPanel(const std::string& name)
    {
        auto later = launch({}, environment, home / (name + ".err"));
        if (const auto status = endedWithin(later.pid, 30s); status != 0)
            return fail(name + " launch ended with " + (status ? std::to_string(*status) : "no status") + ": " +
                        readText(later.stderrFile));
        if (!waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, app.pid, 10s))
            return fail(name + " launch ended but the panel is not on screen");
        return true;
    }

    // The card: velmora's viewable window beside the panel.
    bool cardShown()
    {
        for (const auto& window : viewableVelmoraWindows(display))
            if ((!panel || window.id != panel->id) && window.width > 48 && (!card || card->id == window.id))
                card = window;
        return card && viewable(display, card->id);
    }

    bool fail(const std::string& what)
    {
        failure = what + "; velmora: " + readText(app.stderrFile);
        return false;
    }

    AccessibilityBus bus;
    testing::PrivateDesktop desktop;
    std::string display;
    std::filesystem::path home;
    Environment environment;
    Launched app;
    std::optional<XWindow> panel;
    std::optional<XWindow> card;
    std::string failure;
};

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
    if (const auto missing = SessionBus::missing(); !missing.empty())
        VELMORA_REQUIRE_SERVICE(missing);
    const std::string display = shared;
    const auto home = dir.path();
    // The launches share a session bus, as the programs of one desktop session do.
    SessionBus bus(home / "bus");
    auto environment = isolatedIn(display, home);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto first = launch({}, environment, home / "first.err");
    std::optional<XWindow> icon;
    ASSERT_TRUE(waitUntil([&] { return (icon = shownIcon(display)).has_value(); }, first.pid))
        << readText(first.stderrFile);
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);

    const auto launchShows = [&](const std::string& name) {
        auto later = launch({}, environment, home / (name + ".err"));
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
    storeEnglishToSpanish(home);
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

// icewm's "show desktop" minimizes every window and its second press restores those it minimized.
// A card that came back by itself at once made icewm minimize again instead of restoring, so the
// person's own windows stayed minimized: the card waits for the desktop to come back with them.
TEST_F(WindowStateProcessTest, OnIcewmShowDesktopIsUndoneWhileCaptionsRun)
{
    if (!testing::PrivateDesktop::isAvailable() || !testing::commandsAvailable({"icewm", "xterm"}))
        VELMORA_REQUIRE_SERVICE("Xvfb, icewm, xterm, xdotool or xprop is missing");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    CaptionsRunning run(dir.path(), "icewm");
    ASSERT_TRUE(run.start()) << run.failure;
    const auto& display = run.display;
    Program terminal({"xterm", "-geometry", "60x10+300+200"}, display, dir.path() / "xterm.log");
    std::string xterm;
    ASSERT_TRUE(waitUntil(
        [&] { return !(xterm = windowOfClass(display, "xterm")).empty() && wmState(display, xterm) == "Normal"; },
        terminal.pid));

    const auto press = [&] { (void)output("DISPLAY=" + display + " xdotool key ctrl+alt+d"); };
    press();
    ASSERT_TRUE(waitUntil([&] { return wmState(display, xterm) == "Iconic"; }, terminal.pid, 10s))
        << "the first press did not show the desktop";
    press();
    EXPECT_TRUE(waitUntil([&] { return wmState(display, xterm) == "Normal"; }, terminal.pid, 10s))
        << "the second press did not bring the terminal back; showing the desktop: "
        << cardinals(display, {}, "_NET_SHOWING_DESKTOP").front();
    EXPECT_TRUE(waitUntil([&] { return run.cardShown(); }, run.app.pid, 10s))
        << "the card stayed hidden after show desktop ended; WM_STATE " << wmState(display, run.card->id);
    EXPECT_EQ(quitWith(run.app.pid), 0) << readText(run.app.stderrFile);
}

// Minimized again and again while no caption comes (a paused video), the card is let be at some
// point; the panel shown by a later launch brings it back, as the panel says that it shows.
TEST_F(WindowStateProcessTest, OnIcewmACardMinimizedFourTimesComesBackWithThePanel)
{
    if (!testing::PrivateDesktop::isAvailable() || !testing::commandsAvailable({"icewm"}))
        VELMORA_REQUIRE_SERVICE("Xvfb, icewm, xdotool or xprop is missing");
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    CaptionsRunning run(dir.path(), "icewm");
    ASSERT_TRUE(run.start()) << run.failure;
    const auto& display = run.display;
    const auto card = run.card->id;
    for (int minimize = 1; minimize <= 4; ++minimize) {
        ASSERT_TRUE(waitUntil([&] { return wmState(display, card) == "Normal"; }, run.app.pid, 30s))
            << "before minimize " << minimize << ": WM_STATE " << wmState(display, card);
        ASSERT_TRUE(iconify(display, card, 30s)) << "icewm did not minimize the card";
    }
    ASSERT_TRUE(run.launchShowsPanel("third")) << run.failure;
    EXPECT_TRUE(waitUntil([&] { return run.cardShown(); }, run.app.pid, 10s))
        << "the panel shows but the card stays minimized; WM_STATE " << wmState(display, card);
    EXPECT_EQ(quitWith(run.app.pid), 0) << readText(run.app.stderrFile);
}

// A StatusNotifier tray (xfce4-panel's, on a session bus of the test's own): the icon lives on D-Bus
// and has no place on screen.
class StatusNotifierTray {
public:
    static std::string missing()
    {
        if (!testing::commandsAvailable({"xfce4-panel", "dbus-daemon", "dbus-send"}))
            return "xfce4-panel or dbus-daemon is missing";
        if (xfconfd().empty())
            return "xfconfd is missing";
        return {};
    }

    // A panel along the bottom edge holding only the tray, on a session bus of its own, or on
    // `bus` (a session bus the test started) when given.
    StatusNotifierTray(const std::filesystem::path& folder, const std::string& display, const std::string& bus = {})
        : address(bus), folder_(folder)
    {
        const auto channels = folder_ / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
        std::filesystem::create_directories(channels);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        std::ofstream(channels / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty"><property name="plugin-1" type="string" value="systray"/></property>
</channel>
)";
        // Nothing is started on demand: every program on the bus is the test's own child.
        if (address.empty()) {
            std::ofstream(folder_ / "session.conf")
                << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path="
                << (folder_ / "bus").string()
                << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
            std::istringstream started(output("dbus-daemon --config-file='" + (folder_ / "session.conf").string() +
                                              "' --fork --nopidfile --print-address=1 --print-pid=1 </dev/null"));
            std::string pid;
            std::getline(started, address);
            std::getline(started, pid);
            if (address.empty() || pid.empty())
                throw std::runtime_error("the tray's session bus did not start");
            daemon_ = static_cast<pid_t>(std::stol(pid));
        }
        environment_ = {{"DISPLAY", display},
                        {"DBUS_SESSION_BUS_ADDRESS", address},
                        {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                        {"XDG_DATA_HOME", (folder_ / "data").string()},
                        {"XDG_CACHE_HOME", (folder_ / "cache").string()},
                        {"XDG_RUNTIME_DIR", folder_.string()},
                        {"GSETTINGS_BACKEND", "memory"},
                        {"NO_AT_BRIDGE", "1"},
                        {"SESSION_MANAGER", ""}};
        settings_.emplace(std::vector<std::string>{xfconfd()}, environment_, folder_ / "xfconfd.log");
        if (!waitUntil([&] { return owned("org.xfce.Xfconf"); }, settings_->pid, 30s))
            throw std::runtime_error("xfconfd did not come on the bus");
        panel_.emplace(std::vector<std::string>{"xfce4-panel"}, environment_, folder_ / "panel.log");
    }

    // What the desktop's programs run with (its settings daemon on the bus, its folders).
    const Environment& environment() const { return environment_; }

    // A click on the tray's first icon, where the desktop's panel draws it: its first slot from the
    // start of the panel's window.
    void clickIcon(const std::string& display) const
    {
        std::istringstream ids(
            output("DISPLAY=" + display + " xdotool search --onlyvisible --classname xfce4-panel 2>/dev/null"));
        for (std::string id; std::getline(ids, id);) {
            const auto info = output("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null");
            const auto number = [&info](const std::string& label) {
                const auto at = info.find(label);
                return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
            };
            const int height = number("Height: ");
            if (number("Width: ") < 200 || height < 16)
                continue;
            (void)output("DISPLAY=" + display + " xdotool mousemove --window " + id + " " + std::to_string(height / 2) +
                         " " + std::to_string(height / 2) + " click 1");
            return;
        }
    }

    ~StatusNotifierTray()
    {
        panel_.reset();
        settings_.reset();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            for (int i = 0; i < 1500 && ::kill(daemon_, 0) == 0; ++i)
                std::this_thread::sleep_for(20ms);
        }
    }

    // Until the tray's host is registered with its watcher, as Qt asks before it puts an icon there.
    bool hostRegistered()
    {
        return waitUntil(
            [&] {
                return output("DBUS_SESSION_BUS_ADDRESS='" + address +
                              "' dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher "
                              "/StatusNotifierWatcher org.freedesktop.DBus.Properties.Get "
                              "string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered 2>/dev/null")
                           .find("boolean true") != std::string::npos;
            },
            panel_->pid, 30s);
    }

    std::string address;

private:
    static std::string xfconfd()
    {
        const auto found = output("ls /usr/lib/*/xfce4/xfconf/xfconfd 2>/dev/null");
        return found.substr(0, found.find('\n'));
    }
    bool owned(const std::string& name) const
    {
        return output("DBUS_SESSION_BUS_ADDRESS='" + address +
                      "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:" +
                      name + " 2>/dev/null")
                   .find("boolean true") != std::string::npos;
    }

    std::filesystem::path folder_;
    Environment environment_;
    pid_t daemon_ = -1;
    std::optional<Program> settings_;
    std::optional<Program> panel_;
};

TEST_F(WindowStateProcessTest, WithAStatusNotifierTrayALaunchShowsThePanelByTheTraysEdge)
{
    if (!testing::PrivateDesktop::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool or xprop is missing");
    VELMORA_REQUIRE_SERVICE(StatusNotifierTray::missing());
    const auto home = dir.path();
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    StatusNotifierTray tray(home / "tray", display);
    ASSERT_TRUE(tray.hostRegistered()) << readText(home / "tray" / "panel.log");
    // The desktop's panel holds the bottom edge: the work area ends above it.
    std::vector<int> area;
    ASSERT_TRUE(waitUntil([&] { return (area = cardinals(display, {}, "_NET_WORKAREA")).size() >= 4 && area[3] < 800; },
                          ::getpid(), 30s));
    const int areaBottom = area[1] + area[3];

    auto environment = isolatedIn(display, home);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", tray.address);
    auto app = launch({}, environment, home / "run.err");
    ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);
    EXPECT_FALSE(shownPanel(display)) << "with a tray the panel waits for the icon";

    auto later = launch({}, environment, home / "second.err");
    EXPECT_EQ(endedWithin(later.pid, 30s), 0) << readText(later.stderrFile);
    // Ended 0: the panel is on screen now, not in a moment.
    const auto panel = shownPanel(display);
    ASSERT_TRUE(panel) << "the launch ended 0 before the panel was on screen";
    EXPECT_EQ(panel->y + panel->height, areaBottom) << "not against the tray's edge: " << panel->x << "," << panel->y
                                                    << " " << panel->width << "x" << panel->height;
    EXPECT_EQ(panel->x + panel->width, area[0] + area[2]) << "not at the end of the tray's edge";
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

// Velmora started before the window manager (at login), or a window manager that restarts: the
// panel window it takes in keeps its title bar and close button on screen.
TEST_F(WindowStateProcessTest, APanelWindowMadeBeforeTheWindowManagerKeepsItsFrameOnScreen)
{
    if (!testing::PrivateXServer::isAvailable() || !testing::commandsAvailable({"icewm", "xdotool", "xprop"}))
        VELMORA_REQUIRE_SERVICE("Xvfb, icewm, xdotool or xprop is missing");
    const auto home = dir.path();
    testing::PrivateXServer server;
    const auto display = server.displayName();
    auto app = launch({}, isolatedIn(display, home), home / "run.err");
    std::optional<XWindow> panel;
    ASSERT_TRUE(waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, app.pid))
        << readText(app.stderrFile);

    Program manager({"icewm"}, display, home / "icewm.log");
    ASSERT_TRUE(waitUntil([&] { return wmState(display, panel->id) == "Normal"; }, app.pid, 30s))
        << "icewm did not take the panel window in";
    // Where the frame is: the window's place less the frame's left and top.
    const auto frameOnScreen = [&] {
        const auto extents = cardinals(display, panel->id, "_NET_FRAME_EXTENTS");
        for (const auto& window : viewableVelmoraWindows(display))
            if (window.id == panel->id && extents.size() == 4 && extents[2] > 0)
                return window.x - extents[0] >= 0 && window.y - extents[2] >= 0;
        return false;
    };
    EXPECT_TRUE(waitUntil(frameOnScreen, app.pid, 10s))
        << "the title bar is above the screen; frame extents "
        << (cardinals(display, panel->id, "_NET_FRAME_EXTENTS").size() == 4 ? "known" : "unknown");
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

// The top-level windows made on `display` from now on (override-redirect ones, menus and tooltips,
// apart), as the X server tells of them: a window that appears for a moment is caught too.
class NewTopLevelWindows {
public:
    explicit NewTopLevelWindows(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(connection_) != 0) {
            xcb_disconnect(connection_);
            throw std::runtime_error("no connection to " + display);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        std::free(xcb_request_check(
            connection_, xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &mask)));
    }
    ~NewTopLevelWindows() { xcb_disconnect(connection_); }
    NewTopLevelWindows(const NewTopLevelWindows&) = delete;
    NewTopLevelWindows& operator=(const NewTopLevelWindows&) = delete;

    // Every one made so far, with its size and place as made ("0x400012 640x480+0+0").
    std::vector<std::string> made()
    {
        // A round trip: every event of the requests that came before it is in.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        while (auto* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_CREATE_NOTIFY) {
                const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event);
                if (created->parent == root_ && created->override_redirect == 0)
                    made_.push_back(fmt::format("0x{:x} {}x{}+{}+{}", created->window, created->width, created->height,
                                                created->x, created->y));
            }
            std::free(event);
        }
        return made_;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    std::vector<std::string> made_;
};

// The active window as the window manager of `display` announces it.
std::string activeWindow(const std::string& display)
{
    const auto text = output("DISPLAY=" + display + " xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
    const auto at = text.find("# ");
    if (at == std::string::npos)
        return {};
    return text.substr(at + 2, text.find_first_of(",\n", at) - at - 2);
}

// Same window, whatever the digits xprop and xdotool write it with.
bool sameWindow(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && std::stoul(a, nullptr, 0) == std::stoul(b, nullptr, 0);
}

// xfce as a person has it: xfwm4 over xfce4-panel's StatusNotifier tray, a terminal open, and the
// panel opened from the tray. Each choice in the source picker while captions run redraws the
// picker's list; the panel stays active and on screen, and no window of any kind appears meanwhile
// (one that did was made active by xfwm4 for a moment, and the panel hid on the loss).
TEST_F(WindowStateProcessTest, OnXfceChoicesInTheSourcePickerKeepThePanelAndMakeNoWindow)
{
    if (!testing::PrivateXServer::isAvailable() ||
        !testing::commandsAvailable({"xfwm4", "xterm", "xdotool", "xprop", "xwininfo"}))
        VELMORA_REQUIRE_SERVICE("Xvfb, xfwm4, xterm, xdotool, xprop or xwininfo is missing");
    VELMORA_REQUIRE_SERVICE(StatusNotifierTray::missing());
    VELMORA_REQUIRE_SERVICE(AccessibilityBus::missing());
    const auto home = dir.path();
    storeEnglishToSpanish(home);
    // One session bus holds the desktop's programs and leads to the accessibility bus.
    AccessibilityBus bus(home / "a11y");
    testing::PrivateXServer server;
    const auto display = server.displayName();
    StatusNotifierTray tray(home / "tray", display, bus.sessionBus());
    Program manager({"xfwm4"}, tray.environment(), home / "xfwm4.log");
    ASSERT_TRUE(tray.hostRegistered()) << readText(home / "tray" / "panel.log");
    Program terminal({"xterm", "-geometry", "80x24+200+150"}, display, home / "xterm.log");
    std::string xterm;
    ASSERT_TRUE(waitUntil(
        [&] { return !(xterm = windowOfClass(display, "xterm")).empty() && wmState(display, xterm) == "Normal"; },
        terminal.pid))
        << readText(home / "xfwm4.log");

    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    // Killed only while it runs: once quit it is reaped, and its number may be another's by then.
    const std::shared_ptr<void> endsWithTheTest(nullptr, [&](void*) {
        if (::waitpid(app.pid, nullptr, WNOHANG) == 0) {
            ::kill(app.pid, SIGKILL);
            (void)endedWithin(app.pid, 30s);
        }
    });
    ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);

    // The icon in the tray of xfce's panel, clicked as a person clicks it: again while the panel
    // has not drawn it yet.
    std::optional<XWindow> panel;
    for (int click = 0; click < 6 && !panel; ++click) {
        tray.clickIcon(display);
        (void)waitUntil([&] { return (panel = shownPanel(display)).has_value(); }, app.pid, 10s);
    }
    ASSERT_TRUE(panel) << "a click on the tray icon did not show the panel: " << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid)) << readText(app.stderrFile);
    ASSERT_TRUE(bus.click(display, "push button", "開始字幕", app.pid));
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "停止字幕"); }, app.pid))
        << "captions did not start: " << readText(app.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return sameWindow(activeWindow(display), panel->id); }, app.pid, 10s))
        << "the panel is not the active window: " << activeWindow(display);

    NewTopLevelWindows windows(display);
    ASSERT_TRUE(bus.click(display, "push button", "音訊來源", app.pid));
    for (const char* mode : {"指定 App", "麥克風", "所有系統音訊", "指定 App", "麥克風"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(viewable(display, panel->id))
            << "the panel hid; windows made: " << ::testing::PrintToString(windows.made());
        ASSERT_TRUE(bus.click(display, "radio button", mode, app.pid));
        ASSERT_TRUE(waitUntil([&] { return bus.shows("radio button", mode, true); }, app.pid, 10s))
            << "the choice does not show as taken; the panel is " << (viewable(display, panel->id) ? "" : "not ")
            << "on screen; windows made: " << ::testing::PrintToString(windows.made());
    }
    // The last choice's list is drawn by the time the panel answers for it.
    EXPECT_TRUE(waitUntil([&] { return bus.shows("radio button", "麥克風", true); }, app.pid, 10s));
    EXPECT_EQ(windows.made(), std::vector<std::string>{});
    EXPECT_TRUE(viewable(display, panel->id)) << "the panel hid";
    EXPECT_TRUE(sameWindow(activeWindow(display), panel->id)) << "the active window is " << activeWindow(display);
    EXPECT_EQ(quitWith(app.pid), 0) << readText(app.stderrFile);
}

}  // namespace
}  // namespace velmora
