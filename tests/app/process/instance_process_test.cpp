// One Velmora per person's folders, as launches meet it: a later launch reaches the running one
// whatever its runtime folder, waits for one that is quitting and then starts, ends within its
// bound whatever the running one does, and brings the panel back where a person looks for it.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

class InstanceProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
        const char* shared = std::getenv("DISPLAY");
        if (shared == nullptr || *shared == '\0')
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        display = shared;
    }

    // A folder only this user can reach, as a runtime folder must be.
    std::filesystem::path privateFolder(const std::string& name) const
    {
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        return folder;
    }

    // After the running one ended, the next launch over `home` files nothing as an abnormal end.
    void nextLaunchFilesNothing(const std::filesystem::path& home)
    {
        const auto left = journalLaunchId(home);
        auto next = launch({}, isolatedIn(display, home), home / "next.err");
        ASSERT_TRUE(sessionStarted(home, next.pid, left)) << readText(next.stderrFile);
        EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home))) << "a live session was filed as abnormal";
        EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
    }

    TempDir dir;
    std::string display;
};

// How a later launch settled: its status, or that it started a session of its own beside the
// running one (the journal's session replaced), or neither within a minute.
struct Settled {
    std::optional<int> status;
    bool ranBeside = false;
};

Settled settle(const Launched& later, const std::filesystem::path& home, const std::string& session)
{
    Settled settled;
    (void)waitUntil(
        [&] {
            if ((settled.status = waitFor(later.pid, 0ms)))
                return true;
            const auto now = journalLaunchId(home);
            settled.ranBeside = !now.empty() && now != session;
            return settled.ranBeside;
        },
        later.pid);
    if (!settled.status)
        (void)endedWithin(later.pid, 0s);
    return settled;
}

TEST_F(InstanceProcessTest, ALaterLaunchReachesTheRunningOneWhateverItsRuntimeFolder)
{
    struct Case {
        const char* name;
        // The later launch names a runtime folder of its own; otherwise it names none.
        bool otherRuntimeFolder;
        // The running one's files in its runtime folder removed, as clean-up of old files would.
        bool runtimeFilesRemoved;
    };
    const Case cases[] = {
        {"another runtime folder", true, false},
        {"no runtime folder named", false, false},
        {"the running one's runtime files removed", false, true},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / std::to_string(index);
        const auto runtime = privateFolder(std::to_string(index) + "-runtime");
        auto firstEnvironment = isolatedIn(display, home);
        firstEnvironment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
        auto first = launch({}, firstEnvironment, home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(home.string() + "-first.err");
        const auto session = journalLaunchId(home);

        auto laterEnvironment = isolatedIn(display, home);
        if (c.otherRuntimeFolder) {
            laterEnvironment.emplace_back("XDG_RUNTIME_DIR", privateFolder(std::to_string(index) + "-other").string());
        } else if (c.runtimeFilesRemoved) {
            laterEnvironment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
            for (const auto& entry : std::filesystem::directory_iterator(runtime))
                std::filesystem::remove_all(entry.path());
        } else {
            // Qt's own fallback would then be in the temporary folder: another one here.
            laterEnvironment.emplace_back("XDG_RUNTIME_DIR", "");
            laterEnvironment.emplace_back("TMPDIR", privateFolder(std::to_string(index) + "-tmp").string());
        }
        auto later = launch({}, laterEnvironment, home.string() + "-later.err");
        const auto settled = settle(later, home, session);
        EXPECT_FALSE(settled.ranBeside) << "the later launch started a session beside the running one";
        EXPECT_EQ(settled.status, 0) << readText(later.stderrFile);
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << "the running one ended";
        EXPECT_EQ(journalLaunchId(home), session);

        EXPECT_EQ(quitWith(first.pid), 0) << readText(home.string() + "-first.err");
        nextLaunchFilesNothing(home);
    }
}

// What a person's folder holds at the lock's place, left by anything: the launch puts its lock
// there all the same, and a later launch finds it.
TEST_F(InstanceProcessTest, SomethingElseWhereTheLockGoesIsReplaced)
{
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& at);
    };
    const Case cases[] = {
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directories(at / "inside"); }},
        {"a link to nowhere",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/nonexistent", at); }},
        {"a socket",
         [](const std::filesystem::path& at) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             at.string().copy(address.sun_path, sizeof address.sun_path - 1);
             (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(fd);
         }},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / std::to_string(index);
        const auto data = home / "data" / "Velmora";
        std::filesystem::create_directories(data);
        c.make(data / "instance.lock");
        auto first = launch({}, isolatedIn(display, home), home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(home.string() + "-first.err");
        EXPECT_EQ(readText(home.string() + "-first.err").find("velmora: "), std::string::npos)
            << readText(home.string() + "-first.err");
        const auto session = journalLaunchId(home);
        auto later = launch({}, isolatedIn(display, home), home.string() + "-later.err");
        const auto settled = settle(later, home, session);
        EXPECT_FALSE(settled.ranBeside);
        EXPECT_EQ(settled.status, 0) << readText(later.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0);
    }
}

