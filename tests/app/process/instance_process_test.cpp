// One Velmora per session, as launches meet it on the session bus: a later launch reaches the
// running one whatever its runtime folder, waits for one that is quitting and then starts, ends
// within its bound whatever the running one or the bus does, and brings the panel back where a
// person looks for it.

#include "app/process/instance_fixture.hpp"
#include "platform/files/lock_file.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/support/private_x_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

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

// Launches that do not share a session bus: over one data folder, the data folder's lock keeps the
// later one out and it says why (a Velmora not on its session bus, or no session bus to reach the
// running one with); over different data folders, each runs (tests and benchmarks beside a desktop).
TEST_F(InstanceProcessTest, LaunchesOnOtherBusesOrNoneMeetOnlyAtTheDataFolder)
{
    SessionBus otherSession(dir.path() / "other-bus");
    struct Case {
        const char* name;
        // The later launch's bus: the other session's, or none.
        bool otherSessionsBus;
        bool sameDataFolder;
        std::string said;  // by the later launch, after "velmora: Velmora is already running (process N) over DATA"
    };
    const Case cases[] = {
        {"another session, one data folder", true, true,
         ", but not on this session bus (it runs without one, or in another session), so this launch cannot reach "
         "it; not starting another\n"},
        {"no session bus, one data folder", false, true,
         ", and without a session bus this launch cannot reach it; not starting another\n"},
        {"another session, another data folder", true, false, ""},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / ("buses-" + std::to_string(index));
        auto first = launch({}, isolatedIn(display, home), home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(home.string() + "-first.err");
        const auto laterHome = c.sameDataFolder ? home : std::filesystem::path(home.string() + "-elsewhere");
        auto environment = process_test::isolatedIn(display, laterHome);
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", c.otherSessionsBus ? otherSession.address() : "");
        environment.emplace_back("XDG_RUNTIME_DIR", privateFolder("buses-runtime-" + std::to_string(index)).string());
        auto later = launch({}, environment, home.string() + "-later.err");
        if (c.sameDataFolder) {
            EXPECT_EQ(endedWithin(later.pid, 60s), 1) << readText(later.stderrFile);
            EXPECT_EQ(readText(later.stderrFile),
                      "velmora: Velmora is already running (process " + std::to_string(first.pid) + ") over " +
                          (home / "data" / "Velmora").string() + c.said);
        } else {
            EXPECT_TRUE(sessionStarted(laterHome, later.pid)) << readText(later.stderrFile);
            EXPECT_EQ(quitWith(later.pid), 0) << readText(later.stderrFile);
        }
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << readText(home.string() + "-first.err");
        EXPECT_EQ(quitWith(first.pid), 0) << readText(home.string() + "-first.err");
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
    for (int i = 0; i < 3000 && std::filesystem::exists(journalIn(home)) && stillRuns(first.pid); ++i)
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

// The process that holds the data folder's lock under `home`, as /proc/locks tells; nothing before
// the lock's file is there.
std::optional<pid_t> dataFolderHolder(const std::filesystem::path& home)
{
    const auto folder = home / "data" / "Velmora";
    if (!std::filesystem::exists(folder / "instance.exclusion"))
        return std::nullopt;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<pid_t> holder;
    if (const auto file =
            files::PrivateLockFile::open(fd, "instance.exclusion", [](const struct stat&) { return true; }))
        holder = file->holder();
    ::close(fd);
    return holder;
}

// A launch while the running one is still starting, its start-up slowed by 3 s (stopped once it
// holds the instance, the name and the data folder's lock, as a loaded machine would hold it): the
// launch waits for it and is handed over, and the first stays up.
TEST_F(InstanceProcessTest, ALaunchWhileTheFirstStillStartsIsHandedOver)
{
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(waitUntil([&] { return dataFolderHolder(home) == first.pid; }, first.pid))
        << readText(first.stderrFile);
    ::kill(first.pid, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    // The slow start-up and the moment of the later launch are what is under test, not waits for
    // an event.
    std::this_thread::sleep_until(stopped + 700ms);
    auto later = launch({}, isolatedIn(display, home), home / "later.err");
    std::this_thread::sleep_until(stopped + 3s);
    ::kill(first.pid, SIGCONT);
    EXPECT_EQ(endedWithin(later.pid, 60s), 0) << readText(later.stderrFile);
    EXPECT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << "the first ended: " << readText(first.stderrFile);
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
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

// A session bus that stalls just as Velmora starts (a login's autostart under load): stopped from
// the moment the first launch connected, for 12 s. Its name request is waited for, not taken as
// refused: it starts meanwhile, takes the name as soon as the bus answers, and a later launch is
// shown it.
TEST_F(InstanceProcessTest, ASessionBusThatStallsAtTheStartIsWaitedFor)
{
    const auto home = dir.path();
    const auto before = bus->socketsAtPath();
    ::kill(bus->daemon(), SIGSTOP);
    struct Resume {
        pid_t daemon;
        ~Resume() { ::kill(daemon, SIGCONT); }
    } resume{bus->daemon()};
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(waitUntil([&] { return bus->socketsAtPath() > before; }, first.pid)) << readText(first.stderrFile);
    // The stall is the scenario, not a wait for an event.
    std::this_thread::sleep_for(12s);
    ::kill(bus->daemon(), SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return bus->ownerProcess("org.velmora.Velmora") == first.pid; }, first.pid))
        << readText(first.stderrFile);
    EXPECT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);

    laterLaunchIsShown(first, home);
}

// The lines of `said` that Velmora prints for the person (its log lines, where they go to standard
// error here, are not among them).
std::vector<std::string> personsLines(const std::string& said)
{
    std::vector<std::string> lines;
    std::istringstream text(said);
    for (std::string line; std::getline(text, line);)
        if (line.starts_with("velmora: "))
            lines.push_back(line);
    return lines;
}

// The daemon of a session bus stopped (SIGSTOP) from now until this goes, or until `resume`.
struct Stall {
    explicit Stall(const SessionBus& bus) : daemon(bus.daemon()) { ::kill(daemon, SIGSTOP); }
    ~Stall() { resume(); }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    void resume()
    {
        if (std::exchange(stopped, false))
            ::kill(daemon, SIGCONT);
    }
    const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    pid_t daemon;
    bool stopped = true;
};

// A session bus slow before the first launch has signed in (a login under load, where the person
// launches again because nothing showed yet), or gone quiet under a quit, or missing at the first
// launch: one Velmora runs, owns the name once the bus answers, and a later launch is shown it; a
// quit never waits for the bus; no launch says anything that is not true.
TEST_F(InstanceProcessTest, ABusSlowBeforeTheFirstLaunchSignsIn)
{
    const auto launchOnceConnected = [&](const std::filesystem::path& home, const std::string& name,
                                         Environment environment = {}) {
        const auto before = bus->socketsAtPath();
        if (environment.empty())
            environment = isolatedIn(display, home);
        auto launched = launch({}, environment, home / (name + ".err"));
        EXPECT_TRUE(waitUntil([&] { return bus->socketsAtPath() > before; }, launched.pid))
            << name << " never connected: " << readText(launched.stderrFile);
        return launched;
    };
    const auto ownsTheName = [&](const Launched& running) {
        return waitUntil([&] { return bus->ownerProcess("org.velmora.Velmora") == running.pid; }, running.pid);
    };
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& home)> run;
    };
    const Row rows[] = {
        {"two launches 0.3 s apart in a 6 s stall",
         [&](const std::filesystem::path& home) {
             Stall stall(*bus);
             auto one = launchOnceConnected(home, "one");
             // The moments of the second launch and of the bus's answer are the scenario.
             std::this_thread::sleep_until(stall.since + 300ms);
             auto two = launchOnceConnected(home, "two");
             std::this_thread::sleep_until(stall.since + 6s);
             stall.resume();
             const auto left = theOneLeftRunning(one, two);
             ASSERT_TRUE(left);
             const auto& running = *left;
             EXPECT_TRUE(ownsTheName(running)) << readText(running.stderrFile);
             for (const auto& launched : {one, two})
                 EXPECT_EQ(personsLines(readText(launched.stderrFile)), std::vector<std::string>{})
                     << readText(launched.stderrFile);
             laterLaunchIsShown(running, home);
         }},
        // A stall longer than the bus library gives a connection to sign in (about 90 s): the
        // launch is given a short sign-in limit, and the stall is a few of them.
        {"a stall longer than the sign-in limit",
         [&](const std::filesystem::path& home) {
             auto environment = isolatedIn(display, home);
             environment.emplace_back("VELMORA_BUS_SIGN_IN_MS", "1500");
             Stall stall(*bus);
             auto first = launchOnceConnected(home, "first", environment);
             std::this_thread::sleep_until(stall.since + 5s);
             stall.resume();
             EXPECT_TRUE(ownsTheName(first)) << readText(first.stderrFile);
             ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
             // The name came through a connection made anew, not the one the stall held.
             if (logsOnStandardError()) {
                 EXPECT_NE(
                     readText(first.stderrFile).find("single instance connection not signed in; connecting again"),
                     std::string::npos)
                     << readText(first.stderrFile);
             }
             auto later = launch({}, isolatedIn(display, home), home / "later.err");
             EXPECT_EQ(endedWithin(later.pid, 60s), 0) << readText(later.stderrFile);
             EXPECT_EQ(personsLines(readText(later.stderrFile)), std::vector<std::string>{});
             // It is on the bus again: it ends with it.
             bus->end();
             EXPECT_EQ(endedWithin(first.pid, 60s), 0) << readText(first.stderrFile);
             EXPECT_EQ(personsLines(readText(first.stderrFile)), std::vector<std::string>{});
         }},
        {"a quit with the bus stopped",
         [&](const std::filesystem::path& home) {
             auto first = launch({}, isolatedIn(display, home), home / "first.err");
             ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
             ASSERT_TRUE(ownsTheName(first)) << readText(first.stderrFile);
             Stall stall(*bus);
             const auto asked = std::chrono::steady_clock::now();
             ::kill(first.pid, SIGTERM);
             // The bus stays stopped for 8 s (the scenario): the quit ends meanwhile.
             const auto status = waitFor(first.pid, 8s);
             const auto took = std::chrono::steady_clock::now() - asked;
             EXPECT_EQ(status, 0) << "the quit waited for the bus: " << readText(first.stderrFile);
             std::printf("quit with the bus stopped: %lld ms\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
             stall.resume();
             if (!status)
                 (void)endedWithin(first.pid, 60s);
             nextLaunchFilesNothing(home);
         }},
        // Qt's own session-bus connection waits for the stalled bus on the main thread while the
        // panel is built: the quit is taken all the same.
        {"a quit 5 s into a 30 s stall from the start",
         [&](const std::filesystem::path& home) {
             Stall stall(*bus);
             auto first = launchOnceConnected(home, "first");
             // The moment of the quit and the length of the stall are the scenario.
             std::this_thread::sleep_until(stall.since + 5s);
             const auto asked = std::chrono::steady_clock::now();
             ::kill(first.pid, SIGTERM);
             const auto status = waitFor(first.pid,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             stall.since + 30s - std::chrono::steady_clock::now()));
             const auto took = std::chrono::steady_clock::now() - asked;
             EXPECT_EQ(status, 0) << "the quit waited for the bus: " << readText(first.stderrFile);
             std::printf("quit 5 s into a stall from the start: %lld ms\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
             EXPECT_EQ(personsLines(readText(first.stderrFile)), std::vector<std::string>{});
             // Taken while the main thread waited for the bus, as the stall means it to.
             if (logsOnStandardError()) {
                 EXPECT_NE(readText(first.stderrFile).find("quit asked for while starting; ended before the loop ran"),
                           std::string::npos)
                     << readText(first.stderrFile);
             }
             stall.resume();
             if (!status)
                 (void)endedWithin(first.pid, 60s);
             nextLaunchFilesNothing(home);
         }},
        {"the display lost 5 s into a 30 s stall from the start",
         [&](const std::filesystem::path& home) {
             if (!testing::PrivateXServer::isAvailable()) {
                 std::printf("Xvfb is missing: row left out\n");
                 return;
             }
             testing::PrivateXServer server;
             Stall stall(*bus);
             auto first = launchOnceConnected(home, "first", isolatedIn(server.displayName(), home));
             std::this_thread::sleep_until(stall.since + 5s);
             server.kill();
             const auto status = waitFor(first.pid,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             stall.since + 30s - std::chrono::steady_clock::now()));
             EXPECT_EQ(status, 1) << "the end waited for the bus: " << readText(first.stderrFile);
             EXPECT_EQ(personsLines(readText(first.stderrFile)),
                       std::vector<std::string>{"velmora: the X display " + server.displayName() + " went away"})
                 << readText(first.stderrFile);
             if (logsOnStandardError()) {
                 EXPECT_NE(readText(first.stderrFile).find("display lost while starting; ended before the loop ran"),
                           std::string::npos)
                     << readText(first.stderrFile);
             }
             stall.resume();
             if (!status)
                 (void)endedWithin(first.pid, 60s);
             nextLaunchFilesNothing(home);
         }},
        // The session's bus ends (its daemon killed) while Velmora still waits to sign in: Velmora
        // ends with it, and a launch on the bus that comes next at that address starts.
        {"the bus killed 5 s into a stall from the start",
         [&](const std::filesystem::path& home) {
             Stall stall(*bus);
             auto first = launchOnceConnected(home, "first");
             std::this_thread::sleep_until(stall.since + 5s);
             ::kill(bus->daemon(), SIGKILL);
             EXPECT_EQ(endedWithin(first.pid, 60s), 0)
                 << "Velmora did not end with its bus: " << readText(first.stderrFile);
             EXPECT_EQ(personsLines(readText(first.stderrFile)), std::vector<std::string>{});
             stall.resume();
             bus.emplace(home / "bus");
             auto later = launch({}, isolatedIn(display, home), home / "later-start.err");
             ASSERT_TRUE(sessionStarted(home, later.pid)) << readText(later.stderrFile);
             EXPECT_TRUE(ownsTheName(later)) << readText(later.stderrFile);
             EXPECT_FALSE(std::filesystem::exists(abnormalInboxIn(home))) << "the end with the bus was filed";
             laterLaunchIsShown(later, home);
         }},
        {"a launch without a session bus, then one on the bus",
         [&](const std::filesystem::path& home) {
             auto environment = process_test::isolatedIn(display, home);
             environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "");
             environment.emplace_back("XDG_RUNTIME_DIR", privateFolder(home.filename().string() + "-runtime").string());
             auto first = launch({}, environment, home / "first.err");
             ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
             auto later = launch({}, isolatedIn(display, home), home / "later.err");
             EXPECT_EQ(endedWithin(later.pid, 60s), 1) << readText(later.stderrFile);
             EXPECT_EQ(personsLines(readText(later.stderrFile)),
                       std::vector<std::string>{"velmora: Velmora is already running (process " +
                                                std::to_string(first.pid) + ") over " +
                                                (home / "data" / "Velmora").string() +
                                                ", but not on this session bus (it runs without one, or in another "
                                                "session), so this launch cannot reach it; not starting another"});
             EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
         }},
    };
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        SCOPED_TRACE(rows[index].name);
        const auto home = dir.path() / ("slow-" + std::to_string(index));
        std::filesystem::create_directories(home);
        bus.emplace(home / "bus");
        rows[index].run(home);
    }
}

