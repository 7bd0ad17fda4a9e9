// One Velmora wherever a person's folders are and whatever the person does with them. On the
// session bus of each test (InstanceProcessTest): what Velmora did not make stays, folders moved,
// swapped back or removed while it runs end where the person puts them, a quit while the data
// folder is away files no abnormal end, its own instance files removed keep one Velmora, none of
// the person's folders is watched, a run as root leaves the person one Velmora, and many launches
// over a leftover run one. As a person without a session bus (InstanceFoldersProcessTest: uid
// 4243, a user without a name, whom no dbus-daemon admits, so that the data folder's lock alone
// holds; these need root): another user holding the data folder keeps no launch out, a folder
// that cannot be had is named without advice that would hand someone else's folder over, a mount
// that shows another owner starts, a settings folder that is the data folder keeps its settings,
// another user's lock on the settings folder keeps none from being saved, and a data folder the
// person made keeps its modes.

#include "app/process/instance_fixture.hpp"
#include "app/process/process_support.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr uid_t person = 4243;
constexpr uid_t otherUser = 65534;

std::vector<std::string> as(uid_t user)
{
    const auto id = std::to_string(user);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

void giveTo(const std::filesystem::path& folder, uid_t user)
{
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
}

// The environment of a person whose settings and data folders lie under `home` by the XDG defaults.
void withoutFolders(Environment& environment, const std::string& home)
{
    for (auto& [name, value] : environment) {
        if (name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME")
            value.clear();
        else if (name == "HOME")
            value = home;
    }
}

std::vector<std::string> withUnshare(std::vector<std::string> wrapper)
{
    wrapper.insert(wrapper.end(), {"unshare", "-r"});
    return wrapper;
}

// The X windows of process `pid`.
std::string windowsOf(pid_t pid) { return output("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"); }

class InstanceFoldersProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(velmoraExecutable()))
            VELMORA_REQUIRE_SERVICE("velmora is not built");
        const char* shared = std::getenv("DISPLAY");
        if (shared == nullptr || *shared == '\0')
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        if (::geteuid() != 0)
            VELMORA_REQUIRE_SERVICE("needs root, to run Velmora as a person (uid 4243) beside other users");
        display = shared;
        // Every user may pass through to the homes below.
        ::chmod(dir.path().c_str(), 0755);
    }

    // A home of the person's with its settings, data and runtime folders, and the environment that
    // names them.
    Environment homeOf(const std::filesystem::path& home)
    {
        for (const char* folder : {"config", "data", "runtime"})
            std::filesystem::create_directories(home / folder);
        ::chmod((home / "runtime").c_str(), 0700);
        giveTo(home, person);
        auto environment = isolatedIn(display, home);
        environment.emplace_back("HOME", home.string());
        environment.emplace_back("XDG_RUNTIME_DIR", (home / "runtime").string());
        return environment;
    }

    TempDir dir;
    std::string display;
};

