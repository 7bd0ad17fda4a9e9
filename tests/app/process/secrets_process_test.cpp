// What the person's secrets meet when velmora runs as a process: a crash leaves velmora's own dump
// and no kernel core (which would hold keys and captured text). Where the keys live is
// keys_process_test.cpp.

#include "app/process/process_support.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// The raw wait status (WCOREDUMP tells whether the kernel wrote a core), or nothing within `limit`.
std::optional<int> waitStatus(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

class SecretsProcessTest : public ::testing::Test {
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

    TempDir dir;
    std::string display;
};

// Killed with SIGSEGV while cores are kept (`ulimit -c unlimited`, cores written in its working
// folder), velmora writes its own crash dump and the kernel writes no core. A shell killed the same
// way first shows that this machine would keep a core of a process that allows one.
TEST_F(SecretsProcessTest, ACrashLeavesVelmorasOwnDumpAndNoKernelCore)
{
    const auto cores = dir.path() / "cores";
    std::filesystem::create_directories(cores);
    const auto control = launchKeepingCores({"sh", "-c", "kill -SEGV $$"}, {}, dir.path() / "control.err", cores);
    const auto controlStatus = waitStatus(control.pid, 30s);
    ASSERT_TRUE(controlStatus && WIFSIGNALED(*controlStatus)) << readText(control.stderrFile);
    if (!WCOREDUMP(*controlStatus))
        GTEST_SKIP() << "this machine keeps no core of a crashed process (core_pattern "
                     << readText("/proc/sys/kernel/core_pattern") << "): nothing to show";
    std::filesystem::remove_all(cores);
    std::filesystem::create_directories(cores);

    const auto home = dir.path() / "home";
    auto app =
        launchKeepingCores({velmoraExecutable().string()}, isolatedIn(display, home), dir.path() / "run.err", cores);
    ASSERT_TRUE(sessionStarted(home, app.pid)) << readText(app.stderrFile);
    ASSERT_EQ(::kill(app.pid, SIGSEGV), 0);
    const auto status = waitStatus(app.pid, 60s);
    ASSERT_TRUE(status) << readText(app.stderrFile);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << "status " << *status;
    EXPECT_FALSE(WCOREDUMP(*status)) << "the kernel wrote a core of velmora";
    EXPECT_EQ(namesIn(cores), std::vector<std::string>{});

    std::vector<std::filesystem::path> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "Velmora" / "Diagnostics")) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("crash-") && name.ends_with(".dump"))
            dumps.push_back(entry.path());
    }
    ASSERT_EQ(dumps.size(), 1u) << "velmora's own crash dump is missing";
    EXPECT_NE(readText(dumps.front()).find("\nsignal 11\n"), std::string::npos) << readText(dumps.front());
}

}  // namespace
}  // namespace velmora
