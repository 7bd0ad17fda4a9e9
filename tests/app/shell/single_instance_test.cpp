// The instance claim without the application: the first claim over a data folder holds, a later one
// is answered by it or names it, one that is starting or quitting is waited for, clients that say
// nothing hold nothing up, whatever was left at the lock's place does not keep anyone from holding
// it, and the holder follows its data folder's path and its exclusion's name when either changes.

#include "app/shell/instance_client.hpp"
#include "app/shell/single_instance.hpp"

#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <future>
#include <new>
#include <thread>
#include <variant>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Outcome = AnotherInstance::Outcome;
using Claimed = std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>;

RunningInstance claimFirst(const std::filesystem::path& folder, InstanceWaits waits = {})
{
    auto claimed = claimInstance(folder, waits);
    if (!claimed || !std::holds_alternative<RunningInstance>(*claimed))
        throw std::runtime_error("the first claim did not hold");
    return std::move(std::get<RunningInstance>(*claimed));
}

AnotherInstance another(const Claimed& claimed)
{
    if (!claimed || !std::holds_alternative<AnotherInstance>(*claimed))
        throw std::runtime_error("the later claim did not meet another instance");
    return std::get<AnotherInstance>(*claimed);
}

bool readable(int fd, std::chrono::milliseconds guard = 20s)
{
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(guard.count())) > 0;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client of the running one's socket.
int connectToRunning(const std::filesystem::path& folder)
{
    const int private_ = ::open((folder / instanceFolderName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto address = socketAddressIn(private_, instanceSocketName);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        address && ::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0;
    ::close(private_);
    if (!connected) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, ALaterClaimIsAnsweredByTheRunningOneOrNamesIt)
{
    TempDir dir;
    auto running = claimFirst(dir.path());
    running.loopRuns();

    // Answered: the running one shows its panel, once for the requests that came together.
    std::atomic<int> shown = 0;
    auto later = std::async(std::launch::async, [&] { return claimInstance(dir.path()); });
    ASSERT_TRUE(readable(running.requests()));
    running.answer([&] { ++shown; });
    const auto answered = another(later.get());
    EXPECT_EQ(answered.outcome, Outcome::answered);
    EXPECT_EQ(answered.process, ::getpid());
    EXPECT_EQ(shown, 1);

    // Not answered within the wait (stopped, hung): each of many claims at once ends, naming it.
    std::vector<std::future<Claimed>> many;
    for (int index = 0; index < 12; ++index)
        many.push_back(std::async(std::launch::async, [&] { return claimInstance(dir.path(), {.answer = 200ms}); }));
    for (auto& claim : many) {
        const auto unanswered = another(claim.get());
        EXPECT_EQ(unanswered.outcome, Outcome::notAnswering);
        EXPECT_EQ(unanswered.process, ::getpid());
    }

    // Another data folder is another instance.
    auto other = claimInstance(dir.path() / "other", {.answer = 100ms});
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<RunningInstance>(*other));
}

// A running one still starting takes the request and answers once its loop runs: the later claim
// waits for that past the answer wait, and names it as starting when a start-up's time passed.
TEST(SingleInstance, AStartingInstanceIsWaitedFor)
{
    TempDir dir;
    auto running = claimFirst(dir.path());
    EXPECT_EQ(readFile(instanceLockFile(dir.path())), std::to_string(::getpid()) + "\nstarting\n");
    auto later = std::async(std::launch::async, [&] { return claimInstance(dir.path(), {.answer = 100ms}); });
    ASSERT_TRUE(readable(running.requests()));
    EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout) << "the later claim did not wait for the start";
    running.loopRuns();
    EXPECT_EQ(readFile(instanceLockFile(dir.path())), std::to_string(::getpid()) + "\nlistening\n");
    running.answer([] {});
    EXPECT_EQ(another(later.get()).outcome, Outcome::answered);

    auto slow = claimFirst(dir.path() / "slow");
    const auto notStarted = another(claimInstance(dir.path() / "slow", {.answer = 100ms, .start = 300ms}));
    EXPECT_EQ(notStarted.outcome, Outcome::stillStarting);
    EXPECT_EQ(notStarted.process, ::getpid());
}