// A process of another user's that opens a folder now and takes an exclusive `flock` on it when
// told, as `flock -x FOLDER` run by that user would; it ends with this object.
class OtherUsersFolderLock {
public:
    OtherUsersFolderLock(uid_t user, const std::filesystem::path& folder)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = 0;
            if (::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(1);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            byte = fd >= 0 ? 'o' : 'x';
            (void)::write(fromChild[1], &byte, 1);
            if (fd < 0 || ::read(toChild[0], &byte, 1) != 1 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            byte = 'l';
            (void)::write(fromChild[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        char byte = 0;
        opened = ::read(fromChild_, &byte, 1) == 1 && byte == 'o';
    }
    ~OtherUsersFolderLock()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(toChild_);
        ::close(fromChild_);
    }
    OtherUsersFolderLock(const OtherUsersFolderLock&) = delete;
    OtherUsersFolderLock& operator=(const OtherUsersFolderLock&) = delete;

    // Asks for the lock; the process waits in `flock` while anyone else holds it.
    void lock() { (void)::write(toChild_, "l", 1); }
    // Until the process holds the lock (a minute at most).
    bool waitLocked()
    {
        pollfd watched{fromChild_, POLLIN, 0};
        char byte = 0;
        return ::poll(&watched, 1, 60'000) == 1 && ::read(fromChild_, &byte, 1) == 1 && byte == 'l';
    }

    bool opened = false;

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// Another user who could open the person's data folder (left 0755 by another tool) waits on an
// exclusive lock of it while the person quits, and then holds it: the person's next launch runs all
// the same, as Velmora's alone.
TEST_F(InstanceFoldersProcessTest, AnotherUsersLockOnTheDataFolderKeepsNoLaunchOut)
{
    const auto home = dir.path() / "home";
    auto environment = homeOf(home);
    const auto data = home / "data" / "Velmora";
    std::filesystem::create_directories(data);
    giveTo(home / "data", person);
    ::chmod(data.c_str(), 0755);
    OtherUsersFolderLock other(otherUser, data);
    ASSERT_TRUE(other.opened);

    auto first = launchThrough(as(person), {}, environment, home.string() + "-first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    other.lock();
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    ASSERT_TRUE(other.waitLocked());

    const auto left = journalLaunchId(home);
    auto next = launchThrough(as(person), {}, environment, home.string() + "-next.err");
    EXPECT_TRUE(sessionStarted(home, next.pid, left))
        << "the next launch ended with " << waitFor(next.pid, 0ms).value_or(-1) << ": " << readText(next.stderrFile);
    EXPECT_EQ(readText(next.stderrFile).find("velmora: "), std::string::npos) << readText(next.stderrFile);
    EXPECT_EQ(quitWith(next.pid), 0) << readText(next.stderrFile);
}

// Folders the launch cannot have: one that cannot be made is named with the reason and no command;
// a folder or settings file of another user's is named with the command that gives back the
// person's own folder, never one above it; a person's root in a user namespace (`unshare -r`) is not
// taken for root over another user's folders.
TEST_F(InstanceFoldersProcessTest, FoldersThatCannotBeHadAreNamedWithoutHandingOverOthers)
{
    struct Case {
        const char* name;
        // Changes the person's home (`home`, made as `homeOf` makes it) and the environment.
        void (*prepare)(const std::filesystem::path& home, Environment& environment);
        // Who launches, and how.
        std::vector<std::string> wrapper;
        // The exact standard error of a launch refused, or nothing when the launch runs.
        std::string refusal;
        // Said on standard error by a launch that runs.
        std::string said;
    };
    const auto base = dir.path().string();
    const Case cases[] = {
        {"a home that does not exist (nobody's HOME=/nonexistent)",
         [](const std::filesystem::path& home, Environment& environment) {
             withoutFolders(environment, "/nonexistent");
             giveTo(home / "runtime", otherUser);
         },
         as(otherUser), "",
         "velmora: cannot make sure that only one Velmora runs (/nonexistent/.local/share/Velmora: Permission "
         "denied); starting anyway\n"},
        {"a home missing in a folder of root's",
         [](const std::filesystem::path& home, Environment& environment) {
             withoutFolders(environment, (home / "missing").string());
             ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
         },
         as(person), "",
         "velmora: cannot make sure that only one Velmora runs (" + base +
             "/1/missing/.local/share/Velmora: Permission denied); starting anyway\n"},
        {"settings of root's, left by a run as root",
         [](const std::filesystem::path& home, Environment&) {
             std::filesystem::create_directories(home / "config" / "velmora");
             giveTo(home / "config", person);
             std::ofstream(home / "config" / "velmora" / "defaults.json") << "{}";
             ::chmod((home / "config" / "velmora" / "defaults.json").c_str(), 0600);
         },
         as(person),
         "velmora: " + base + "/2/config/velmora/defaults.json belongs to root (uid 0), not to uid 4243; not " +
             "starting (give it back with: sudo chown -R 4243 '" + base + "/2/config/velmora')\n",
         ""},
        {"a data folder of root's",
         [](const std::filesystem::path& home, Environment&) {
             std::filesystem::create_directories(home / "data" / "Velmora");
             ::chmod((home / "data" / "Velmora").c_str(), 0700);
         },
         as(person),
         "velmora: " + base + "/3/data/Velmora belongs to root (uid 0), not to uid 4243; not starting (give it " +
             "back with: sudo chown -R 4243 '" + base + "/3/data/Velmora')\n",
         ""},
        {"a data folder the person made read-only",
         [](const std::filesystem::path& home, Environment&) {
             std::filesystem::create_directories(home / "data" / "Velmora");
             giveTo(home / "data", person);
             ::chmod((home / "data" / "Velmora").c_str(), 0500);
         },
         as(person), "",
         "velmora: cannot make sure that only one Velmora runs (" + base +
             "/4/data/Velmora/instance.exclusion: Permission denied); starting anyway\n"},
        {"the person as root in a user namespace of their own (unshare -r)",
         [](const std::filesystem::path&, Environment&) {}, withUnshare(as(person)), "", ""},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto home = dir.path() / std::to_string(index);
        auto environment = homeOf(home);
        c.prepare(home, environment);
        auto launched = launchThrough(c.wrapper, {}, environment, home.string() + ".err");
        if (!c.refusal.empty()) {
            EXPECT_EQ(endedWithin(launched.pid, 30s), 1) << readText(launched.stderrFile);
            EXPECT_EQ(readText(launched.stderrFile), c.refusal);
            continue;
        }
        // Running: its icon or panel shows.
        EXPECT_TRUE(waitUntil([&] { return !windowsOf(launched.pid).empty(); }, launched.pid))
            << "ended with " << waitFor(launched.pid, 0ms).value_or(-1) << ": " << readText(launched.stderrFile);
        const auto said = readText(launched.stderrFile);
        EXPECT_EQ(said.find("chown"), std::string::npos) << said;
        EXPECT_EQ(said.find("not starting"), std::string::npos) << said;
        if (!c.said.empty()) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_EQ(quitWith(launched.pid), 0) << readText(launched.stderrFile);
    }
}

// A data folder on a mount that shows root as the owner of everything although the person may
// write there (a FUSE folder with a forced owner, as a CIFS share without uid= shows it): Velmora
// starts there and keeps its session journal there until it quits, and its lock keeps a later
// launch out.
TEST_F(InstanceFoldersProcessTest, ADataFolderOnAMountShowingAnotherOwnerIsUsed)
{
    if (output("command -v bindfs").empty() || !std::filesystem::exists("/dev/fuse"))
        VELMORA_REQUIRE_SERVICE("bindfs or /dev/fuse is missing");
    const auto home = dir.path() / "home";
    auto environment = homeOf(home);
    const auto mounted = home / "data";
    std::filesystem::create_directories(dir.path() / "underneath");
    giveTo(dir.path() / "underneath", person);
    ASSERT_EQ(std::system(("bindfs --force-user=root --force-group=root --perms=a+rwX '" +
                           (dir.path() / "underneath").string() + "' '" + mounted.string() + "'")
                              .c_str()),
              0);
    const UnmountAtEnd unmount{mounted};
    struct stat shown { };
    ASSERT_EQ(::stat(mounted.c_str(), &shown), 0);
    ASSERT_EQ(shown.st_uid, 0u) << "the mount does not show root as the owner";

    auto first = launchThrough(as(person), {}, environment, home.string() + "-first.err");
    const bool started = sessionStarted(home, first.pid);
    EXPECT_TRUE(started) << "ended with " << waitFor(first.pid, 0ms).value_or(-1) << ": " << readText(first.stderrFile);
    if (started) {
        EXPECT_EQ(readText(first.stderrFile).find("velmora: "), std::string::npos) << readText(first.stderrFile);
        // Without a session bus, the data folder's lock keeps the later launch out.
        auto later = launchThrough(as(person), {}, environment, home.string() + "-later.err");
        EXPECT_EQ(endedWithin(later.pid, 60s), 1) << readText(later.stderrFile);
        EXPECT_NE(readText(later.stderrFile).find("without a session bus this launch cannot reach it"),
                  std::string::npos)
            << readText(later.stderrFile);
        EXPECT_EQ(waitFor(first.pid, 0ms), std::nullopt) << readText(first.stderrFile);
    }
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    EXPECT_FALSE(std::filesystem::exists(journalIn(home))) << "the session journal was left at the quit";
}

// The settings folder reached through a link to the data folder: the settings are saved.
TEST_F(InstanceFoldersProcessTest, ASettingsFolderThatIsTheDataFolderKeepsItsSettings)
{
    const auto home = dir.path() / "home";
    auto environment = homeOf(home);
    std::filesystem::create_directories(home / "data" / "Velmora");
    std::filesystem::create_directory_symlink(home / "data" / "Velmora", home / "config" / "velmora");
    giveTo(home, person);
    auto first = launchThrough(as(person), {}, environment, home.string() + "-first.err");
    ASSERT_TRUE(sessionStarted(home, first.pid)) << readText(first.stderrFile);
    EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "Velmora" / "defaults.json")) << readText(first.stderrFile);
    EXPECT_EQ(readText(first.stderrFile).find("not saved"), std::string::npos) << readText(first.stderrFile);
}

// A data folder the person made keeps its modes (one others may list, a team's folder reached
// through a link): the files Velmora keeps there are the person's alone.
TEST_F(InstanceFoldersProcessTest, ADataFolderThePersonMadeKeepsItsModes)
{
    const std::pair<const char*, mode_t> cases[] = {{"a folder others may list", 0750},
                                                    {"a team's folder reached through a link", 02775}};
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& [name, mode] = cases[index];
        SCOPED_TRACE(name);
        const auto home = dir.path() / std::to_string(index);
        auto environment = homeOf(home);
        auto folder = home / "data" / "Velmora";
        if (mode & S_ISGID) {
            folder = home / "team";
            std::filesystem::create_directory_symlink(folder, home / "data" / "Velmora");
        }
        std::filesystem::create_directories(folder);
        giveTo(home, person);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);

        auto launched = launchThrough(as(person), {}, environment, home.string() + ".err");
        ASSERT_TRUE(sessionStarted(home, launched.pid)) << readText(launched.stderrFile);
        struct stat info { };
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        for (const auto& file : {folder / "instance.exclusion", journalIn(home)}) {
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        }
        EXPECT_EQ(quitWith(launched.pid), 0) << readText(launched.stderrFile);
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

// Another user (uid 65534) who may open the person's settings folder (0755: `mkdir -p` under
// umask 022, a backup restored with its modes) and holds an exclusive lock on it for as long as
// Velmora runs keeps no setting from being saved: the model settings a first launch writes and
// every setting reach defaults.json.
TEST_F(InstanceFoldersProcessTest, AnotherUsersLockOnTheSettingsFolderKeepsNoSettingUnsaved)
{
    const auto home = dir.path() / "home";
    auto environment = homeOf(home);
    const auto settings = home / "config" / "velmora";
    std::filesystem::create_directories(settings);
    giveTo(home / "config", person);
    ::chmod(settings.c_str(), 0755);
    OtherUsersFolderLock other(otherUser, settings);
    ASSERT_TRUE(other.opened);
    other.lock();
    ASSERT_TRUE(other.waitLocked());

    auto launched = launchThrough(as(person), {}, environment, home.string() + ".err");
    ASSERT_TRUE(sessionStarted(home, launched.pid)) << readText(launched.stderrFile);
    EXPECT_EQ(quitWith(launched.pid), 0) << readText(launched.stderrFile);
    const auto said = readText(launched.stderrFile);
    EXPECT_EQ(said.find("not saved"), std::string::npos) << said;
    EXPECT_TRUE(defaults::UserDefaults(settings / "defaults.json").data("modelProviderProfileDocument.v1")) << said;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(settings))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"defaults.json"});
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

}  // namespace
}  // namespace velmora
