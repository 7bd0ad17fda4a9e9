// The update flow through the root as the application builds it and the shell's windows, on the
// test script's private X server: the feed is a loopback HTTPS server offering the next build and
// the update schedule runs on a manual clock. The panel's consent buttons, the settings switch
// and the tray's icon and tooltip all follow one consent.

#include "updates/feed/feed_fixtures.hpp"
#include "loopback_feed.hpp"
#include "test_display_application.hpp"
#include "app/shell/application_shell.hpp"
#include "app/shell/panel_host.hpp"
#include "app/shell/tray_icon_art.hpp"
#include "app/shell/window_registry.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/json/date.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QSystemTrayIcon>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;
using platform::net::testing::ServerTls;

QApplication* flowApplication = nullptr;

#define VELMORA_REQUIRE_DISPLAY()                                                                                      \
    if (flowApplication == nullptr) {                                                                                  \
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");                       \
    }

void settleQt(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

QImage iconImage(const QIcon& icon) { return icon.pixmap(22, 22).toImage(); }

class UpdateFlowTest : public ::testing::Test {
protected:
    UpdateFlowTest()
    {
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });
    }

    ~UpdateFlowTest() override
    {
        if (root && root->appState()->language()) {
            try {
                main.run(root->appState()->language()->refreshLanguageCatalog());
            } catch (...) {
            }
        }
        shell.reset();
        // The shell's windows go (deferred deletes) while the root's stores still live: a window's
        // pending refresh reads them.
        settleQt();
        root.reset();
        settleQt();
        (void)main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    void build(bool withFeed = true)
    {
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::under(dir.path());
        options.keychainBackend = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        // The build's feed settings, clock and system replaced; everything else as the root builds it.
        options.seams.updateDriver = [this, withFeed](updates::FeedUpdateDriver::Options& driver) {
            testing::useLoopbackFeed(driver, clock, server.port(), main.executor());
            if (!withFeed) {
                driver.feedURL.clear();
                driver.keys.clear();
            }
        };
        root = CompositionRoot::build(std::move(options));
        shell = std::make_unique<ApplicationShell>(ApplicationShell::Options{
            .root = root.get(), .leaveLoop = [](int) {}, .trayAvailable = [] { return true; }});
        settleQt();
    }

    void settle()
    {
        main.context().poll();
        main.context().restart();
        settleQt();
    }

    QWidget* panel() const { return shell->panelHost()->content(); }
    template <class W = QWidget>
    W* inPanel(const char* name) const
    {
        return panel()->findChild<W*>(QString::fromLatin1(name));
    }
    bool shows(const char* name) const
    {
        const auto* widget = inPanel(name);
        return widget != nullptr && widget->isVisibleTo(panel());
    }
    QAbstractButton* settingsSwitch()
    {
        QWidget* window = shell->windows().open("settings");
        return window ? window->findChild<QAbstractButton*>(QStringLiteral("settings.automaticUpdateChecks")) : nullptr;
    }
    std::optional<std::string> storedConsent() const { return root->defaults()->string("updateConsent"); }

    TempDir dir;
    LogCapture logs;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    LoopbackHttpServer server{[](const RecordedRequest&) {
                                  using namespace updates::testing;
                                  return reply(200, signedFeed(feedPayload({feedItem(121, "1.2.1")})));
                              },
                              ServerTls::authoritySigned};
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<ApplicationShell> shell;
};

TEST_F(UpdateFlowTest, AllowingBringsTheNextBuildToTheBannerAndTheTrayDotAMinuteLater)
{
    VELMORA_REQUIRE_DISPLAY();
    build();
    ASSERT_NE(shell->tray(), nullptr);
    const QImage plainIcon = iconImage(captionsBubbleIcon(false));
    const QImage dottedIcon = iconImage(captionsBubbleIcon(true));
    ASSERT_NE(plainIcon, dottedIcon);
    EXPECT_EQ(iconImage(shell->tray()->icon()), plainIcon);
    ASSERT_TRUE(shows("update.banner.consentPrompt"));
    auto* toggle = settingsSwitch();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());

    auto* allow = inPanel<QAbstractButton>("update.banner.consentAllow");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->text(), QStringLiteral("允許"));
    allow->click();
    settle();
    EXPECT_FALSE(shows("update.banner.consentPrompt"));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(storedConsent(), "granted");
    EXPECT_EQ(server.connections(), 0);

    // The first scheduled check comes 60 s later on the boot clock, not before.
    clock->advance(59s);
    settle();
    EXPECT_EQ(server.connections(), 0);
    clock->advance(1s);
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return server.requests().size() == 1 && !root->updateCoordinator()->isCheckInProgress();
    })) << logs.text();
    settle();

    // A background offer opens no window: the panel's banner and the tray's dot show it.
    ASSERT_TRUE(shows("update.banner.updateAvailable"));
    EXPECT_EQ(inPanel("update.banner.updateAvailable")->accessibleName(),
              QStringLiteral("有新版本 1.2.1，目前為 1.2.0"));
    const auto buttons = panel()->findChildren<QAbstractButton*>(QStringLiteral("update.banner.view"));
    EXPECT_EQ(std::ranges::count_if(buttons, [&](QAbstractButton* b) { return b->isVisibleTo(panel()); }), 1);
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora，有可用更新 1.2.1"));
    EXPECT_EQ(iconImage(shell->tray()->icon()), dottedIcon);
    EXPECT_EQ(server.requests().front().header("User-Agent"), "Velmora/1.2.0");
}