// A program of the person's that owns Velmora's name on the session bus (a stuck script, another
// build), answering its requests, silent, or called `velmora` with nothing of Velmora's there: it is
// named as not Velmora, and the launch starts. Called `velmora` and silent, it looks like a Velmora
// that starts, but the data folder's lock is not its: it is named once it kept silent past the time
// a running one has to answer, and the launch starts. A later launch is shown that Velmora, whose
// data folder's lock keeps a second one off its folder.
TEST_F(InstanceProcessTest, AProgramThatIsNotVelmoraOnItsNameIsNamedAndTheLaunchStarts)
{
    // GLib's bindings, as a person's script would own a name.
    const std::string standIn =
        "import ctypes, fcntl, os, sys\n"
        "from gi.repository import Gio, GLib\n"
        "kind = sys.argv[1]\n"
        "if 'velmora' in kind:\n"
        "    ctypes.CDLL(None).prctl(15, b'velmora', 0, 0, 0)\n"
        "if len(sys.argv) > 2:\n"
        "    os.makedirs(sys.argv[2], mode=0o700, exist_ok=True)\n"
        "    held = os.open(os.path.join(sys.argv[2], 'instance.exclusion'), os.O_RDWR | os.O_CREAT, 0o600)\n"
        "    fcntl.flock(held, fcntl.LOCK_EX)\n"
        "out = '<arg type=\"s\" direction=\"out\"/>' if kind == 'velmora-answering-a-string' else ''\n"
        "node = Gio.DBusNodeInfo.new_for_xml('<node><interface name=\"org.freedesktop.Application\">'\n"
        "    '<method name=\"Activate\"><arg type=\"a{sv}\" direction=\"in\"/>' + out + "
        "'</method></interface></node>')\n"
        "kept = []\n"
        "def call(connection, sender, path, interface, method, parameters, invocation):\n"
        "    if kind == 'answering':\n"
        "        invocation.return_value(None)\n"
        "    elif kind == 'velmora-answering-a-string':\n"
        "        invocation.return_value(GLib.Variant('(s)', ('shown',)))\n"
        "    else:\n"
        "        kept.append(invocation)\n"
        "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
        "if kind != 'called-velmora':\n"
        "    bus.register_object('/org/velmora/Velmora', node.interfaces[0], call, None, None)\n"
        "Gio.bus_own_name_on_connection(bus, 'org.velmora.Velmora', Gio.BusNameOwnerFlags.NONE, None, None)\n"
        "GLib.MainLoop().run()\n";
    if (output("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null && echo yes").empty())
        VELMORA_REQUIRE_SERVICE("Python's GLib bindings (python3-gi) are missing");
    struct Row {
        const char* kind;
        const char* command;
        const char* said;  // after "(COMMAND), which "
        // The stand-in also holds the data folder's lock: the launch is refused, and says by what.
        bool holdsTheDataFolder = false;
    };
    const Row rows[] = {
        {"answering", "python3", "is not Velmora"},
        {"silent", "python3", "is not Velmora"},
        {"called-velmora", "velmora", "is not Velmora"},
        // Called `velmora`, but another executable: not a Velmora that may still be starting.
        {"silent-velmora", "velmora", "is not Velmora"},
        // An answer with something in it is no Velmora's, whatever the program is called.
        {"velmora-answering-a-string", "velmora", "is not Velmora"},
        {"velmora-answering-a-string", "velmora", "", true},
        {"silent-velmora", "velmora", "", true},
    };
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const auto& [kind, command, said, holdsTheDataFolder] = rows[index];
        SCOPED_TRACE(std::string(kind) + (holdsTheDataFolder ? ", holding the data folder" : ""));
        const auto home = dir.path() / (std::to_string(index) + "-" + kind);
        std::filesystem::create_directories(home);
        const auto dataFolder = home / "data" / "Velmora";
        std::vector<std::string> arguments{"/usr/bin/python3", "-c", standIn, kind};
        if (holdsTheDataFolder)
            arguments.push_back(dataFolder.string());
        Program owner(arguments, Environment{{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, home / "stand-in.log");
        ASSERT_TRUE(waitUntil([&] { return bus->ownerProcess("org.velmora.Velmora") == owner.pid; }, owner.pid))
            << readText(home / "stand-in.log");

        if (holdsTheDataFolder) {
            ASSERT_TRUE(waitUntil([&] { return dataFolderHolder(home) == owner.pid; }, owner.pid))
                << readText(home / "stand-in.log");
            auto refused = launch({}, isolatedIn(display, home), home / "refused.err");
            // Told as what it is, not as a Velmora that has not finished starting (a minute's wait).
            EXPECT_EQ(endedWithin(refused.pid, 30s), 1) << readText(refused.stderrFile);
            EXPECT_EQ(personsLines(readText(refused.stderrFile)),
                      (std::vector<std::string>{"velmora: " + (dataFolder / "instance.exclusion").string() +
                                                " is held by process " + std::to_string(owner.pid) +
                                                ", not by a Velmora that runs; not starting another"}))
                << readText(refused.stderrFile);
            continue;
        }
        auto first = launch({}, isolatedIn(display, home), home / "first.err");
        EXPECT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
        EXPECT_NE(readText(first.stderrFile)
                      .find("velmora: org.velmora.Velmora on the session bus belongs to process " +
                            std::to_string(owner.pid) + " (" + command + "), which " + said +
                            "; starting without it\n"),
                  std::string::npos)
            << readText(first.stderrFile);
        laterLaunchIsShown(first, home);
    }
}

// The session bus ends (the person logs out, the session's bus daemon is gone): Velmora ends with it
// as the desktop's applications do, through its quit steps, so that the next launch files nothing,
// and without a GLib critical on the way.
TEST_F(InstanceProcessTest, VelmoraEndsWithItsSessionBus)
{
    const auto home = dir.path();
    SessionBus session(home / "ending-bus");
    auto environment = isolatedIn(display, home);
    for (auto& [variable, value] : environment)
        if (variable == "DBUS_SESSION_BUS_ADDRESS")
            value = session.address();
    auto first = launch({}, environment, home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    ASSERT_TRUE(waitUntil([&] { return session.ownerProcess("org.velmora.Velmora") == first.pid; }, first.pid));
    session.end();
    EXPECT_EQ(endedWithin(first.pid, 60s), 0) << readText(first.stderrFile);
    const auto said = readText(first.stderrFile);
    EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("g_task_return_error"), std::string::npos) << said;
    nextLaunchFilesNothing(home);
}

// The socket of the session bus a later launch reaches the running one through.
std::pair<sockaddr_un, socklen_t> busAddress(const SessionBus& bus)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bus.socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
    return {address, static_cast<socklen_t>(sizeof address)};
}

