// A local translation service (velmora-dev's Ollama fake) that ends under running captions and is
// started again: through the windows of the real executable, what the panel, the 模型 card and the
// model settings' failure card say, and that the steps they name (stop, then start captions; the
// card's 重試（重新開始）) bring the service's Chinese back. Over an X server, session and
// accessibility buses of its own.

#include "app/process/process_support.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// Translated subtitles the application delivered: the rows of its statistics file.
std::size_t translatedRows(const std::filesystem::path& stats)
{
    const auto text = readText(stats);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return lines > 0 ? lines - 1 : 0;  // the header
}

class LocalServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(missingForSpeakingWindows(true)); }

    TempDir dir;
};

TEST_F(LocalServiceProcessTest, AServiceThatEndsUnderCaptionsIsToldTrulyAndStartingAgainBringsChineseBack)
{
    const auto home = dir.path();
    AccessibilityBus bus(home / "a11y");
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();

    // An Ollama service on this computer, committed and checked as the model settings save it and
    // chosen for translation, in the default direction English → Traditional Chinese.
    auto service = std::make_unique<Program>(
        std::vector<std::string>{velmoraDevExecutable().string(), "provider", "serve-fake", "--protocol", "ollama"},
        Environment{}, home / "service.log");
    std::optional<std::string> origin;
    ASSERT_TRUE(
        waitUntil([&] { return (origin = servedValue(home / "service.log", "origin")).has_value(); }, service->pid))
        << readText(home / "service.log");
    const auto profileFile = servedValue(home / "service.log", "profile");
    ASSERT_TRUE(profileFile);
    const auto port = origin->substr(origin->rfind(':') + 1);
    const auto config = home / "config" / "velmora";
    std::filesystem::create_directories(config);
    const auto committed = output(velmoraDevExecutable().string() + " commit --profile " + *profileFile + " --config " +
                                  config.string() + " 2>&1");
    ASSERT_NE(committed.find("outcome: committed"), std::string::npos) << committed;
    {
        // The store lives on a main thread: this test's own, for the while it writes.
        runtime::TestMainThread main;
        defaults::UserDefaults defaults(config / "defaults.json");
        models::ModelProfileStore store(defaults, providers::ProviderDescriptorCatalog::builtIn(), [] {
            return core::LanguageDirection{{"en"}, {"zh-Hant"}};
        });
        store.loadDocument();
        store.setSelection({"velmora-dev-commit"}, models::ModelStage::translation);
        // On disk: a store made anew reads it.
        defaults::UserDefaults again(config / "defaults.json");
        models::ModelProfileStore reread(again, providers::ProviderDescriptorCatalog::builtIn(), [] {
            return core::LanguageDirection{{"en"}, {"zh-Hant"}};
        });
        reread.loadDocument();
        const auto* ready = std::get_if<models::ModelProfileDocumentState::Ready>(&reread.document().value);
        ASSERT_NE(ready, nullptr);
        ASSERT_EQ(ready->document.stageSelections.translationProfileID.rawValue, "velmora-dev-commit");
    }
    const auto stats = home / "translated.csv";
    {
        auto text = readText(config / "defaults.json");
        text.insert(text.size() - 1, R"(,"statsExportPath":{"type":"string","value":")" + stats.string() + "\"}");
        std::ofstream(config / "defaults.json") << text;
    }

    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    KilledAtExit end{app.pid};
    const auto log = [&] { return readText(app.stderrFile); };
    ASSERT_TRUE(sessionStarted(home, app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "可以開始字幕"); }, app.pid)) << log();

    const auto speech = fixturesDir() / "speech" / "hello-park.wav";
    int played = 0;
    std::optional<Program> player;
    const auto speak = [&] {
        player.reset();
        player.emplace(std::vector<std::string>{"paplay", "--device=velmora_null", speech.string()}, Environment{},
                       home / ("paplay-" + std::to_string(++played) + ".log"));
    };

    // Captions translated by the service.
    ASSERT_TRUE(bus.press("push button", "開始字幕", app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "停止字幕"); }, app.pid)) << log();
    speak();
    ASSERT_TRUE(waitUntil([&] { return translatedRows(stats) > 0; }, app.pid, 180s)) << log();

    // The service ends; the next sentence's request fails, and translation ends for the session.
    service.reset();
    const std::string told =
        "翻譯無法連線到 Ollama 服務。請確認服務正在執行，再按「停止字幕」後按「開始字幕」，翻譯就會恢復。";
    speak();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", told); }, app.pid, 180s)) << log();
    EXPECT_TRUE(bus.shows("label", "模型無法使用"));

    // It runs again, on the same port. The failure card behind 修復 names the step that works and
    // nothing else: no edit of settings that passed, and no restore of the on-device default, which
    // has no pair into Chinese.
    service = std::make_unique<Program>(std::vector<std::string>{velmoraDevExecutable().string(), "provider",
                                                                 "serve-fake", "--protocol", "ollama", "--port", port},
                                        Environment{}, home / "service-again.log");
    ASSERT_TRUE(waitUntil([&] { return servedValue(home / "service-again.log", "origin") == origin; }, service->pid))
        << readText(home / "service-again.log");
    ASSERT_TRUE(bus.press("push button", "修復", app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", "不會自動重試；請由你決定是否再次嘗試。"); }, app.pid))
        << log();
    EXPECT_TRUE(bus.shows("label", told));
    EXPECT_TRUE(bus.shows("push button", "重試（重新開始）"));
    EXPECT_FALSE(bus.shows("label", "此錯誤不會自動重試。"));
    EXPECT_FALSE(bus.shows("label", "請於下方找到此模型並「編輯」，修正設定後重新儲存。"));
    EXPECT_FALSE(bus.shows("push button", "恢復本機預設"));

    // 知道了: the failure is put aside, and the 模型 card still says translation does not run.
    ASSERT_TRUE(bus.press("push button", "知道了", app.pid, "模型設定")) << log();
    ASSERT_TRUE(waitUntil([&] { return !bus.shows("push button", "重試（重新開始）"); }, app.pid)) << log();
    EXPECT_TRUE(bus.shows("label", "模型無法使用")) << "the 模型 card reads as if translation ran";
    EXPECT_FALSE(bus.shows("label", "模型已就緒"));

    // The step named: 停止字幕, then 開始字幕; the service's Chinese comes back.
    const auto before = translatedRows(stats);
    ASSERT_TRUE(bus.press("push button", "停止字幕", app.pid)) << log();
    ASSERT_TRUE(bus.press("push button", "開始字幕", app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "停止字幕"); }, app.pid)) << log();
    EXPECT_TRUE(waitUntil([&] { return !bus.shows("label", "模型無法使用"); }, app.pid)) << log();
    speak();
    ASSERT_TRUE(waitUntil([&] { return translatedRows(stats) > before; }, app.pid, 180s)) << log();

    // Once more, the other way the texts name: the card's 重試（重新開始）, which stops and starts
    // captions in one press.
    service.reset();
    speak();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("label", told); }, app.pid, 180s)) << log();
    service = std::make_unique<Program>(std::vector<std::string>{velmoraDevExecutable().string(), "provider",
                                                                 "serve-fake", "--protocol", "ollama", "--port", port},
                                        Environment{}, home / "service-third.log");
    ASSERT_TRUE(waitUntil([&] { return servedValue(home / "service-third.log", "origin") == origin; }, service->pid))
        << readText(home / "service-third.log");
    const auto again = translatedRows(stats);
    ASSERT_TRUE(bus.press("push button", "重試（重新開始）", app.pid, "模型設定")) << log();
    ASSERT_TRUE(waitUntil([&] { return !bus.shows("label", "模型無法使用"); }, app.pid)) << log();
    ASSERT_TRUE(waitUntil([&] { return bus.shows("push button", "停止字幕"); }, app.pid)) << log();
    speak();
    EXPECT_TRUE(waitUntil([&] { return translatedRows(stats) > again; }, app.pid, 180s)) << log();
}

}  // namespace
}  // namespace velmora
