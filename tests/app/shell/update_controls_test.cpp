// The tray's presence, the panel's control and the settings' control over one coordinator: each
// follows a consent change through its own subscription.
#include "app/root/update_presence.hpp"
#include "app/shell/update_controls.hpp"
#include "platform/defaults/user_defaults.hpp"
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
    void activate() override { }
    void checkForUpdates() override { }
    void setAutomaticChecks(bool) override { }
    void dismissPresentedUpdate() override { }
    void proceedWithDeferredInstall() override { }
    void abandonDeferredInstall() override { }
    void proceedWithPendingReplacement() override { }
    void cancelPendingReplacement() override { }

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

    EXPECT_TRUE(panel->needsConsent());
    EXPECT_EQ(settings->consent(), ui::UpdateConsent::unasked);
    panel->setConsent(true);
    EXPECT_FALSE(panel->needsConsent());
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
    EXPECT_EQ(banner.kind, ui::UpdateBannerContent::Kind::updateAvailable);
    EXPECT_EQ(banner.title, "有新版本 1.3.0");
    EXPECT_EQ(banner.detail, "目前為 1.2.0");
    EXPECT_EQ(banner.accessibilityLabel, "有新版本 1.3.0，目前為 1.2.0");

    settings->setAutomaticUpdateChecks(false);
    EXPECT_EQ(settingsChanges, 2);
    EXPECT_EQ(defaults->string("updateConsent"), "denied");
    EXPECT_EQ(updateBannerContent(updates::banner::None{}).kind, ui::UpdateBannerContent::Kind::none);
}

}  // namespace
}  // namespace velmora::app
