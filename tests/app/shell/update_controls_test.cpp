// The tray's presence, the panel's control and the settings' control over one coordinator: each
// follows a consent change through its own subscription.
#include "app/root/update_presence.hpp"
#include "app/shell/update_controls.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

class IdleDriver final : public updates::UpdaterDriving {
public:
    void setDelegate(std::weak_ptr<updates::UpdaterDrivingDelegate> d) override { delegate_ = std::move(d); }
    std::shared_ptr<updates::UpdaterDrivingDelegate> delegate() const override { return delegate_.lock(); }
    updates::UpdateVersion currentVersion() const override { return {120, "1.2.0"}; }
    bool isConfigured() const override { return configured; }
    void activate() override { }
    void checkForUpdates() override { }
    void setAutomaticChecks(bool) override { }
    void dismissPresentedUpdate() override { }

    bool configured = true;

private:
    std::weak_ptr<updates::UpdaterDrivingDelegate> delegate_;
};

TEST(UpdateControls, TrayPanelAndSettingsEachFollowOneCoordinator)
{
    runtime::TestMainThread main;
    TempDir dir;
    auto defaults = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    auto clock = std::make_shared<runtime::ManualClock>();
    auto coordinator =
        updates::UpdateCoordinator::start({.main = main.executor(),
                                           .clock = clock,
                                           .driver = std::make_shared<IdleDriver>(),
                                           .consentStore = std::make_shared<updates::UpdateConsentStore>(defaults),
                                           .gate = std::make_shared<updates::UpdateCheckGate>(main.executor(), clock)});

    auto presence = makeUpdatePresence(coordinator);
    auto panel = makePanelUpdateControl(coordinator);
    auto settings = makeSettingsUpdateControl(coordinator);
    int tray = 0, panelChanges = 0, settingsChanges = 0;
    presence->setOnChange([&] { ++tray; });
    panel->setOnChange([&] { ++panelChanges; });
    auto subscription = settings->observation().observe({}, [&](ui::UpdateSettingsProperty) { ++settingsChanges; });

    EXPECT_EQ(panel->consentBanner().identifier, "update.banner.consentPrompt");
    EXPECT_EQ(settings->consent(), ui::UpdateConsent::unasked);
    EXPECT_EQ(settings->unavailableReason(), std::nullopt);
    panel->setConsent(true);
    EXPECT_FALSE(panel->consentBanner().visible);
    EXPECT_EQ(settings->consent(), ui::UpdateConsent::granted);
    EXPECT_GT(panelChanges, 0);
    EXPECT_EQ(settingsChanges, 1);

    // An offer reaches the tray's dot and the panel's banner.
    const auto generation = coordinator->beginCheck(updates::UpdateCheckKind::background);
    ASSERT_TRUE(generation);
    coordinator->updateWillBePresented({130, "1.3.0"}, *generation);
    EXPECT_EQ(tray, 1);
    EXPECT_EQ(presence->unhandledUpdate()->marketingVersion, "1.3.0");
    const auto banner = panel->banner();
    EXPECT_EQ(banner.identifier, "update.banner.updateAvailable");
    EXPECT_EQ(banner.title, "有新版本 1.3.0");
    EXPECT_EQ(banner.detail, "目前為 1.2.0");
    EXPECT_EQ(banner.accessibilityLabel, "有新版本 1.3.0，目前為 1.2.0");

    settings->setAutomaticUpdateChecks(false);
    EXPECT_EQ(settingsChanges, 2);
    EXPECT_EQ(defaults->string("updateConsent"), "denied");
    EXPECT_FALSE(updateBannerContent(updates::banner::None{}).visible);
}

