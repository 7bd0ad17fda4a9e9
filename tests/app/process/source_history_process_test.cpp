// One App's audio through the windows, as a person captures it: captions start on all system audio,
// move to the App's own audio (指定 App, the App's row, 切換來源), and stop; the history's source
// line names the App as the App; the App quitting a while after 停止字幕 is no fault: the panel
// tells that a source is to be chosen, offers no 回報此問題, and never says that capture lost the
// App. Over an X server, session and accessibility buses of its own and the test run's audio server.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// The name the player gives itself on the audio server: the App's row in the picker.
constexpr const char* playerName = "StoryPlayer";

class SourceHistoryProcessTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(missingForSpeakingWindows(false, {"sox"})); }

    TempDir dir;
};

TEST_F(SourceHistoryProcessTest, TheHistoryNamesTheAppAndItsQuitAfterTheStopIsNoFault)
{
    const auto home = dir.path();
    AccessibilityBus bus(home / "a11y");
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();

    // Speech for longer than the test runs, from one App.
    const auto speech = home / "speech.wav";
    ASSERT_EQ(output("sox " + (fixturesDir() / "speech" / "hello-park.wav").string() + " " + speech.string() +
                     " repeat 100 >/dev/null 2>&1; echo $?"),
              "0\n");
    auto player =
        std::make_unique<Program>(std::vector<std::string>{"paplay", "--device=velmora_null",
                                                           std::string("--client-name=") + playerName, speech.string()},
                                  Environment{}, home / "paplay.log");

    storeEnglishToSpanish(home);
    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    KilledAtExit end{app.pid};
    const auto log = [&] { return readText(app.stderrFile); };
    ASSERT_TRUE(sessionStarted(home, app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid)) << log();

    // All system audio first, then the App's own.
    ASSERT_TRUE(bus.press("push button", "開始字幕", app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "停止字幕"); }, app.pid)) << log();
    ASSERT_TRUE(bus.click(display, "push button", "音訊來源", app.pid)) << log();
    ASSERT_TRUE(bus.click(display, "radio button", "指定 App", app.pid)) << log();
    ASSERT_TRUE(bus.press("push button", playerName, app.pid)) << log();
    ASSERT_TRUE(bus.press("push button", "切換來源", app.pid)) << log();

    // The history: its source line follows the switch.
    ASSERT_TRUE(bus.press("push button", "歷史", app.pid)) << log();
    EXPECT_TRUE(waitUntil([&] { return bus.shows("label", "來源：系統音訊 → 指定 App"); }, app.pid)) << log();
    EXPECT_FALSE(bus.shows("label", "來源：系統音訊 → 系統音訊"));

    ASSERT_TRUE(bus.press("push button", "停止字幕", app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "開始字幕"); }, app.pid)) << log();
    // The person leaves it there a while, then quits the App.
    std::this_thread::sleep_for(20s);
    player.reset();

    // The panel learns that the App is gone: a source is to be chosen, which is no fault.
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "請選擇要擷取的來源"); }, app.pid)) << log();
    EXPECT_FALSE(bus.shows("push button", "回報此問題")) << log();
    EXPECT_FALSE(bus.shows("label", "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。"))
        << log();
    EXPECT_EQ(quitWith(app.pid), 0) << log();
}

}  // namespace
}  // namespace velmora