// Clients of the person's own that connect to the session bus and say nothing (a stuck helper
// script): the running one still hands over to a real launch and still quits.
TEST_F(InstanceProcessTest, SilentClientsHoldNothingUp)
{
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    const auto [address, size] = busAddress(*bus);
    std::vector<int> silent;
    for (int index = 0; index < 200; ++index) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), size), 0) << std::strerror(errno);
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
    const auto left = theOneLeftRunning(one, other);
    ASSERT_TRUE(left);
    const auto& first = *left;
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

// Processes of another user (uid 65534) that connect to the running one's socket again and again,
// as fast as they can, until they are ended; they count what they tried and what got through.
class OtherUserClients {
public:
    OtherUserClients(int count, const sockaddr_un& address, socklen_t size)
    {
        void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("no shared memory for the counts");
        counts_ = new (shared) Counts;
        for (int index = 0; index < count; ++index) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(1);
                for (;;) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0)
                        ++counts_->connected;
                    ++counts_->tried;
                    ::close(fd);
                }
            }
            children_.push_back(pid);
        }
    }
    ~OtherUserClients()
    {
        for (const pid_t child : children_)
            ::kill(child, SIGKILL);
        for (const pid_t child : children_)
            ::waitpid(child, nullptr, 0);
        ::munmap(counts_, sizeof(Counts));
    }
    OtherUserClients(const OtherUserClients&) = delete;
    OtherUserClients& operator=(const OtherUserClients&) = delete;

    long tried() const { return counts_->tried; }
    long connected() const { return counts_->connected; }
    bool allRunning() const
    {
        for (const pid_t child : children_) {
            if (waitFor(child, std::chrono::milliseconds(0)))
                return false;
        }
        return true;
    }