// Once quitting, the running one hands over nothing, the requests that came already included; the
// later claim waits for its end and then holds, or names it when it does not end in time.
TEST(SingleInstance, AQuittingInstanceIsWaitedForNotAskedForItsPanel)
{
    TempDir dir;
    std::optional<RunningInstance> running = claimFirst(dir.path());
    auto later = std::async(std::launch::async, [&] { return claimInstance(dir.path(), {.end = 20s}); });
    ASSERT_TRUE(readable(running->requests()));
    running->stopListening();
    EXPECT_FALSE(running->listening());
    // The request that came is closed with the rest: nothing is left for the shell to be woken for.
    EXPECT_FALSE(readable(running->requests(), 0ms));
    int shown = 0;
    running->answer([&] { ++shown; });
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout) << "the later claim did not wait";
    running.reset();
    auto claimed = later.get();
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(std::holds_alternative<RunningInstance>(*claimed));
    EXPECT_EQ(shown, 0);

    auto still = claimFirst(dir.path() / "still");
    still.stopListening();
    const auto notEnded = another(claimInstance(dir.path() / "still", {.end = 300ms}));
    EXPECT_EQ(notEnded.outcome, Outcome::notEnding);
    EXPECT_EQ(notEnded.process, ::getpid());
}

// A helper script of the person's own that connects and says nothing: the running one takes the
// real request as it comes and drops the silent ones after their wait.
TEST(SingleInstance, SilentClientsHoldNothingUp)
{
    TempDir dir;
    auto running = claimFirst(dir.path(), {.request = 300ms});
    std::vector<int> silent;
    for (int index = 0; index < 100; ++index) {
        const int fd = connectToRunning(dir.path());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    auto later = std::async(std::launch::async, [&] { return claimInstance(dir.path()); });
    ASSERT_TRUE(readable(running.requests()));
    running.answer([] {});
    EXPECT_EQ(another(later.get()).outcome, Outcome::answered);
    for (const int fd : silent) {
        // Dropped: the connection reads as ended.
        ASSERT_TRUE(readable(fd));
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// Whatever was left where the record or the private folder goes is replaced, and nothing outside
// the data folder is touched through it.
TEST(SingleInstance, WhatWasLeftAtTheLocksPlaceHoldsNobodyUp)
{
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& data, const std::filesystem::path& dir);
    };
    const Case cases[] = {
        {"a killed holder's record",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             std::ofstream(instanceLockFile(data)) << "999999\nlistening\n";
             std::filesystem::create_directories(data / "instance");
             std::ofstream(data / "instance" / "socket") << "a killed holder's socket";
         }},
        {"a folder with something in it",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             std::filesystem::create_directories(instanceLockFile(data) / "inside");
             std::ofstream(instanceLockFile(data) / "inside" / "file") << "x";
         }},
        {"a link to nowhere",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             std::filesystem::create_symlink("/nonexistent/velmora", instanceLockFile(data));
         }},
        {"a link to a file of the person's",
         [](const std::filesystem::path& data, const std::filesystem::path& dir) {
             std::ofstream(dir / "precious") << "keep me";
             std::filesystem::create_symlink(dir / "precious", instanceLockFile(data));
         }},
        {"a hard link to a file of the person's",
         [](const std::filesystem::path& data, const std::filesystem::path& dir) {
             std::ofstream(dir / "precious") << "keep me";
             std::filesystem::create_hard_link(dir / "precious", instanceLockFile(data));
         }},
        {"a socket",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             instanceLockFile(data).string().copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         }},
        {"a pipe",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             ::mkfifo(instanceLockFile(data).c_str(), 0600);
         }},
        {"a file where the private folder goes",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             std::ofstream(data / "instance") << "x";
         }},
        {"a link to a folder others may enter where the private folder goes",
         [](const std::filesystem::path& data, const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "open");
             ::chmod((dir / "open").c_str(), 0755);
             std::filesystem::create_directory_symlink(dir / "open", data / "instance");
         }},
        {"a folder others may enter where the private folder goes",
         [](const std::filesystem::path& data, const std::filesystem::path&) {
             std::filesystem::create_directories(data / "instance");
             ::chmod((data / "instance").c_str(), 0755);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir.path() / "data";
        std::filesystem::create_directories(data);
        c.make(data, dir.path());
        auto claimed = claimInstance(data, {.answer = 100ms, .end = 100ms});
        ASSERT_TRUE(claimed) << claimed.error().code.message();
        ASSERT_TRUE(std::holds_alternative<RunningInstance>(*claimed));
        std::get<RunningInstance>(*claimed).loopRuns();
        struct stat record { };
        ASSERT_EQ(::lstat(instanceLockFile(data).c_str(), &record), 0);
        EXPECT_TRUE(S_ISREG(record.st_mode));
        EXPECT_EQ(record.st_nlink, 1u);
        EXPECT_EQ(readFile(instanceLockFile(data)), std::to_string(::getpid()) + "\nlistening\n");
        struct stat folder { };
        ASSERT_EQ(::lstat((data / "instance").c_str(), &folder), 0);
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        struct stat exclusion { };
        ASSERT_EQ(::lstat(instanceExclusionFile(data).c_str(), &exclusion), 0);
        EXPECT_TRUE(S_ISREG(exclusion.st_mode));
        EXPECT_EQ(exclusion.st_mode & 0777, 0600u);
        if (std::filesystem::exists(dir.path() / "precious")) {
            EXPECT_EQ(readFile(dir.path() / "precious"), "keep me");
        }
        if (std::filesystem::exists(dir.path() / "open")) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "open"));
        }
        // And a later claim finds it.
        EXPECT_EQ(another(claimInstance(data, {.answer = 100ms})).outcome, Outcome::notAnswering);
    }
}

