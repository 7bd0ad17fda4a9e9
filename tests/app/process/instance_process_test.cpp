// One Velmora per person's folders, as launches meet it: a later launch reaches the running one
// whatever its runtime folder, waits for one that is quitting and then starts, ends within its
// bound whatever the running one does, and brings the panel back where a person looks for it.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <fstream>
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
        if (const auto missing = SessionBus::missing(); !missing.empty())
            VELMORA_REQUIRE_SERVICE(missing);
        bus.emplace(dir.path() / "bus");
    }

    // The settings and data folders under `home`, and the session bus the test's launches share, as
    // the programs of one desktop session share theirs.
    Environment isolatedIn(std::string display, const std::filesystem::path& home) const
    {
        auto environment = process_test::isolatedIn(std::move(display), home);
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
        return environment;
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

    // A later launch over `home` is shown `first` and ends saying nothing; `first` runs on until
    // it is asked to quit.
    void laterLaunchIsShown(const Launched& first, const std::filesystem::path& home)
    {
        auto later = launch({}, isolatedIn(display, home), home / "later.err");
        EXPECT_EQ(endedWithin(later.pid, 60s), 0) << readText(later.stderrFile);
        EXPECT_EQ(readText(later.stderrFile), "");
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << "the first ended: " << readText(first.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    }

    TempDir dir;
    std::string display;
    // Ended before the folder goes.
    std::optional<SessionBus> bus;
};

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

// Velmora removes only what it made: something else at the place of the data folder's lock (a
// folder with the person's files in it, a link, a hard link to a file of the person's)
// stays as it was; the launch names it, says what it then cannot do, and one Velmora still runs
// for the session.
TEST_F(InstanceProcessTest, WhatVelmoraDidNotMakeStays)
{
    using Path = const std::filesystem::path&;
    struct Case {
        const char* name;
        void (*make)(Path at);
        bool (*stayed)(Path at);
    };
    const Case cases[] = {
        {"a folder with a file in it",
         [](Path at) {
             std::filesystem::create_directories(at);
             std::ofstream(at / "notes") << "mine";
         },
         [](Path at) { return readText(at / "notes") == "mine"; }},
        {"a link to nowhere", [](Path at) { std::filesystem::create_symlink("/nonexistent", at); },
         [](Path at) { return std::filesystem::is_symlink(at); }},
        // The file it shares lies in the home folder, three up from the lock's place.
        {"a hard link to a file of the person's",
         [](Path at) {
             const auto precious = at.parent_path().parent_path().parent_path() / "precious";
             std::ofstream(precious) << "keep me";
             ::chmod(precious.c_str(), 0644);
             std::filesystem::create_hard_link(precious, at);
         },
         [](Path at) {
             struct stat info { };
             return readText(at) == "keep me" && ::stat(at.c_str(), &info) == 0 && (info.st_mode & 0777) == 0644 &&
                 info.st_nlink == 2;
         }},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / ("made-" + std::to_string(index));
        const auto at = home / "data" / "Velmora" / "instance.exclusion";
        std::filesystem::create_directories(at.parent_path());
        c.make(at);
        auto first = launch({}, isolatedIn(display, home), home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(home.string() + "-first.err");
        EXPECT_TRUE(readText(home.string() + "-first.err")
                        .starts_with("velmora: cannot keep a Velmora of another session from the data folder (" +
                                     at.string() + ": File exists); starting anyway\n"))
            << readText(home.string() + "-first.err");
        const auto session = journalLaunchId(home);
        auto later = launch({}, isolatedIn(display, home), home.string() + "-later.err");
        const auto settled = settle(later, home, session);
        EXPECT_FALSE(settled.ranBeside);
        EXPECT_EQ(settled.status, 0) << readText(later.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0) << readText(home.string() + "-first.err");
        EXPECT_TRUE(c.stayed(at)) << "Velmora changed what it did not make";
    }
}

// The environment of a person whose data folder is `~/.local/share/Velmora` (no XDG_DATA_HOME), with
// `home/data` leading there so that the journal is found as for the other homes.
void dataUnderDotLocal(const std::filesystem::path& home, Environment& environment)
{
    std::filesystem::create_directories(home / ".local" / "share");
    std::filesystem::create_directory_symlink(".local/share", home / "data");
    for (auto& [variable, value] : environment) {
        if (variable == "XDG_DATA_HOME")
            value.clear();
    }
    environment.emplace_back("HOME", home.string());
}

// The person's folders end where the person puts them while Velmora runs: moved away, the data
// folder (or a folder above it) is not made anew; moved back, in two steps or by swapping it with
// what stood there meanwhile (a restore tool's one step), it lands where it was, and that one
// Velmora still runs; removed, it stays removed. Each time a later launch is shown the running one.
TEST_F(InstanceProcessTest, ThePersonsFoldersEndWhereThePersonPutsThem)
{
    enum class Change { movedAwayAndBack, swappedBack, removed };
    const std::pair<const char*, Change> cases[] = {
        {"mv ~/.local ~/.local.old, then back", Change::movedAwayAndBack},
        {"mv ~/.local ~/.local.old, then swapped back in one step", Change::swappedBack},
        {"rm -rf ~/.local/share/Velmora", Change::removed},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const auto home = dir.path() / std::to_string(static_cast<int>(change));
        auto environment = isolatedIn(display, home);
        dataUnderDotLocal(home, environment);
        const auto data = home / ".local" / "share" / "Velmora";
        auto first = launch({}, environment, home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
        const auto laterIsShownTheRunningOne = [&](const char* when) {
            auto later = launch({}, environment, home.string() + "-" + when + ".err");
            EXPECT_EQ(endedWithin(later.pid, 60s), 0) << when << ": " << readText(later.stderrFile);
            EXPECT_EQ(readText(later.stderrFile), "") << when;
        };
        if (change == Change::removed) {
            // As `rm -rf` run again: a file the running one writes meanwhile can fail one pass.
            std::error_code removing;
            for (int pass = 0; pass < 100 && (std::filesystem::remove_all(data, removing), removing); ++pass) { }
            ASSERT_FALSE(removing) << removing.message();
            laterIsShownTheRunningOne("after");
            EXPECT_FALSE(std::filesystem::exists(data)) << "the data folder was made anew";
        } else {
            std::filesystem::rename(home / ".local", home / ".local.old");
            laterIsShownTheRunningOne("moved");
            EXPECT_FALSE(std::filesystem::exists(home / ".local")) << "the moved folder was made anew";
            if (change == Change::movedAwayAndBack) {
                std::error_code error;
                std::filesystem::rename(home / ".local.old", home / ".local", error);
                EXPECT_FALSE(error) << "mv -T ~/.local.old ~/.local: " << error.message();
            } else {
                // What the person (or another program) made meanwhile, swapped with the folder moved.
                std::filesystem::create_directories(home / ".local");
                EXPECT_EQ(::renameat2(AT_FDCWD, (home / ".local.old").c_str(), AT_FDCWD, (home / ".local").c_str(),
                                      RENAME_EXCHANGE),
                          0)
                    << std::strerror(errno);
            }
            EXPECT_TRUE(std::filesystem::exists(data / "Diagnostics")) << "the folder is not back where it was";
            EXPECT_FALSE(std::filesystem::exists(home / ".local" / ".local.old")) << "the folder was nested";
            laterIsShownTheRunningOne("back");
        }
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << "the running one ended: " << readText(first.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
        EXPECT_EQ(readText(first.stderrFile).find("quitting"), std::string::npos) << readText(first.stderrFile);
    }
}

// A quit while the person has the data folder away ends the session in the folder Velmora opened:
// moved away (or the folder above it), the end is recorded there and, once the folder is back, the
// next launch files nothing as an abnormal end; removed, nothing was recorded and nothing is offered.
TEST_F(InstanceProcessTest, AQuitWhileTheDataFolderIsAwayFilesNoAbnormalEnd)
{
    struct Case {
        const char* name;
        const char* gone;  // under home
        const char* aside;  // nothing: removed
    };
    const Case cases[] = {
        {"mv ~/.local ~/.local.old", ".local", ".local.old"},
        {"mv ~/.local/share/Velmora ~/Velmora.bak", ".local/share/Velmora", "Velmora.bak"},
        {"rm -rf ~/.local/share/Velmora", ".local/share/Velmora", nullptr},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / ("away-" + std::to_string(index));
        auto environment = isolatedIn(display, home);
        dataUnderDotLocal(home, environment);
        auto first = launch({}, environment, home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
        if (c.aside != nullptr) {
            std::filesystem::rename(home / c.gone, home / c.aside);
        } else {
            // As `rm -rf` run again: a file the running one writes meanwhile can fail one pass.
            std::error_code removing;
            for (int pass = 0; pass < 100 && (std::filesystem::remove_all(home / c.gone, removing), removing); ++pass) {
            }
            ASSERT_FALSE(removing) << removing.message();
        }
        EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
        if (c.aside != nullptr)
            std::filesystem::rename(home / c.aside, home / c.gone);
        nextLaunchFilesNothing(home);
    }
}

// Velmora's own instance files removed while it runs (`rm -rf ~/.local/share/Velmora/instance*`
// to clear what look like stale locks, or only its `instance/` folder): a later launch is shown the
// running one all the same, and no second one starts.
TEST_F(InstanceProcessTest, RemovingItsInstanceFilesKeepsOneVelmora)
{
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"rm -rf instance*", {"instance", "instance.lock", "instance.exclusion"}},
        {"rm -rf instance/", {"instance"}},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& [name, removed] = cases[index];
        SCOPED_TRACE(name);
        const auto home = dir.path() / ("instance-" + std::to_string(index));
        auto environment = isolatedIn(display, home);
        const auto data = home / "data" / "Velmora";
        auto first = launch({}, environment, home.string() + "-first.err");
        ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
        const auto session = journalLaunchId(home);
        for (const char* entry : removed)
            std::filesystem::remove_all(data / entry);
        for (const char* when : {"once", "twice"}) {
            auto later = launch({}, environment, home.string() + "-" + when + ".err");
            const auto settled = settle(later, home, session);
            EXPECT_FALSE(settled.ranBeside) << when;
            EXPECT_EQ(settled.status, 0) << when << ": " << readText(later.stderrFile);
        }
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << readText(first.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    }
}

// Launches that do not share a session bus: over one data folder, the data folder's lock keeps the
// later one out and it says why (another session's Velmora, or no session bus to reach the running
// one with); over different data folders, each runs (tests and benchmarks beside a desktop).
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
        {"another session, one data folder", true, true, " in another session; not starting another\n"},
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

// The folders (device and inode) that process `pid` watches through inotify, as /proc tells.
std::vector<std::pair<dev_t, ino_t>> watchedFolders(pid_t pid)
{
    std::vector<std::pair<dev_t, ino_t>> folders;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
        std::istringstream lines(readText(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            // "inotify wd:1 ino:a2b sdev:800001 mask:...", the device as the kernel numbers it.
            const auto inode = line.find(" ino:");
            const auto device = line.find(" sdev:");
            if (line.rfind("inotify ", 0) != 0 || inode == std::string::npos || device == std::string::npos)
                continue;
            const auto kernelDevice = std::stoul(line.substr(device + 6), nullptr, 16);
            folders.emplace_back(::makedev(kernelDevice >> 20, kernelDevice & 0xfffff),
                                 static_cast<ino_t>(std::stoul(line.substr(inode + 5), nullptr, 16)));
        }
    }
    return folders;
}

// A running Velmora watches none of the person's folders, from its data folder up to `/`: nothing
// the person or other programs do in their home costs it anything.
TEST_F(InstanceProcessTest, NoFolderOfThePersonsIsWatched)
{
    const auto home = dir.path() / "watched";
    auto first = launch({}, isolatedIn(display, home), home.string() + "-first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(home.string() + "-first.err");
    const auto watched = watchedFolders(first.pid);
    for (auto folder = home / "data" / "Velmora";; folder = folder.parent_path()) {
        struct stat info { };
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(std::count(watched.begin(), watched.end(), std::pair{info.st_dev, info.st_ino}), 0)
            << folder << " is watched";
        if (folder == folder.root_path())
            break;
    }
    EXPECT_EQ(quitWith(first.pid), 0) << readText(home.string() + "-first.err");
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

// A launch while the running one is still starting, its start-up slowed by 3 s (stopped once it
// holds the instance, as a loaded machine would hold it): the launch waits for it and is handed
// over, and the first stays up.
TEST_F(InstanceProcessTest, ALaunchWhileTheFirstStillStartsIsHandedOver)
{
    const auto home = dir.path();
    auto first = launch({}, isolatedIn(display, home), home / "first.err");
    const auto exclusion = home / "data" / "Velmora" / "instance.exclusion";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(exclusion); }, first.pid)) << readText(first.stderrFile);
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

// A program of the person's that owns Velmora's name on the session bus (a stuck script, another
// build), answering its requests or silent: it is named as not Velmora, and the launch starts. A
// later launch is shown that Velmora, whose data folder's lock keeps a second one off its folder.
TEST_F(InstanceProcessTest, AProgramThatIsNotVelmoraOnItsNameIsNamedAndTheLaunchStarts)
{
    // GLib's bindings, as a person's script would own a name.
    const std::string standIn =
        "import sys\n"
        "from gi.repository import Gio, GLib\n"
        "answering = sys.argv[1] == 'answering'\n"
        "node = Gio.DBusNodeInfo.new_for_xml('<node><interface name=\"org.freedesktop.Application\">'\n"
        "    '<method name=\"Activate\"><arg type=\"a{sv}\" direction=\"in\"/></method></interface></node>')\n"
        "kept = []\n"
        "def call(connection, sender, path, interface, method, parameters, invocation):\n"
        "    if answering:\n"
        "        invocation.return_value(None)\n"
        "    else:\n"
        "        kept.append(invocation)\n"
        "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
        "bus.register_object('/org/velmora/Velmora', node.interfaces[0], call, None, None)\n"
        "Gio.bus_own_name_on_connection(bus, 'org.velmora.Velmora', Gio.BusNameOwnerFlags.NONE, None, None)\n"
        "GLib.MainLoop().run()\n";
    if (output("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null && echo yes").empty())
        VELMORA_REQUIRE_SERVICE("Python's GLib bindings (python3-gi) are missing");
    for (const char* kind : {"answering", "silent"}) {
        SCOPED_TRACE(kind);
        const auto home = dir.path() / kind;
        std::filesystem::create_directories(home);
        Program owner({"/usr/bin/python3", "-c", standIn, kind},
                      Environment{{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, home / "stand-in.log");
        ASSERT_TRUE(waitUntil([&] { return bus->ownerProcess("org.velmora.Velmora") == owner.pid; }, owner.pid))
            << readText(home / "stand-in.log");

        auto first = launch({}, isolatedIn(display, home), home / "first.err");
        EXPECT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
        EXPECT_NE(readText(first.stderrFile)
                      .find("velmora: org.velmora.Velmora on the session bus belongs to process " +
                            std::to_string(owner.pid) + " (python3), which is not Velmora; starting without it\n"),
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
    EXPECT_EQ(ended, 0) << readText(one.pid == first.pid ? other.stderrFile : one.stderrFile);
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

// Files and folders under `folder` that belong to anyone but `owner`.
std::vector<std::string> notOwnedBy(const std::filesystem::path& folder, uid_t owner)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info { };
        if (::lstat(entry.path().c_str(), &info) == 0 && info.st_uid != owner)
            found.push_back(entry.path().string());
    }
    return found;
}

// A run as root over a person's folders (sudo keeping HOME) refuses before it touches them, so
// their own launches afterwards still run once.
TEST_F(InstanceProcessTest, ARunAsRootOverAPersonsFoldersLeavesThemOneVelmora)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to play root over another user's folders";
    constexpr uid_t person = 4242;
    ::chmod(dir.path().c_str(), 0755);
    const std::vector<std::string> asPerson{"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"};
    for (const bool dataFolderPresent : {true, false}) {
        SCOPED_TRACE(dataFolderPresent ? "their data folder present" : "no data folder yet");
        const auto home = dir.path() / (dataFolderPresent ? "present" : "absent");
        std::filesystem::create_directories(home / "config");
        std::filesystem::create_directories(home / "runtime");
        if (dataFolderPresent)
            std::filesystem::create_directories(home / "data" / "Velmora");
        else
            std::filesystem::create_directories(home / "data");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
            ASSERT_EQ(::chown(entry.path().c_str(), person, person), 0);
        ASSERT_EQ(::chown(home.c_str(), person, person), 0);
        ::chmod((home / "runtime").c_str(), 0700);
        // The person (a user without a name) has no session bus here: the data folder's lock alone
        // keeps their second launch from running beside the first.
        auto environment = process_test::isolatedIn(display, home);
        environment.emplace_back("HOME", home.string());

        auto asRoot = launch({}, environment, home.string() + "-root.err");
        EXPECT_EQ(endedWithin(asRoot.pid, 30s), 1) << readText(asRoot.stderrFile);
        const auto named = (dataFolderPresent ? home / "data" / "Velmora" : home / "data").string();
        EXPECT_EQ(readText(asRoot.stderrFile),
                  "velmora: " + named + " belongs to uid 4242; run Velmora as that user, not as root\n");
        EXPECT_EQ(notOwnedBy(home, person), std::vector<std::string>{}) << "root left these";

        // What a run as root of an earlier version left: its lock file and a private folder of
        // root's, which the person can neither open nor empty.
        if (dataFolderPresent) {
            const auto data = home / "data" / "Velmora";
            std::ofstream(data / "instance.lock") << "1\nlistening\n";
            ::chmod((data / "instance.lock").c_str(), 0600);
            std::filesystem::create_directories(data / "instance");
            std::ofstream(data / "instance" / "socket") << "root's";
            ::chmod((data / "instance").c_str(), 0700);
        }
        environment.emplace_back("XDG_RUNTIME_DIR", (home / "runtime").string());
        auto one = launchThrough(asPerson, {}, environment, home.string() + "-one.err");
        ASSERT_TRUE(sessionStarted(home, one.pid)) << readText(one.stderrFile);
        const auto session = journalLaunchId(home);
        auto two = launchThrough(asPerson, {}, environment, home.string() + "-two.err");
        const auto settled = settle(two, home, session);
        EXPECT_FALSE(settled.ranBeside) << "two ran over the person's folders";
        EXPECT_EQ(settled.status, 1) << readText(two.stderrFile);
        EXPECT_NE(readText(two.stderrFile).find("without a session bus this launch cannot reach it"), std::string::npos)
            << readText(two.stderrFile);
        EXPECT_EQ(readText(one.stderrFile).find("starting anyway"), std::string::npos) << readText(one.stderrFile);
        EXPECT_EQ(quitWith(one.pid), 0) << readText(one.stderrFile);
    }
}

// Many launches at once over a folder, or a link, left where the lock goes: one runs, the others
// end, and none starts "anyway".
TEST_F(InstanceProcessTest, ManyLaunchesOverALeftoverRunOne)
{
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder left" : "a link left");
        const auto home = dir.path() / (folder ? "folder" : "link");
        const auto data = home / "data" / "Velmora";
        std::filesystem::create_directories(data);
        if (folder)
            std::filesystem::create_directories(data / "instance.lock" / "inside");
        else
            std::filesystem::create_symlink("/nonexistent", data / "instance.lock");
        std::vector<Launched> launches;
        for (int index = 0; index < 6; ++index)
            launches.push_back(
                launch({}, isolatedIn(display, home), home.string() + "-" + std::to_string(index) + ".err"));
        // Every launch but one ends, handed over; the one left runs.
        std::vector<std::optional<int>> statuses(launches.size());
        const auto endedCount = [&] {
            std::size_t count = 0;
            for (std::size_t index = 0; index < launches.size(); ++index) {
                if (!statuses[index])
                    statuses[index] = waitFor(launches[index].pid, 0ms);
                count += statuses[index].has_value();
            }
            return count;
        };
        (void)waitUntil([&] { return endedCount() >= launches.size() - 1; }, ::getpid());
        std::vector<Launched> running;
        for (std::size_t index = 0; index < launches.size(); ++index) {
            const auto said = readText(launches[index].stderrFile);
            EXPECT_EQ(said.find("starting anyway"), std::string::npos) << said;
            // Handed over, or (all six starting at once on a loaded machine) the running one did
            // not answer in time: either way not beside it.
            if (statuses[index]) {
                EXPECT_TRUE(statuses[index] == 0 ||
                            said.find("but does not answer; not starting another") != std::string::npos)
                    << said;
            } else {
                running.push_back(launches[index]);
            }
        }
        EXPECT_EQ(running.size(), 1u);
        for (const auto& one : running)
            EXPECT_EQ(quitWith(one.pid), 0) << readText(one.stderrFile);
    }
}

// The display gone as soon as the launch holds the instance (while Qt connects or builds its
// windows), and once the application runs: each time the launch ends with status 1 and a line
// saying so, never with Qt's hint to reinstall.
TEST_F(InstanceProcessTest, ADisplayLostWhileStartingEndsTheLaunchSayingSo)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is missing");
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "as soon as it holds the instance" : "once the application runs");
        const auto home = dir.path() / (early ? "early" : "late");
        testing::PrivateXServer server;
        auto launched = launch({}, isolatedIn(server.displayName(), home), home.string() + ".err");
        const auto exclusion = home / "data" / "Velmora" / "instance.exclusion";
        if (early)
            ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(exclusion); }, launched.pid));
        else
            ASSERT_TRUE(sessionStarted(home, launched.pid)) << readText(launched.stderrFile);
        server.kill();
        EXPECT_EQ(endedWithin(launched.pid, 30s), 1) << readText(launched.stderrFile);
        const auto said = readText(launched.stderrFile);
        EXPECT_NE(said.find("velmora: the X display " + server.displayName() + " went away\n"), std::string::npos)
            << said;
        EXPECT_EQ(said.find("Reinstalling"), std::string::npos) << said;
    }
}