TEST(UpdateControls, ThePanelDrawsTheRowThePresentationComputes)
{
    using A = ui::UpdateBannerContent::Action;
    const auto offer = updateBannerContent(updates::banner::UpdateAvailable{{130, "1.3.0"}, {120, "1.2.0"}});
    EXPECT_EQ(offer,
              (ui::UpdateBannerContent{true,
                                       "update.banner.updateAvailable",
                                       "arrow.down.circle",
                                       true,
                                       "有新版本 1.3.0",
                                       "目前為 1.2.0",
                                       false,
                                       "有新版本 1.3.0，目前為 1.2.0",
                                       {{"稍後", "update.banner.remindLater", A::remindLater, false},
                                        {"查看", "update.banner.view", A::viewUpdate, true}}}));
    const auto consent = updateBannerContent(updates::banner::ConsentPrompt{});
    EXPECT_EQ(
        consent.buttons,
        (std::vector<ui::UpdateBannerContent::Button>{{"不要", "update.banner.consentDeny", A::consentDeny, false},
                                                      {"允許", "update.banner.consentAllow", A::consentAllow, true}}));
    const auto failure = updateBannerContent(
        updates::banner::Failure{updates::UpdateFailureStage::install, updates::UpdateFailureCode::installFailed});
    EXPECT_EQ(failure.buttons,
              (std::vector<ui::UpdateBannerContent::Button>{
                  {"回報問題", "update.banner.reportFailure", A::reportFailure, false}}));
    EXPECT_EQ(failure.icon, "exclamationmark.circle");
}

TEST(UpdateControls, ABuildWithoutAFeedAsksNoConsentAndTheSettingsSayWhy)
{
    runtime::TestMainThread main;
    TempDir dir;
    auto defaults = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    auto clock = std::make_shared<runtime::ManualClock>();
    auto driver = std::make_shared<IdleDriver>();
    driver->configured = false;
    auto coordinator =
        updates::UpdateCoordinator::start({.main = main.executor(),
                                           .clock = clock,
                                           .driver = driver,
                                           .consentStore = std::make_shared<updates::UpdateConsentStore>(defaults),
                                           .gate = std::make_shared<updates::UpdateCheckGate>(main.executor(), clock)});
    EXPECT_FALSE(makePanelUpdateControl(coordinator)->consentBanner().visible);
    EXPECT_EQ(makeSettingsUpdateControl(coordinator)->unavailableReason(),
              "此版本未設定更新來源，請透過系統的套件管理員更新。");
}

// The panel's consent banner is where the question was answered: an answer that could not be saved
// says so there, whichever way it went, until a later answer is saved.
TEST(UpdateControls, AConsentAnswerThatWasNotSavedIsToldInThePanel)
{
    runtime::TestMainThread main;
    TempDir dir;
    bool unwritable = false;
    auto defaults = std::make_shared<defaults::UserDefaults>(
        dir.path() / "defaults.json",
        defaults::UserDefaults::Options{.writer = [&](const std::filesystem::path& path,
                                                      std::string_view bytes) -> std::expected<void, std::error_code> {
            if (unwritable)
                return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
            return files::writeFileAtomically(path, bytes, 0600);
        }});
    auto clock = std::make_shared<runtime::ManualClock>();
    auto coordinator =
        updates::UpdateCoordinator::start({.main = main.executor(),
                                           .clock = clock,
                                           .driver = std::make_shared<IdleDriver>(),
                                           .consentStore = std::make_shared<updates::UpdateConsentStore>(defaults),
                                           .gate = std::make_shared<updates::UpdateCheckGate>(main.executor(), clock)});
    auto panel = makePanelUpdateControl(coordinator);
    ASSERT_EQ(panel->consentBanner().identifier, "update.banner.consentPrompt");

    unwritable = true;
    for (bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "allow" : "deny");
        panel->setConsent(granted);
        const auto banner = panel->consentBanner();
        EXPECT_TRUE(banner.visible);
        EXPECT_EQ(banner.identifier, "update.banner.consentNotSaved");
        EXPECT_EQ(banner.title, "無法保存更新檢查的設定");
        EXPECT_EQ(banner.detail, "本次執行期間不會自動檢查。請確認設定檔可以寫入後再試。");
        EXPECT_EQ(banner.icon, "exclamationmark.circle");
        EXPECT_TRUE(banner.buttons.empty());
    }

    unwritable = false;
    panel->setConsent(false);
    EXPECT_FALSE(panel->consentBanner().visible);
}

}  // namespace
}  // namespace velmora::app