private:
    struct Counts {
        std::atomic<long> tried{0};
        std::atomic<long> connected{0};
    };
    Counts* counts_ = nullptr;
    std::vector<pid_t> children_;
};

// Another user knocking at the person's session bus from three processes holds up neither a
// hand-over nor the person's quit, and never gets through.
TEST_F(InstanceProcessTest, AnotherUserHoldsNoQuitAndNoHandOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the knocking processes as another user (uid 65534)";
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    const auto session = journalLaunchId(home);
    const auto [address, size] = busAddress(*bus);
    OtherUserClients others(3, address, size);
    ASSERT_TRUE(waitUntil([&] { return others.tried() > 300; }, first.pid)) << "the other user's processes never tried";

    auto later = launch({}, isolatedIn(display, home), home / "later.err");
    const auto settled = settle(later, home, session);
    EXPECT_FALSE(settled.ranBeside);
    EXPECT_EQ(settled.status, 0) << readText(later.stderrFile);

    const auto quitting = std::chrono::steady_clock::now();
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    std::printf("quit while another user knocked (%ld tries): %lld ms\n", others.tried(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitting)
                        .count()));
    EXPECT_TRUE(others.allRunning()) << "the knocking stopped before the quit ended";
    EXPECT_EQ(others.connected(), 0) << "another user reached the running one";
}

// A launch from another network namespace (a sandbox) reaches the running one.
TEST_F(InstanceProcessTest, ALaunchFromAnotherNetworkNamespaceReachesTheRunningOne)
{
    if (output("unshare -n true 2>/dev/null && echo yes").empty())
        VELMORA_REQUIRE_SERVICE("unshare -n cannot make a network namespace here");
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    const auto session = journalLaunchId(home);
    auto sandboxed = launchThrough({"unshare", "-n"}, {}, isolatedIn(display, home), home / "sandboxed.err");
    const auto settled = settle(sandboxed, home, session);
    EXPECT_FALSE(settled.ranBeside);
    EXPECT_EQ(settled.status, 0) << readText(sandboxed.stderrFile);
    EXPECT_EQ(readText(sandboxed.stderrFile).find("quitting"), std::string::npos) << readText(sandboxed.stderrFile);
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
}

}  // namespace
}  // namespace velmora
