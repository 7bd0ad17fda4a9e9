// One Velmora wherever a person's folders are, as launches meet them: another user holding the data
// folder keeps no launch out, a folder that cannot be had is named without advice that would hand
// someone else's folder over, a mount that shows another owner starts, a settings folder that is
// the data folder keeps its settings, another user's lock on the settings folder keeps none from
// being saved, and a data folder the person made keeps its modes. The person is uid 4243, a user without a name, whom
// no dbus-daemon admits: these launches have no session bus, and the data folder's lock alone holds. These tests need
// root.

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

#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

}  // namespace
}  // namespace velmora
