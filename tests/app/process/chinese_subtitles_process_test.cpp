// From English → Spanish to Traditional Chinese subtitles through the windows alone, as a person
// who follows the README would go: a model service that translates English into Traditional
// Chinese only (velmora-dev's external-compatible fake) is added in the model settings; its check
// says which direction it does not serve and which it does, shown where the person pressed it, and
// offers only the direction this computer can caption; while the service is down the offered
// direction's check fails and leaves English → Spanish; once it is back the offered direction checks
// and selects the model; captions over speech come translated into Chinese on the subtitle card,
// read through its accessible text. Over an X server, session and accessibility buses of its own.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// What the application logs when a press of 開始字幕 finds that it cannot start now.
constexpr std::string_view startNotTaken = "capture start not taken";

class ChineseSubtitlesProcessTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(missingForSpeakingWindows(true)); }

    TempDir dir;
};

TEST_F(ChineseSubtitlesProcessTest, FromEnglishToSpanishAServiceOfTraditionalChineseLeadsToChineseSubtitles)
{
    const auto home = dir.path();
    AccessibilityBus bus(home / "a11y");
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();

    // It translates English (and Japanese) into Traditional Chinese, nothing else.
    std::optional<Program> fake;
    fake.emplace(std::vector<std::string>{velmoraDevExecutable().string(), "provider", "serve-fake", "--protocol",
                                          "external", "--mode", "probe-answer"},
                 Environment{}, home / "fake.log");
    std::optional<std::string> origin;
    ASSERT_TRUE(waitUntil([&] { return (origin = servedValue(home / "fake.log", "origin")).has_value(); }, fake->pid))
        << readText(home / "fake.log");

    storeEnglishToSpanish(home);
    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    KilledAtExit end{app.pid};
    const auto log = [&] { return readText(app.stderrFile); };
    ASSERT_TRUE(sessionStarted(home, app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid)) << log();

    // 模型 → 新增模型設定: a local service on this computer, translation only.
    ASSERT_TRUE(bus.click(display, "frame", "模型", app.pid)) << log();
    ASSERT_TRUE(bus.press("push button", "新增模型設定", app.pid, "模型設定")) << log();
    const auto type = [&](const std::string& field, const std::string& text) {
        ASSERT_TRUE(bus.click(display, "text", field, app.pid, "新增模型設定")) << field << ": " << log();
        // In place of what the field holds (the service origin's proposal).
        (void)output("DISPLAY=" + display + " xdotool key ctrl+a type --delay 10 '" + text + "'");
    };
    type("顯示名稱", "Chinese service");
    type("服務 origin", *origin);
    ASSERT_TRUE(bus.press("check box", "語音識別", app.pid, "新增模型設定")) << log();
    ASSERT_TRUE(bus.press("check box", "翻譯", app.pid, "新增模型設定")) << log();
    type("模型識別", "fake-external-translate-1");
    ASSERT_TRUE(bus.press("push button", "儲存", app.pid, "新增模型設定")) << log();

    // The window shows its row, which leads to its check; the check tells the direction it does
    // not serve and the ones it does, in the row where it was pressed (within the window, no
    // scrolling) and on the panel.
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "尚未通過可用性檢查"); }, app.pid)) << log();
    ASSERT_TRUE(bus.click(display, "push button", "檢查翻譯", app.pid, "模型設定")) << log();
    const std::string refusal = "服務不提供英文 → 西班牙文，只提供英文 → 繁體中文、日文 → 繁體中文。";
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", refusal); }, app.pid)) << log();
    EXPECT_TRUE(bus.shows("label", "地端模型翻譯檢查未通過：" + refusal + "請改用服務提供的語言方向後重新檢查。"));
    const auto settingsWindow = output("DISPLAY=" + display + " xdotool search --name '^模型設定$' 2>/dev/null");
    std::optional<XWindow> settings;
    for (const auto& window : viewableVelmoraWindows(display))
        if (settingsWindow.find(window.id) != std::string::npos)
            settings = window;
    ASSERT_TRUE(settings) << "the model settings window is not on screen";
    const auto shown = bus.where("label", refusal, "模型設定");
    ASSERT_TRUE(shown);
    EXPECT_GE(shown->second, settings->y);
    EXPECT_LT(shown->second, settings->y + settings->height) << "the refusal is out of sight";

    // Of what it serves only a direction this computer can caption is offered: its speech
    // recognition hears English alone, so no 日文 → 繁體中文.
    EXPECT_FALSE(bus.shows("push button", "改用日文 → 繁體中文"));

    // The service stops: the direction it serves is checked and fails, and the person stays in
    // English → Spanish, told why.
    const auto port = origin->substr(origin->rfind(':') + 1);
    fake.reset();
    ASSERT_TRUE(bus.click(display, "push button", "改用英文 → 繁體中文", app.pid, "模型設定")) << log();
    const std::string notUsed = "未改用英文 → 繁體中文：";
    ASSERT_TRUE(waitUntil(
        [&] {
            return bus.shows("label", notUsed + "地端模型翻譯檢查未通過，請確認服務已啟動且設定正確後重試。") ||
                bus.shows("label", notUsed + "模型翻譯在目前語言方向的驗證未通過，請確認服務與設定後重試。");
        },
        app.pid))
        << log();
    EXPECT_TRUE(bus.shows("label", refusal)) << "the row is still told for English → Spanish";
    EXPECT_TRUE(bus.shows("push button", "改用英文 → 繁體中文"));

    // Back on the same port: the direction it serves is used, the model checked for it and
    // selected for translation.
    fake.emplace(std::vector<std::string>{velmoraDevExecutable().string(), "provider", "serve-fake", "--protocol",
                                          "external", "--mode", "probe-answer", "--port", port},
                 Environment{}, home / "fake-again.log");
    ASSERT_TRUE(waitUntil([&] { return servedValue(home / "fake-again.log", "origin") == origin; }, fake->pid))
        << readText(home / "fake-again.log");
    ASSERT_TRUE(bus.click(display, "push button", "改用英文 → 繁體中文", app.pid, "模型設定")) << log();
    ASSERT_TRUE(waitUntil(
        [&] { return bus.shows("label", "已選用「Chinese service」做為英文 → 繁體中文的翻譯模型。"); }, app.pid))
        << log();

    // Captions over speech: the translations on the card are the service's Traditional Chinese.
    // The press waits for an enabled 開始字幕; a start that finds the application unable to take it
    // when its turn comes (the new direction's readiness still settling behind the button) changes
    // nothing on screen and says so in the log alone: a person presses again, and so does the test.
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "開始字幕"); }, app.pid)) << log();
    const auto before = viewableVelmoraWindows(display);
    // The card: the window that captions bring.
    std::optional<XWindow> card;
    const auto cardShows = [&] {
        for (const auto& window : viewableVelmoraWindows(display))
            if (std::ranges::none_of(before, [&](const XWindow& w) { return w.id == window.id; }))
                card = window;
        return card.has_value();
    };
    const auto refusals = [&] {
        const auto text = log();
        std::size_t count = 0;
        for (auto at = text.find(startNotTaken); at != std::string::npos; at = text.find(startNotTaken, at + 1))
            ++count;
        return count;
    };
    const auto panel = [&] {
        return "開始字幕 says: " + bus.description("push button", "開始字幕").value_or("(not shown)") + "\n";
    };
    for (int press = 0; press < 3 && !card; ++press) {
        const auto refusedBefore = refusals();
        ASSERT_TRUE(bus.press("push button", "開始字幕", app.pid)) << panel() << log();
        ASSERT_TRUE(waitUntil([&] { return cardShows() || refusals() > refusedBefore; }, app.pid)) << panel() << log();
    }
    ASSERT_TRUE(card) << "every press was refused: " << panel() << log();
    const auto speech = fixturesDir() / "speech" / "hello-park.wav";
    Program player({"paplay", "--device=velmora_null", speech.string()}, Environment{}, home / "paplay.log");
    // What the card shows, as a screen reader reads it: its accessible text, whatever the load on
    // the machine does to the pixels.
    std::string read;
    const auto cardSays = [&](const std::string& wanted) {
        read = bus.description("filler", "字幕").value_or("");
        return read.find(wanted) != std::string::npos;
    };
    // The service's translation into Traditional Chinese ("譯：" before the English, as the fake
    // translates what is not a probe).
    EXPECT_TRUE(waitUntil([&] { return cardSays("譯："); }, app.pid, 90s)) << read << log();
}

}  // namespace
}  // namespace velmora
