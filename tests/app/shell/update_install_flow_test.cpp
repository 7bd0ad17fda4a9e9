// Installing the next build through the root as the application builds it and the shell's windows,
// on the test script's private X server: a loopback HTTPS feed offers 1.2.1, the PackageKit
// stand-in on a private bus owns the executable and offers the package, and captions run through a
// fake pipeline. Capture must have stopped before the stand-in sees the installing transaction;
// the relaunch comes last, with the executable read at start.

#include "../../state/capture/capture_fixture.hpp"
#include "updates/feed/feed_fixtures.hpp"
#include "loopback_feed.hpp"
#include "test_display_application.hpp"
#include "app/shell/application_shell.hpp"
#include "app/shell/panel_host.hpp"
#include "app/shell/window_registry.hpp"
#include "platform/json/date.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/packages/packagekit_transactions.hpp"
#include "dbus/fake_packagekit.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/updates/alert_update_install_confirmer.hpp"
#include "ui/updates/update_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;
using platform::net::testing::ServerTls;
using velmora::testing::FakePackageKit;
using velmora::testing::PrivateBus;

QApplication* flowApplication = nullptr;
const char* const executable = "/usr/bin/velmora";
// PackageKit's transaction flags: only-trusted, and only-download beside it for the download.
constexpr std::uint64_t onlyTrusted = 2;

// The fake pipeline, noting how many installing transactions the stand-in had seen once the
// session had stopped.
struct RecordingPipeline final : pipeline::CaptionPipelineControl {
    state::testing::FakePipeline inner;
    FakePackageKit* service = nullptr;
    int stops = 0;
    int installsSeenAtStop = -1;

    int installs() const
    {
        int n = 0;
        for (const auto& call : service->calls())
            n += call.method == "UpdatePackages" && call.flags == onlyTrusted;
        return n;
    }
    runtime::Awaitable<void> startSession(core::AudioSource source,
                                          std::optional<pipeline::SourceActivation> activation) override
    {
        return inner.startSession(source, std::move(activation));
    }
    runtime::Awaitable<void> stopSession() override
    {
        ++stops;
        auto stopping = inner.stopSession();
        co_await std::move(stopping);
        installsSeenAtStop = installs();
    }
    runtime::Awaitable<std::vector<usage::SessionUsageSummary>> usageSummaries() override
    {
        return inner.usageSummaries();
    }
    runtime::Awaitable<std::optional<models::SessionModelSnapshot>> activeModelSnapshot() override
    {
        return inner.activeModelSnapshot();
    }
    runtime::Awaitable<void> switchAudioSource(core::AudioSource to) override { return inner.switchAudioSource(to); }
    runtime::Awaitable<void> switchSource(pipeline::SourceActivation a) override
    {
        return inner.switchSource(std::move(a));
    }
    runtime::Awaitable<void> deactivateDefaultInputListener() override
    {
        return inner.deactivateDefaultInputListener();
    }
};