// A display in front of a private X server that goes away as a server that ends would once it has
// sent `cutAfter` bytes to its clients: it stops taking connections and closes every one it has.
class CuttingDisplay {
public:
    CuttingDisplay(const std::string& server, std::size_t cutAfter)
        : serverPath_("/tmp/.X11-unix/X" + server.substr(1)), cutAfter_(cutAfter)
    {
        // A number no other server uses: its abstract name is held (never listened on) and its
        // socket file made here.
        for (int number = 600; number < 1000 && listening_ < 0; ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            if (::bind(abstract, reinterpret_cast<sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())) != 0) {
                ::close(abstract);
                continue;
            }
            const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un file{};
            file.sun_family = AF_UNIX;
            std::memcpy(file.sun_path, path.data(), path.size());
            if (::bind(listening, reinterpret_cast<sockaddr*>(&file), sizeof file) != 0 ||
                ::listen(listening, 16) != 0) {
                ::close(listening);
                ::close(abstract);
                continue;
            }
            abstract_ = abstract;
            listening_ = listening;
            path_ = path;
            displayName_ = ":" + std::to_string(number);
        }
        if (listening_ < 0)
            throw std::runtime_error("no free display number for the cutting display");
        accepting_ = std::thread([this] { accept(); });
    }
    ~CuttingDisplay()
    {
        cut();
        accepting_.join();
        for (auto& relay : relays_)
            relay.join();
        std::lock_guard lock(mutex_);
        for (const int fd : sockets_)
            ::close(fd);
    }
    CuttingDisplay(const CuttingDisplay&) = delete;
    CuttingDisplay& operator=(const CuttingDisplay&) = delete;

    const std::string& displayName() const { return displayName_; }
    // What the server sent so far, and what it had sent when a client first closed its connection
    // (the launch's check that the display answers, before Qt connects).
    std::size_t sent() const { return sent_; }
    std::size_t sentWhenAClientFirstClosed() const { return sentWhenAClientFirstClosed_; }
    bool wasCut() const { return cut_; }