// Many launches at once over a folder or a link left where the record goes: one holds, and no
// leftover's replacement costs it its hold or ends a claim in an error.
TEST(SingleInstance, ManyClaimsAtOnceOverALeftoverHoldOnce)
{
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& data);
    };
    const Case cases[] = {
        {"a folder where the record goes",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directories(instanceLockFile(data) / "inside");
         }},
        {"a link where the record goes",
         [](const std::filesystem::path& data) {
             std::filesystem::create_symlink("/nonexistent", instanceLockFile(data));
         }},
        {"a folder where the exclusion goes",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directories(instanceExclusionFile(data) / "inside");
         }},
        {"a file others may open where the exclusion goes",
         [](const std::filesystem::path& data) {
             std::ofstream(instanceExclusionFile(data)) << "x";
             ::chmod(instanceExclusionFile(data).c_str(), 0644);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            TempDir dir;
            const auto data = dir.path() / "data";
            std::filesystem::create_directories(data);
            c.make(data);
            std::vector<std::future<Claimed>> claims;
            for (int index = 0; index < 20; ++index)
                claims.push_back(std::async(std::launch::async, [&] {
                    return claimInstance(data, {.answer = 200ms, .start = 200ms, .end = 2s});
                }));
            std::vector<Claimed> results;
            for (auto& claim : claims)
                results.push_back(claim.get());
            int holders = 0;
            for (const auto& result : results) {
                ASSERT_TRUE(result) << result.error().code.message();
                holders += std::holds_alternative<RunningInstance>(*result);
            }
            EXPECT_EQ(holders, 1);
        }
    }
}

// Another user (uid 65534) knocking at the socket from three processes, even with a data folder
// others may enter: none gets through, a hand-over still happens, and the stop returns.
TEST(SingleInstance, AnotherUserCannotReachTheInstanceNorHoldItsStop)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to knock as another user (uid 65534)";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0755);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = instanceSocketFile(data).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);

    struct Counts {
        std::atomic<long> tried{0};
        std::atomic<long> connected{0};
    };
    void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counts = new (shared) Counts;
    // From before the socket exists: knocking on nothing, then on the instance.
    std::vector<pid_t> knocking;
    for (int index = 0; index < 3; ++index) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            for (;;) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                    ++counts->connected;
                ++counts->tried;
                ::close(fd);
            }
        }
        knocking.push_back(pid);
    }
    struct Reaped {
        std::vector<pid_t>& pids;
        ~Reaped()
        {
            for (const pid_t pid : pids)
                ::kill(pid, SIGKILL);
            for (const pid_t pid : pids)
                ::waitpid(pid, nullptr, 0);
        }
    } reaped{knocking};
    // Claimed once the knocking runs: the children were forked while this process had one thread.
    auto running = claimFirst(data);
    while (counts->tried < 300 && ::waitpid(knocking.front(), nullptr, WNOHANG) == 0)
        std::this_thread::yield();
    ASSERT_GE(counts->tried, 300);

    auto later = std::async(std::launch::async, [&] { return claimInstance(data); });
    ASSERT_TRUE(readable(running.requests()));
    running.answer([] {});
    EXPECT_EQ(another(later.get()).outcome, Outcome::answered);
    running.stopListening();
    EXPECT_FALSE(running.listening());
    EXPECT_EQ(counts->connected, 0) << "another user reached the instance";
    ::munmap(shared, sizeof(Counts));
}