void settleQt()
{
    for (int i = 0; i < 5; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

class UpdateInstallFlowTest : public ::testing::Test {
protected:
    UpdateInstallFlowTest()
    {
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });
    }

    void SetUp() override
    {
        if (flowApplication == nullptr)
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the PackageKit stand-in");
        service = std::make_unique<FakePackageKit>(bus.address());
        ASSERT_TRUE(service->ready());
        service->setFileOwner(executable, "velmora;1.2.0-1;amd64;installed");
        service->offerUpdate("velmora;1.2.1-1;amd64;velmora-stable");
        pipeline->service = service.get();
        pipeline->inner.clock = clock;
    }

    ~UpdateInstallFlowTest() override
    {
        shell.reset();
        // The shell's windows go (deferred deletes) while the root's stores still live: a window's
        // pending refresh reads them.
        settleQt();
        root.reset();
        settleQt();
        (void)main.runUntil([] { return false; }, 50ms);
    }

    void build()
    {
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::under(dir.path());
        options.keychainBackend = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        options.updateWindows = windows;
        options.installConfirmer = confirmer;
        options.relaunch = [this](const std::filesystem::path& path) {
            relaunched.push_back(path.string());
            installsAtRelaunch = pipeline->installs();
            capturingAtRelaunch = root->appState()->model().isCapturing();
        };
        options.seams.captionPipeline = [this](CompositionRoot&) { return pipeline; };
        // The build's feed settings, clock, system and package service replaced.
        options.seams.updateDriver = [this](updates::FeedUpdateDriver::Options& driver) {
            testing::useLoopbackFeed(driver, clock, server.port(), main.executor());
            driver.packages = std::make_shared<platform::packages::PackageKitTransactions>(
                platform::packages::PackageKitTransactions::Options{bus.address()});
            driver.executable = executable;
        };
        root = CompositionRoot::build(std::move(options));
        shell = std::make_unique<ApplicationShell>(ApplicationShell::Options{.root = root.get(),
                                                                             .leaveLoop = [](int) {},
                                                                             .trayAvailable = [] { return true; },
                                                                             .updateWindows = windows});
        settleQt();
    }

    // Turns both loops until `done`, or gives up after the main thread's limit.
    bool until(const std::function<bool()>& done)
    {
        return main.runUntil([&] {
            QApplication::processEvents();
            return done();
        });
    }
    void settle()
    {
        main.context().poll();
        main.context().restart();
        settleQt();
    }

    QWidget* panel() const { return shell->panelHost()->content(); }
    QAbstractButton* visibleButton(QWidget* in, const char* name) const
    {
        if (in == nullptr)
            return nullptr;
        for (auto* button : in->findChildren<QAbstractButton*>(QString::fromLatin1(name)))
            if (button->isVisibleTo(in))
                return button;
        return nullptr;
    }
    QWidget* updateWindow() const
    {
        QWidget* window = shell->windows().window("update");
        return window && window->isVisible() ? window : nullptr;
    }
    QString updateText(const char* label) const
    {
        auto* found = updateWindow() ? updateWindow()->findChild<QLabel*>(QString::fromLatin1(label)) : nullptr;
        return found ? found->text() : QString();
    }
    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (const auto& call : service->calls())
            names.push_back(call.method + ":" + std::to_string(call.flags));
        return names;
    }

    TempDir dir;
    LogCapture logs;
    PrivateBus bus{dir.path()};
    std::unique_ptr<FakePackageKit> service;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<RecordingPipeline> pipeline = std::make_shared<RecordingPipeline>();
    std::shared_ptr<ui::QtUpdateWindowPresenter> windows = std::make_shared<ui::QtUpdateWindowPresenter>();
    std::shared_ptr<ui::AlertUpdateInstallConfirmer> confirmer = std::make_shared<ui::AlertUpdateInstallConfirmer>();
    std::vector<std::string> relaunched;
    int installsAtRelaunch = -1;
    bool capturingAtRelaunch = true;
    LoopbackHttpServer server{[](const RecordedRequest&) {
                                  using namespace updates::testing;
                                  return reply(200, signedFeed(feedPayload({feedItem(121, "1.2.1")})));
                              },
                              ServerTls::authoritySigned};
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<ApplicationShell> shell;
};