private:
    void accept()
    {
        for (;;) {
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;  // cut: the socket was shut down
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, serverPath_.data(), serverPath_.size());
            std::lock_guard lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            if (cut_ || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            relays_.emplace_back([this, client, server] { pass(client, server, false); });
            relays_.emplace_back([this, client, server] { pass(server, client, true); });
        }
    }

    // One direction of one connection, until either end closes or the display is cut. Descriptors
    // go along (the server hands out shared memory that way).
    void pass(int from, int to, bool fromServer)
    {
        char buffer[65536];
        alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
        for (;;) {
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const auto got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
            if (got <= 0) {
                if (!fromServer && !cut_) {
                    std::size_t none = 0;
                    sentWhenAClientFirstClosed_.compare_exchange_strong(none, sent_.load());
                }
                break;
            }
            auto passed = static_cast<std::size_t>(got);
            bool cutHere = false;
            if (fromServer) {
                std::lock_guard lock(mutex_);
                if (cut_)
                    break;
                passed = std::min(passed, cutAfter_ - sent_.load());
                sent_ += passed;
                cutHere = sent_ >= cutAfter_;
            }
            part.iov_len = passed;
            message.msg_control = message.msg_controllen > 0 ? control : nullptr;
            const bool sent = ::sendmsg(to, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(passed);
            for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                    continue;
                const auto count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t index = 0; index < count; ++index) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
                    ::close(fd);
                }
            }
            if (!sent || cutHere)
                break;
        }
        if (fromServer && sent_ >= cutAfter_)
            cut();
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    // The server gone: nothing listens at either of its names, and every connection is closed.
    void cut()
    {
        std::lock_guard lock(mutex_);
        cut_ = true;
        if (listening_ >= 0) {
            ::shutdown(listening_, SHUT_RDWR);
            ::unlink(path_.c_str());
            ::close(abstract_);
            sockets_.push_back(listening_);
            listening_ = abstract_ = -1;
        }
        for (const int fd : sockets_)
            ::shutdown(fd, SHUT_RDWR);
    }

    std::string serverPath_;
    std::size_t cutAfter_;
    std::string path_;
    std::string displayName_;
    int abstract_ = -1;
    int listening_ = -1;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> relays_;
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> sentWhenAClientFirstClosed_{0};
    std::atomic<bool> cut_{false};
    std::thread accepting_;
};