// The exclusion held from outside a claim (as a process of the person's own would hold it).
struct HeldExclusion {
    explicit HeldExclusion(const std::filesystem::path& data)
        : fd(::open(instanceExclusionFile(data).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            throw std::runtime_error("the exclusion could not be held");
    }
    ~HeldExclusion() { ::close(fd); }
    int fd;
};

// The number of a process that has ended.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A holder that made no socket, or whose socket is gone while it does not quit, is named at once
// rather than waited for; the exclusion held while the record's process is gone is named as held
// by something else, never as a Velmora quitting; a data folder of another user's, or one that
// cannot be made, is an error that names it.
TEST(SingleInstance, AnUnreachableHolderIsNamedAndNoLockIsAnError)
{
    TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    {
        HeldExclusion held(data);
        const auto self = std::to_string(::getpid());
        std::ofstream(instanceLockFile(data)) << self << "\n\n";
        const auto withoutSocket = another(claimInstance(data, {.answer = 100ms, .end = 20s}));
        EXPECT_EQ(withoutSocket.outcome, Outcome::unreachable);
        EXPECT_EQ(withoutSocket.process, ::getpid());
        std::ofstream(instanceLockFile(data)) << self << "\nlistening\n";
        const auto socketGone = another(claimInstance(data, {.answer = 100ms, .end = 20s}));
        EXPECT_EQ(socketGone.outcome, Outcome::unreachable);
        EXPECT_EQ(socketGone.process, ::getpid());

        for (const char* state : {"quitting", "listening", ""}) {
            SCOPED_TRACE(std::string("a gone process's record saying \"") + state + "\"");
            std::ofstream(instanceLockFile(data)) << endedProcess() << "\n" << state << "\n";
            const auto heldByAnother = another(claimInstance(data, {.answer = 100ms, .end = 300ms}));
            EXPECT_EQ(heldByAnother.outcome, Outcome::heldByAnother);
            EXPECT_EQ(heldByAnother.process, ::getpid()) << "the holder is not named";
        }
    }

    if (::geteuid() == 0) {
        const auto foreign = dir.path() / "foreign";
        std::filesystem::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        const auto refused = claimInstance(foreign);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().where, foreign);
        EXPECT_EQ(refused.error().owner, 65534u);
        EXPECT_TRUE(std::filesystem::is_empty(foreign));
    }

