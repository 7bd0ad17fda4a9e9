// The instance claim without the application: the first claim holds, a later one over the same
// name is answered by it (or names it when it cannot answer), what a killed holder left does not
// hold anyone up, and the runtime folder is one only this user can reach.

#include "app/shell/single_instance.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <thread>
#include <variant>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

RunningInstance claimFirst(const std::filesystem::path& folder, std::string_view name)
{
    auto claimed = claimInstance(folder, name, 2s);
    if (!claimed || !std::holds_alternative<RunningInstance>(*claimed))
        throw std::runtime_error("the first claim did not hold");
    return std::move(std::get<RunningInstance>(*claimed));
}

TEST(SingleInstance, ALaterClaimIsAnsweredByTheRunningOneOrNamesIt)
{
    TempDir dir;
    auto running = claimFirst(dir.path(), "velmora-a");

    // Answered: the running one shows its panel.
    std::atomic<int> shown = 0;
    std::atomic<bool> done = false;
    std::thread answering([&] {
        while (!done) {
            pollfd watched{running.socket(), POLLIN, 0};
            if (::poll(&watched, 1, 20) > 0)
                running.answer([&] { ++shown; });
        }
    });
    auto later = claimInstance(dir.path(), "velmora-a", 20s);
    done = true;
    answering.join();
    ASSERT_TRUE(later);
    ASSERT_TRUE(std::holds_alternative<AnotherInstance>(*later));
    EXPECT_TRUE(std::get<AnotherInstance>(*later).answered);
    EXPECT_EQ(std::get<AnotherInstance>(*later).process, ::getpid());
    EXPECT_EQ(shown, 1);

    // Not answered within the wait: named all the same.
    auto unanswered = claimInstance(dir.path(), "velmora-a", 100ms);
    ASSERT_TRUE(unanswered);
    ASSERT_TRUE(std::holds_alternative<AnotherInstance>(*unanswered));
    EXPECT_FALSE(std::get<AnotherInstance>(*unanswered).answered);
    EXPECT_EQ(std::get<AnotherInstance>(*unanswered).process, ::getpid());

    // Another name is another instance.
    auto other = claimInstance(dir.path(), "velmora-b", 100ms);
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<RunningInstance>(*other));
}

TEST(SingleInstance, WhatAKilledHolderLeftHoldsNobodyUp)
{
    TempDir dir;
    // A holder killed outright leaves its lock file (no lock on it any more) and its socket, which
    // nobody listens on.
    {
        std::ofstream(dir.path() / "velmora-a.lock") << "999999";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (dir.path() / "velmora-a.socket").string();
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto claimed = claimInstance(dir.path(), "velmora-a", 100ms);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(std::holds_alternative<RunningInstance>(*claimed));

    // One that ended released its name: nothing is left, and the next claim holds.
    std::get<RunningInstance>(*claimed).release();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    auto next = claimInstance(dir.path(), "velmora-a", 100ms);
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<RunningInstance>(*next));
}

TEST(SingleInstance, TheRuntimeFolderIsOnlyThisUsersAndTheNameFollowsTheFolders)
{
    TempDir dir;
    const auto runtime = dir.path() / "runtime";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
        EXPECT_EQ(runtimeFolder(), runtime);
    }
    // One others may reach is not taken: the private fallback in the temporary folder is.
    ::chmod(runtime.c_str(), 0755);
    {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
        ScopedEnv temporary("TMPDIR", dir.path().c_str());
        // Where Qt makes its own.
        const auto fallback = dir.path() / ("runtime-" + std::string(::getpwuid(::geteuid())->pw_name));
        EXPECT_EQ(runtimeFolder(), fallback);
        struct stat info { };
        ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    EXPECT_EQ(instanceName("/home/a/.config/velmora", "/home/a/.local/share/Velmora"),
              instanceName("/home/a/.config/velmora/", "/home/a/.local/share/Velmora"));
    EXPECT_NE(instanceName("/home/a/.config/velmora", "/home/a/.local/share/Velmora"),
              instanceName("/srv/t/config/velmora", "/home/a/.local/share/Velmora"));
    EXPECT_EQ(instanceName("/x", "/y").rfind("velmora-", 0), 0u);
}

}  // namespace
}  // namespace velmora::app
