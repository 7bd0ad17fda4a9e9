#pragma once
// The fixture of the tests that meet the velmora executable as a person's launches do: each test's
// own session bus, shared by its launches as the programs of one desktop session share theirs, and
// the checks after a run that several of those tests make.

#include "app/process/process_support.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmora::process_test {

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

    // Of two launches made at once, the one left running once the other ended, shown it (status 0);
    // nothing when neither ended within a minute.
    static std::optional<Launched> theOneLeftRunning(const Launched& one, const Launched& other)
    {
        std::optional<int> ended;
        Launched running;
        const bool settled = waitUntil(
            [&] {
                if ((ended = waitFor(one.pid, std::chrono::milliseconds(0))))
                    running = other;
                else if ((ended = waitFor(other.pid, std::chrono::milliseconds(0))))
                    running = one;
                return ended.has_value();
            },
            ::getpid());
        if (!settled) {
            ADD_FAILURE() << "both run: " << readText(one.stderrFile) << readText(other.stderrFile);
            return std::nullopt;
        }
        EXPECT_EQ(ended, 0) << readText(running.pid == one.pid ? other.stderrFile : one.stderrFile);
        return running;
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
        EXPECT_EQ(endedWithin(later.pid, std::chrono::seconds(60)), 0) << readText(later.stderrFile);
        EXPECT_EQ(readText(later.stderrFile), "");
        EXPECT_EQ(waitFor(first.pid, std::chrono::milliseconds(0)), std::nullopt)
            << "the first ended: " << readText(first.stderrFile);
        EXPECT_EQ(quitWith(first.pid), 0) << readText(first.stderrFile);
    }

    TempDir dir;
    std::string display;
    // Ended before the folder goes.
    std::optional<SessionBus> bus;
};

}  // namespace velmora::process_test
