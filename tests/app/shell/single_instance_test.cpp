// The instance claim without the application: the first claim over a data folder holds, a later one
// is answered by it or names it, one that is quitting is waited for, clients that say nothing hold
// nothing up, and whatever was left at the lock's place does not keep anyone from holding it.

#include "app/shell/single_instance.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Outcome = AnotherInstance::Outcome;
using Claimed = std::expected<std::variant<RunningInstance, AnotherInstance>, std::error_code>;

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

// A client of the running one's socket, as named in its lock file.
int connectToRunning(const std::filesystem::path& folder)
{
    const auto record = readFile(instanceLockFile(folder));
    const auto first = record.find('\n');
    const auto name = record.substr(first + 1, record.find('\n', first + 1) - first - 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, ALaterClaimIsAnsweredByTheRunningOneOrNamesIt)
{
    TempDir dir;
    auto running = claimFirst(dir.path());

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

TEST(SingleInstance, WhatWasLeftAtTheLocksPlaceHoldsNobodyUp)
{
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& lock, const std::filesystem::path& dir);
    };
    const Case cases[] = {
        {"a killed holder's record",
         [](const std::filesystem::path& lock, const std::filesystem::path&) {
             std::ofstream(lock) << "999999\nvelmora-0000000000000000\n";
         }},
        {"a folder with something in it",
         [](const std::filesystem::path& lock, const std::filesystem::path&) {
             std::filesystem::create_directories(lock / "inside");
             std::ofstream(lock / "inside" / "file") << "x";
         }},
        {"a link to nowhere",
         [](const std::filesystem::path& lock, const std::filesystem::path&) {
             std::filesystem::create_symlink("/nonexistent/velmora", lock);
         }},
        {"a link to a file of the person's",
         [](const std::filesystem::path& lock, const std::filesystem::path& dir) {
             std::ofstream(dir / "precious") << "keep me";
             std::filesystem::create_symlink(dir / "precious", lock);
         }},
        {"a socket",
         [](const std::filesystem::path& lock, const std::filesystem::path&) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             lock.string().copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         }},
        {"a pipe",
         [](const std::filesystem::path& lock, const std::filesystem::path&) { ::mkfifo(lock.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir.path() / "data";
        std::filesystem::create_directories(data);
        c.make(instanceLockFile(data), dir.path());
        auto claimed = claimInstance(data, {.answer = 100ms, .end = 100ms});
        ASSERT_TRUE(claimed) << claimed.error().message();
        ASSERT_TRUE(std::holds_alternative<RunningInstance>(*claimed));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(instanceLockFile(data))));
        EXPECT_EQ(readFile(instanceLockFile(data)).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
        if (std::filesystem::exists(dir.path() / "precious")) {
            EXPECT_EQ(readFile(dir.path() / "precious"), "keep me");
        }
        // And a later claim finds it.
        EXPECT_EQ(another(claimInstance(data, {.answer = 100ms})).outcome, Outcome::notAnswering);
    }
}

TEST(SingleInstance, AHolderWithoutASocketIsNamedAndNoLockIsAnError)
{
    TempDir dir;
    // Held by someone who recorded no socket (it could make none).
    std::filesystem::create_directories(dir.path());
    const int fd = ::open(instanceLockFile(dir.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, "4242\n\n", 6), 6);
    const auto unreachable = another(claimInstance(dir.path(), {.answer = 100ms, .end = 100ms}));
    EXPECT_EQ(unreachable.outcome, Outcome::unreachable);
    EXPECT_EQ(unreachable.process, 4242);
    ::close(fd);

    // A data folder that cannot be made: no lock at all.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(claimInstance(dir.path() / "file" / "Velmora"));
}

}  // namespace
}  // namespace velmora::app