// A launch while the running one quits: the running one hands over nothing, and the launch starts
// once it ended. The quit is held up by another process's lock on the settings folder, which makes
// its last settings attempt wait, as a slow disk or a stopped velmora-dev would.
TEST_F(InstanceProcessTest, ALaunchWhileTheRunningOneQuitsStartsOnceItEnded)
{
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    const auto home = dir.path();
    SettingsLockHolder holder(home / "config" / "velmora");
    ASSERT_TRUE(holder.locked);
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    ASSERT_TRUE(waitForText(first.stderrFile, "settings not saved yet", first.pid)) << readText(first.stderrFile);

    ::kill(first.pid, SIGTERM);
    // The quit removed the session journal: it is under way.
    for (int i = 0; i < 3000 && std::filesystem::exists(journalIn(home)) && ::kill(first.pid, 0) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(std::filesystem::exists(journalIn(home))) << readText(first.stderrFile);
    auto later = launch({}, isolatedIn(display, home), home / "later.err");

    EXPECT_EQ(endedWithin(first.pid, 30s), 0) << readText(first.stderrFile);
    EXPECT_TRUE(sessionStarted(home, later.pid))
        << "nothing runs after the quit; the later launch ended with " << waitFor(later.pid, 0ms).value_or(-1) << ": "
        << readText(later.stderrFile);
    EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home)));
    holder.release();
    EXPECT_EQ(quitWith(later.pid), 0) << readText(later.stderrFile);
}

// The running one stopped: every later launch says so and ends, however many come at once.
TEST_F(InstanceProcessTest, AStoppedInstanceHoldsNoLaunchUp)
{
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    ::kill(first.pid, SIGSTOP);
    std::vector<Launched> launches;
    for (int index = 0; index < 12; ++index)
        launches.push_back(launch({}, isolatedIn(display, home), home / ("later-" + std::to_string(index) + ".err")));
    const auto asked = std::chrono::steady_clock::now();
    for (const auto& later : launches) {
        EXPECT_EQ(endedWithin(later.pid, 30s), 1) << readText(later.stderrFile);
        EXPECT_EQ(readText(later.stderrFile),
                  "velmora: Velmora is already running (process " + std::to_string(first.pid) +
                      ") but does not answer; not starting another\n");
    }
    std::printf(
        "12 launches at once ended within %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    ::kill(first.pid, SIGCONT);
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
}

// Where the running one over `home` listens: the socket its lock file names.
std::optional<sockaddr_un> listeningAddress(const std::filesystem::path& home, socklen_t& size)
{
    const auto record = readText(home / "data" / "Velmora" / "instance.lock");
    const auto first = record.find('\n');
    const auto second = first == std::string::npos ? std::string::npos : record.find('\n', first + 1);
    if (second == std::string::npos || second == first + 1)
        return std::nullopt;
    const auto name = record.substr(first + 1, second - first - 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Clients of the person's own that connect and say nothing (a stuck helper script): the running
// one still hands over to a real launch and still quits.
TEST_F(InstanceProcessTest, SilentClientsHoldNothingUp)
{
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    socklen_t size = 0;
    const auto address = listeningAddress(home, size);
    ASSERT_TRUE(address) << readText(home / "data" / "Velmora" / "instance.lock");
    std::vector<int> silent;
    for (int index = 0; index < 200; ++index) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*address), size), 0) << std::strerror(errno);
        silent.push_back(fd);
    }

    const auto asked = std::chrono::steady_clock::now();
    auto later = launch({}, isolatedIn(display, home), home / "later.err");
    EXPECT_EQ(endedWithin(later.pid, 30s), 0) << readText(later.stderrFile);
    const auto handedOver = std::chrono::steady_clock::now();
    const auto quitting = std::chrono::steady_clock::now();
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    const auto ended = std::chrono::steady_clock::now();
    std::printf(
        "with 200 silent clients: handed over after %lld ms, quit in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(handedOver - asked).count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitting).count()));
    for (const int fd : silent)
        ::close(fd);
}