// The display gone at moments spread over Qt's start, from its first reply until the session
// started (Qt faults when that happens while it sets up its screens): each launch ends with status
// 1 and the line, never a crash.
TEST_F(InstanceProcessTest, ADisplayLostAtAnyMomentOfItsStartEndsTheLaunchSayingSo)
{
    if (!testing::PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is missing");
    testing::PrivateXServer server;
    std::size_t from = 0, to = 0;
    {
        // How much a launch reads before its session starts, past the check that the display answers.
        CuttingDisplay whole(server.displayName(), std::numeric_limits<std::size_t>::max());
        const auto home = dir.path() / "whole";
        auto launched = launch({}, isolatedIn(whole.displayName(), home), home.string() + ".err");
        ASSERT_TRUE(sessionStarted(home, launched.pid)) << readText(launched.stderrFile);
        from = whole.sentWhenAClientFirstClosed();
        to = whole.sent();
        EXPECT_EQ(quitWith(launched.pid), 0) << readText(launched.stderrFile);
    }
    ASSERT_LT(2 * from, to);
    // Qt's connection opens with the server's greeting, as long as the check's: dense over the 8 KiB
    // after it, where Qt sets up its atoms and screens, then across the rest of the start.
    std::vector<std::size_t> cuts;
    for (std::size_t step = 0; step <= 32; ++step)
        cuts.push_back(2 * from + step * 256);
    for (std::size_t step = 1; step < 8; ++step)
        cuts.push_back(2 * from + (to - 2 * from) * step / 8);
    for (std::size_t index = 0; index < cuts.size(); ++index) {
        SCOPED_TRACE("cut after " + std::to_string(cuts[index]) + " of " + std::to_string(to) + " bytes");
        CuttingDisplay display(server.displayName(), cuts[index]);
        const auto home = dir.path() / ("cut-" + std::to_string(index));
        auto launched = launch({}, isolatedIn(display.displayName(), home), home.string() + ".err");
        EXPECT_EQ(endedWithin(launched.pid, 30s), 1) << readText(launched.stderrFile);
        EXPECT_TRUE(display.wasCut());
        const auto said = readText(launched.stderrFile);
        EXPECT_NE(said.find("velmora: the X display " + display.displayName() + " went away\n"), std::string::npos)
            << said;
    }
}

}  // namespace
}  // namespace velmora