TEST_F(UpdateFlowTest, ABuildWithoutAFeedAsksNothingAndAManualCheckSaysItIsNotConfigured)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    EXPECT_FALSE(shows("update.banner.consentPrompt"));
    auto* toggle = settingsSwitch();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    QWidget* settings = shell->windows().open("settings");
    auto* note = settings->findChild<QWidget*>(QStringLiteral("settings.automaticUpdateChecksNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("此版本未設定更新來源，請透過系統的套件管理員更新。"));

    // "更多 → 檢查更新…" answers at once, without blaming the network or offering a report.
    auto* check = panel()->findChild<QAction*>(QStringLiteral("control.check-for-updates"));
    ASSERT_NE(check, nullptr);
    check->trigger();
    settle();
    ASSERT_TRUE(shows("update.banner.failure"));
    EXPECT_EQ(inPanel("update.banner.failure")->accessibleName(),
              QStringLiteral("無法檢查更新：此版本未設定更新來源，請透過系統的套件管理員更新。"));
    QStringList visible;
    for (auto* button : inPanel("update.banner.failure")->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(panel()))
            visible << button->objectName() + "=" + button->text();
    // No later check can replace the answer here: "稍後" puts it aside.
    EXPECT_EQ(visible, QStringList{"update.banner.remindLater=稍後"});
    clock->advance(25h);
    settle();
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora"));
    ASSERT_TRUE(shows("update.banner.failure"));
    inPanel("update.banner.failure")->findChild<QAbstractButton*>(QStringLiteral("update.banner.remindLater"))->click();
    settle();
    EXPECT_FALSE(shows("update.banner.failure"));

    // The guide promises no update question that this build never asks.
    QWidget* help = shell->windows().open("help");
    ASSERT_NE(help, nullptr);
    for (auto* topic : help->findChildren<QWidget*>(QStringLiteral("help.topic")))
        EXPECT_FALSE(topic->accessibleName().startsWith(QStringLiteral("第一次會問要不要檢查更新")));
}

TEST_F(UpdateFlowTest, WithTheConsentUnaskedADaySendsNothing)
{
    VELMORA_REQUIRE_DISPLAY();
    build();
    for (int hour = 0; hour < 25; ++hour) {
        clock->advance(1h);
        settle();
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(shows("update.banner.consentPrompt"));
    EXPECT_FALSE(storedConsent());
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora"));

    // A build with a feed asks, and its guide says so.
    QWidget* help = shell->windows().open("help");
    ASSERT_NE(help, nullptr);
    int asks = 0;
    for (auto* topic : help->findChildren<QWidget*>(QStringLiteral("help.topic")))
        asks += topic->accessibleName().startsWith(QStringLiteral("第一次會問要不要檢查更新"));
    EXPECT_EQ(asks, 1);
}

TEST_F(UpdateFlowTest, ThePanelAndTheSettingsSwitchFollowEachOthersConsent)
{
    VELMORA_REQUIRE_DISPLAY();
    build();
    auto* toggle = settingsSwitch();
    ASSERT_NE(toggle, nullptr);

    // "不要" in the panel: the prompt goes, the switch stays off, no schedule starts.
    auto* deny = inPanel<QAbstractButton>("update.banner.consentDeny");
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->text(), QStringLiteral("不要"));
    deny->click();
    settle();
    EXPECT_FALSE(shows("update.banner.consentPrompt"));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(storedConsent(), "denied");

    // The switch turned on grants it; the panel keeps no prompt and the schedule starts.
    toggle->click();
    settle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(storedConsent(), "granted");
    EXPECT_FALSE(shows("update.banner.consentPrompt"));
    clock->advance(60s);
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return server.requests().size() == 1 && !root->updateCoordinator()->isCheckInProgress();
    })) << logs.text();
    settle();
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora，有可用更新 1.2.1"));

    // Off again: denied, and the next day's check is never sent.
    toggle->click();
    settle();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(storedConsent(), "denied");
    clock->advance(25h);
    (void)main.runUntil([] { return false; }, 300ms);
    settle();
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    static char name[] = "app_update_flow_tests";
    velmora::app::flowApplication = velmora::app::testing::applicationOnTestDisplay(name);
    return RUN_ALL_TESTS();
}