// A run killed, then a launch asked twice to quit right after it starts: the launch after still
// files the killed run's end, as it would have without the hurried quit in between.
TEST_F(InstanceProcessTest, AHurriedQuitRightAfterLaunchKeepsTheKilledRunsEnd)
{
    for (const auto delay : {80ms, 150ms, 250ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms after launch");
        const auto home = dir.path() / std::to_string(delay.count());
        auto killed = launch({}, isolatedIn(display, home), home.string() + "-killed.err");
        ASSERT_TRUE(sessionStarted(home, killed.pid)) << readText(home.string() + "-killed.err");
        ::kill(killed.pid, SIGKILL);
        (void)endedWithin(killed.pid, 30s);
        const auto killedSession = journalLaunchId(home);

        auto hurried = launch({}, isolatedIn(display, home), home.string() + "-hurried.err");
        // The moment of the quit is what is under test, not a wait for an event. The second signal
        // follows once the first was taken, so that the two are not merged into one.
        std::this_thread::sleep_for(delay);
        signalTaken(hurried.pid, SIGTERM);
        ::kill(hurried.pid, SIGTERM);
        const auto status = endedWithin(hurried.pid, 30s);
        std::printf("quit %lld ms after launch: status %d\n", static_cast<long long>(delay.count()),
                    status.value_or(-1));
        // Before its handlers exist, a signal ends the process as signals do.
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status.value_or(-1);

        auto next = launch({}, isolatedIn(display, home), home.string() + "-next.err");
        ASSERT_TRUE(sessionStarted(home, next.pid, killedSession)) << readText(home.string() + "-next.err");
        EXPECT_TRUE(std::filesystem::exists(abnormalInboxIn(home))) << "the killed run's end was lost";
        EXPECT_EQ(quitWith(next.pid), 0);
    }
}

// Without a tray the panel is a window: minimized, a later launch brings it back.
TEST_F(InstanceProcessTest, WithoutATrayALaterLaunchBringsTheMinimizedPanelBack)
{
    if (!testing::PrivateDesktop::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb, openbox, xdotool or xprop is missing");
    testing::PrivateDesktop desktop;
    const auto own = desktop.server().displayName();
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(own, home), home / "first.err");
    std::optional<XWindow> panel;
    ASSERT_TRUE(waitUntil([&] { return (panel = shownPanel(own)).has_value(); }, first.pid))
        << readText(first.stderrFile);
    // Minimized once the window manager manages the window (WM_STATE set), as a person would.
    const auto state = [&] { return output("DISPLAY=" + own + " xprop -id " + panel->id + " WM_STATE 2>/dev/null"); };
    ASSERT_TRUE(waitUntil([&] { return state().find("Normal") != std::string::npos; }, first.pid)) << state();
    // Asked again now and then: on a loaded machine the window manager may take the first request
    // while the window is still being mapped.
    int looks = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (looks++ % 25 == 0)
                (void)output("DISPLAY=" + own + " xdotool windowminimize " + panel->id);
            return !shownPanel(own);
        },
        first.pid))
        << "the window manager did not minimize the panel: " << state();

    auto later = launch({}, isolatedIn(own, home), home / "later.err");
    EXPECT_EQ(endedWithin(later.pid, 30s), 0) << readText(later.stderrFile);
    EXPECT_TRUE(waitUntil([&] { return shownPanel(own).has_value(); }, first.pid, 10s))
        << "the panel window stayed minimized";
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
}

// A later launch while the running one still starts: the panel shows under the tray icon, not at
// the screen's corner before the icon has its place.
TEST_F(InstanceProcessTest, AHandOverDuringStartPlacesThePanelByTheTrayIcon)
{
    if (output("command -v xdotool").empty() || output("xdotool search --classname trayer 2>/dev/null").empty())
        VELMORA_REQUIRE_SERVICE("no X server with trayer: scripts/services.d/40-xvfb.sh did not start them");
    const auto home = dir.path();
    // Two launches at once: whichever holds the instance first is the running one.
    auto one = launch({}, isolatedIn(display, home), home / "one.err");
    auto other = launch({}, isolatedIn(display, home), home / "other.err");
    std::optional<int> ended;
    Launched first;
    ASSERT_TRUE(waitUntil(
        [&] {
            if ((ended = waitFor(one.pid, 0ms)))
                first = other;
            else if ((ended = waitFor(other.pid, 0ms)))
                first = one;
            return ended.has_value();
        },
        one.pid))
        << readText(one.stderrFile) << readText(other.stderrFile);
    EXPECT_EQ(ended, 0);
    std::optional<XWindow> panel;
    std::optional<XWindow> icon;
    const bool bothShown = waitUntil(
        [&] {
            panel.reset();
            icon.reset();
            for (const auto& window : viewableVelmoraWindows())
                (window.width > 48 ? panel : icon) = window;
            return panel && icon;
        },
        first.pid);
    ASSERT_TRUE(bothShown) << readText(first.stderrFile);
    // The tray is at the bottom of the screen: the panel stands on the icon.
    EXPECT_NEAR(panel->y + panel->height, icon->y, 2) << "panel at " << panel->x << "," << panel->y;
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
}

}  // namespace
}  // namespace velmora