TEST_F(UpdateInstallFlowTest, ViewInstallConfirmDownloadThenInstallStopsCaptionsFirstAndRelaunches)
{
    build();
    auto capture = root->appState()->capturePointer();
    main.run(capture
                 ->enqueueControlOperation(
                     [capture] { return capture->startCaptureWithoutSourceChain(core::AudioSource::systemAudio); })
                 .value());
    ASSERT_TRUE(root->appState()->model().isCapturing()) << logs.text();
    EXPECT_EQ(pipeline->inner.calls, (std::vector<std::string>{"start:systemAudio"}));

    // Checks allowed; the first scheduled one, a minute later, brings 1.2.1 to the panel's banner.
    auto* allow = visibleButton(panel(), "update.banner.consentAllow");
    ASSERT_NE(allow, nullptr);
    allow->click();
    settle();
    clock->advance(60s);
    ASSERT_TRUE(until([&] { return server.requests().size() == 1 && !root->updateCoordinator()->isCheckInProgress(); }))
        << logs.text();
    settle();
    EXPECT_EQ(updateWindow(), nullptr);  // a background offer opens no window

    // "查看": the offer window.
    auto* view = visibleButton(panel(), "update.banner.view");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(), QStringLiteral("查看"));
    view->click();
    ASSERT_TRUE(until([&] { return visibleButton(updateWindow(), "update.window.install") != nullptr; }))
        << logs.text();
    EXPECT_EQ(updateText("update.title"), QStringLiteral("有新版本 1.2.1"));
    EXPECT_EQ(updateText("update.detail"), QStringLiteral("目前為 1.2.0"));
    auto* install = visibleButton(updateWindow(), "update.window.install");
    EXPECT_EQ(install->text(), QStringLiteral("安裝"));
    EXPECT_TRUE(service->calls().empty());

    // "安裝" while captions run: the executable's owner is checked, then the user is asked, on the
    // update window. A person's click there has made it the active window; the window manager may
    // take a moment to activate a window that was just shown.
    ASSERT_TRUE(until([&] { return QApplication::activeWindow() == updateWindow(); }));
    install->click();
    ASSERT_TRUE(until([&] { return confirmer->presented() && confirmer->presented()->isVisible(); }));
    EXPECT_EQ(methods(), (std::vector<std::string>{"SearchFiles:4"}));
    QMessageBox* box = confirmer->presented();
    EXPECT_EQ(box->text(), QStringLiteral("安裝 1.2.1 會停止目前的字幕擷取"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("取消不會影響正在進行的擷取。"));
    EXPECT_EQ(box->parentWidget(), updateWindow());
    auto* proceed = box->findChild<QAbstractButton*>(QStringLiteral("update.confirm.continue"));
    ASSERT_NE(proceed, nullptr);
    EXPECT_EQ(proceed->text(), QStringLiteral("繼續安裝"));
    proceed->click();

    // "繼續安裝": the download, only trusted, only download; captions keep running until the install.
    ASSERT_TRUE(until([&] { return visibleButton(updateWindow(), "update.window.installAndRelaunch") != nullptr; }))
        << logs.text();
    EXPECT_EQ(updateText("update.title"), QStringLiteral("更新已下載，安裝後 Velmora 會重新啟動。"));
    EXPECT_EQ(methods(),
              (std::vector<std::string>{"SearchFiles:4", "RefreshCache:0", "GetUpdates:2", "UpdatePackages:10"}));
    EXPECT_EQ(service->calls().back().argument, "velmora;1.2.1-1;amd64;velmora-stable");
    EXPECT_TRUE(root->appState()->model().isCapturing());
    EXPECT_EQ(pipeline->stops, 0);

    // "安裝並重新啟動": captions stop, then the install, then the relaunch of the executable read at start.
    auto* installAndRelaunch = visibleButton(updateWindow(), "update.window.installAndRelaunch");
    EXPECT_EQ(installAndRelaunch->text(), QStringLiteral("安裝並重新啟動"));
    // The stop is held on the clock for a while: nothing may be installed until it has finished.
    pipeline->inner.stopSeconds = 1;
    installAndRelaunch->click();
    ASSERT_TRUE(until([&] { return pipeline->stops == 1; })) << logs.text();
    (void)main.runUntil(
        [] {
            QApplication::processEvents();
            return false;
        },
        500ms);
    EXPECT_EQ(pipeline->installs(), 0);
    EXPECT_TRUE(relaunched.empty());
    clock->advance(1s);
    ASSERT_TRUE(until([&] { return !relaunched.empty(); })) << logs.text();
    EXPECT_EQ(pipeline->stops, 1);
    EXPECT_EQ(pipeline->installsSeenAtStop, 0);
    EXPECT_EQ(installsAtRelaunch, 1);
    EXPECT_FALSE(capturingAtRelaunch);
    EXPECT_EQ(relaunched, std::vector<std::string>{executable});
    EXPECT_EQ(methods(),
              (std::vector<std::string>{"SearchFiles:4", "RefreshCache:0", "GetUpdates:2", "UpdatePackages:10",
                                        "UpdatePackages:2"}));
    EXPECT_FALSE(root->updateCoordinator()->currentFailure());
    settle();
    EXPECT_EQ(updateWindow(), nullptr);
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    static char name[] = "app_update_install_flow_tests";
    velmora::app::flowApplication = velmora::app::testing::applicationOnTestDisplay(name);
    return RUN_ALL_TESTS();
}