    // A folder the person made read-only: the cause is named, not a file said to exist.
    {
        const auto readOnly = dir.path() / "read-only";
        std::filesystem::create_directories(readOnly);
        const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
        ASSERT_EQ(::chown(readOnly.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(readOnly.c_str(), 0500), 0);
        ::chmod(dir.path().c_str(), 0755);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
                ::_exit(2);
            const auto claimed = claimInstance(readOnly);
            ::_exit(!claimed && claimed.error().code == std::errc::permission_denied &&
                            claimed.error().where == instanceExclusionFile(readOnly)
                        ? 0
                        : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the claim said another cause";
        ::chmod(readOnly.c_str(), 0700);
    }

    // Cannot be made: named alone, with no owner of a folder above it.
    std::ofstream(dir.path() / "file") << "x";
    const auto unmade = claimInstance(dir.path() / "file" / "Velmora");
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error().where, dir.path() / "file" / "Velmora");
    EXPECT_EQ(unmade.error().owner, std::nullopt);
}

// Another user who opened the person's data folder while it lets others in (0755, made by another
// tool) and holds an exclusive lock on it keeps no claim out.
TEST(SingleInstance, AnotherUsersLockOnTheDataFolderKeepsNoClaimOut)
{
    if (::geteuid() != 0)
        VELMORA_REQUIRE_SERVICE("needs root, to lock the data folder as another user (uid 65534)");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0755);
    int locked[2];
    ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        const int fd = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? ::open(data.c_str(), O_RDONLY) : -1;
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)::write(locked[1], "l", 1);
        for (;;)
            ::pause();
    }
    ::close(locked[1]);
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    ::close(locked[0]);

    auto claimed = claimInstance(data, {.answer = 100ms, .end = 300ms});
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(claimed) << claimed.error().code.message();
    EXPECT_TRUE(std::holds_alternative<RunningInstance>(*claimed));
    // The folder keeps the modes the person gave it: the exclusion's file keeps others out.
    struct stat folder { };
    ASSERT_EQ(::stat(data.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(instanceExclusionFile(data).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0600u);
}

// The data folder or a folder above it moved away, the data folder removed, the exclusion's file
// removed, moved aside or replaced, or either taken by another claim at its path meanwhile: the
// running one holds the folder and the file at their names again and answers there, or says that
// another holds them.
TEST(SingleInstance, TheRunningOneFollowsItsDataFolder)
{
    using Followed = RunningInstance::Followed;
    using Path = const std::filesystem::path&;
    struct Case {
        const char* name;
        void (*change)(Path data);
        bool anotherFirst;
        Followed followed;
    };
    const auto moveAway = [](Path data) { std::filesystem::rename(data, data.string() + ".old"); };
    const auto removeExclusion = [](Path data) { std::filesystem::remove(instanceExclusionFile(data)); };
    const Case cases[] = {
        {"moved away", moveAway, false, Followed::retaken},
        {"removed", [](Path data) { std::filesystem::remove_all(data); }, false, Followed::retaken},
        {"a folder above its parent moved away",
         [](Path data) {
             const auto above = data.parent_path().parent_path();
             std::filesystem::rename(above, above.string() + ".old");
         },
         false, Followed::retaken},
        {"moved away, and another claim at the path came first", moveAway, true, Followed::takenByAnother},
        {"its exclusion's file removed", removeExclusion, false, Followed::retaken},
        {"its exclusion's file moved aside",
         [](Path data) { std::filesystem::rename(instanceExclusionFile(data), data / "aside"); }, false,
         Followed::retaken},
        {"its exclusion's file removed and a new one made",
         [](Path data) {
             std::filesystem::remove(instanceExclusionFile(data));
             ::close(::open(instanceExclusionFile(data).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
         },
         false, Followed::retaken},
        {"a new file renamed over its exclusion's file",
         [](Path data) {
             ::close(::open((data / "new").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
             std::filesystem::rename(data / "new", instanceExclusionFile(data));
         },
         false, Followed::retaken},
        {"a FIFO in place of its exclusion's file",
         [](Path data) {
             std::filesystem::remove(instanceExclusionFile(data));
             ::mkfifo(instanceExclusionFile(data).c_str(), 0600);
         },
         false, Followed::retaken},
        {"a link in place of its exclusion's file",
         [](Path data) {
             std::filesystem::remove(instanceExclusionFile(data));
             std::filesystem::create_symlink(data / "elsewhere", instanceExclusionFile(data));
         },
         false, Followed::retaken},
        {"a hard link to another file in place of its exclusion's file",
         [](Path data) {
             ::close(::open((data / "other").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
             std::filesystem::remove(instanceExclusionFile(data));
             std::filesystem::create_hard_link(data / "other", instanceExclusionFile(data));
         },
         false, Followed::retaken},
        {"its exclusion's file removed, and another claim came first", removeExclusion, true, Followed::takenByAnother},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir.path() / "home" / "local" / "data";
        auto running = claimFirst(data);
        running.loopRuns();
        // Its own record written in the folder changes nothing.
        EXPECT_EQ(running.followFolder(), Followed::same);
        EXPECT_FALSE(readable(running.folderChanges(), 0ms));
        c.change(data);
        ASSERT_TRUE(readable(running.folderChanges()));
        std::optional<RunningInstance> first;
        if (c.anotherFirst)
            first.emplace(claimFirst(data));
        EXPECT_EQ(running.followFolder(), c.followed);
        EXPECT_FALSE(readable(running.folderChanges(), 0ms));
        if (c.followed != Followed::retaken)
            continue;
        EXPECT_EQ(readFile(instanceLockFile(data)), std::to_string(::getpid()) + "\nlistening\n");
        struct stat named { };
        ASSERT_EQ(::lstat(instanceExclusionFile(data).c_str(), &named), 0);
        EXPECT_TRUE(S_ISREG(named.st_mode));
        auto later = std::async(std::launch::async, [&] { return claimInstance(data); });
        ASSERT_TRUE(readable(running.requests()));
        running.answer([] {});
        EXPECT_EQ(another(later.get()).outcome, Outcome::answered);
        // The folder left behind stays held, and says that this one quits.
        if (std::filesystem::exists(data.string() + ".old")) {
            const auto behind = another(claimInstance(data.string() + ".old", {.end = 100ms}));
            EXPECT_EQ(behind.outcome, Outcome::notEnding);
        }
        // Nothing changed since: the same folder.
        EXPECT_EQ(running.followFolder(), Followed::same);
    }

    // One that quits holds its exclusion's name again too: a later claim waits for its end.
    TempDir dir;
    const auto data = dir.path() / "data";
    auto quitting = claimFirst(data);
    quitting.loopRuns();
    quitting.stopListening();
    std::filesystem::remove(instanceExclusionFile(data));
    ASSERT_TRUE(readable(quitting.folderChanges()));
    EXPECT_EQ(quitting.followFolder(), Followed::retaken);
    EXPECT_EQ(another(claimInstance(data, {.end = 100ms})).outcome, Outcome::notEnding);
}

}  // namespace
}  // namespace velmora::app
