// A display that goes away under Velmora (an X server that ends first, crashes or restarts): while
// Qt connects, builds its windows or runs, the launch ends with status 1 and a line saying so, and
// the next launch offers no abnormal end.

#include "app/process/cutting_display.hpp"
#include "app/process/instance_fixture.hpp"
#include "screen/support/private_x_server.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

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
        // An end Velmora chose and named: the session is closed as a quit closes it.
        nextLaunchFilesNothing(home);
    }
}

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
        EXPECT_FALSE(std::filesystem::exists(journalIn(home))) << "the session journal was left for the next launch";
    }
}

}  // namespace
}  // namespace velmora
