// Installing an offered update through the PackageKit stand-in, with the real coordinator deciding
// when to confirm and when capture must stop: the offer window, the download with its stall watch,
// the ready step, the install and the relaunch, and how each failure of the package service reads.
#include "updates/feed/feed_fixtures.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/packages/packagekit_transactions.hpp"
#include "runtime/event.hpp"
#include "dbus/fake_packagekit.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/coordinator/update_coordinator.hpp"
#include "updates/driver/feed_update_driver.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using velmora::testing::FakePackageKit;
using velmora::testing::PrivateBus;
using Step = FeedUpdateDriver::InstallStep;

const char* const executable = "/usr/bin/velmora";

std::string item(const std::string& package, const std::string& debianVersion = "1.3.0-1")
{
    return "{\"build\":130,\"version\":\"1.3.0\",\"debianPackage\":\"" + package + "\",\"debianVersion\":\"" +
        debianVersion + "\",\"minimumDebian\":\"11\",\"architectures\":[\"amd64\"]," +
        "\"notesURL\":\"https://velmora.example/notes/1.3.0\"}";
}

class StaticFetcher final : public UpdateFeedFetching {
public:
    runtime::Awaitable<std::string> fetch() override { co_return body; }
    std::string body;
};

class RecordingWindows final : public UpdateWindowPresenting {
public:
    void setActions(std::weak_ptr<UpdateWindowActions> a) override { actions = std::move(a); }
    void show(const UpdateWindowState& state) override
    {
        shown.push_back(state);
        open = true;
    }
    void close() override { open = false; }
    void press(UpdateWindowAction action)
    {
        if (auto a = actions.lock())
            a->perform(action);
    }
    std::weak_ptr<UpdateWindowActions> actions;
    std::vector<UpdateWindowState> shown;
    bool open = false;
};

class Capture final : public UpdateCaptureControlling {
public:
    bool isCaptureActive() const override { return active; }
    runtime::Awaitable<bool> stopCaptureBeforeUpdate() override
    {
        ++stops;
        installsBeforeStop = installingCalls();
        if (!stopAnswers) {
            auto never = hang.wait();
            co_await std::move(never);
        }
        active = false;
        co_return true;
    }
    int installingCalls() const
    {
        int n = 0;
        for (const auto& call : service->calls())
            n += call.method == "UpdatePackages" && call.flags == 2u;
        return n;
    }
    FakePackageKit* service = nullptr;
    bool active = true;
    bool stopAnswers = true;
    int stops = 0;
    int installsBeforeStop = -1;
    runtime::Event<> hang;
};

class Confirmer final : public UpdateInstallConfirming {
public:
    bool canPresentConfirmation() const override { return true; }
    runtime::Awaitable<bool> confirmStoppingCapture(std::string version) override
    {
        asked.push_back(version);
        co_return answer;
    }
    void dismissConfirmation() override { }
    std::vector<std::string> asked;
    bool answer = true;
};

class PackageInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the PackageKit stand-in");
        service = std::make_unique<FakePackageKit>(bus.address());
        ASSERT_TRUE(service->ready());
        capture->service = service.get();
    }

    // A driver offering 1.3.0 from `package`, which owns the executable and is offered at
    // `repositoryVersion`.
    void start(const std::string& package, const std::string& repositoryVersion = "1.3.0-1")
    {
        service->setFileOwner(executable, package + ";1.2.0-1;amd64;installed");
        service->offerUpdate("other;9.0;amd64;debian");
        service->offerUpdate(package + ";" + repositoryVersion + ";amd64;velmora-stable");
        fetcher->body = signedFeed(feedPayload({item(package)}));
        FeedUpdateDriver::Options o;
        o.main = main.executor();
        o.clock = clock;
        o.defaults = defaults;
        o.feedURL = "https://updates.velmora.example/feed.json";
        o.keys = std::string(feedPublicKeyHex);
        o.currentVersion = {120, "1.2.0"};
        o.makeFetcher = [this](const UpdateFeedURL&) { return fetcher; };
        o.systemFacts = [] { return UpdateSystemFacts{"12", "amd64"}; };
        o.windows = windows;
        platform::packages::PackageKitTransactions::Options service{bus.address()};
        service.outcomeDeadline = 4s;
        o.packages = std::make_shared<platform::packages::PackageKitTransactions>(service);
        o.executable = executable;
        o.relaunch = [this](const std::filesystem::path& path) { relaunched.push_back(path.string()); };
        driver = std::make_shared<FeedUpdateDriver>(std::move(o));
        coordinator =
            UpdateCoordinator::start({main.executor(), clock, driver, std::make_shared<UpdateConsentStore>(defaults),
                                      std::make_shared<UpdateCheckGate>(main.executor(), clock), confirmer, capture});
        coordinator->checkForUpdatesNow();
        ASSERT_TRUE(main.runUntil([&] { return windows->open; }));
    }

    bool reach(Step step)
    {
        const bool reached = main.runUntil([&] { return driver->installStep() == step; });
        if (!reached)
            ADD_FAILURE() << "step " << static_cast<int>(driver->installStep()) << " asked " << confirmer->asked.size()
                          << " calls " << methods().size();
        return reached;
    }
    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (const auto& call : service->calls())
            names.push_back(call.method + ":" + std::to_string(call.flags));
        return names;
    }
    std::optional<UpdateFailureCode> failureCode() const
    {
        const auto& failure = coordinator->currentFailure();
        return failure ? std::optional(failure->code) : std::nullopt;
    }

    TempDir dir;
    PrivateBus bus{dir.path()};
    std::unique_ptr<FakePackageKit> service;
    runtime::TestMainThread main;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<StaticFetcher> fetcher = std::make_shared<StaticFetcher>();
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<Confirmer> confirmer = std::make_shared<Confirmer>();
    std::shared_ptr<FeedUpdateDriver> driver;
    std::shared_ptr<UpdateCoordinator> coordinator;
    std::vector<std::string> relaunched;
};

TEST_F(PackageInstallTest, OfferConfirmDownloadReadyStopCaptureInstallRelaunch)
{
    start("velmora");
    const UpdateWindowState offer{
        UpdateWindowStage::offer, {130, "1.3.0"}, {120, "1.2.0"}, "https://velmora.example/notes/1.3.0", std::nullopt};
    EXPECT_EQ(windows->shown.back(), offer);

    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(reach(Step::ready));
    EXPECT_EQ(confirmer->asked, (std::vector<std::string>{"1.3.0"}));
    EXPECT_EQ(capture->stops, 0);  // a confirmed download leaves capture running
    std::vector<std::optional<double>> progress;
    for (const auto& state : windows->shown)
        if (state.stage == UpdateWindowStage::downloading)
            progress.push_back(state.fraction);
    EXPECT_EQ(progress, (std::vector<std::optional<double>>{std::nullopt, 0.42, 1.0}));
    EXPECT_EQ(windows->shown.back().stage, UpdateWindowStage::ready);
    EXPECT_TRUE(coordinator->isUserDrivenInstallInProgress());

    windows->press(UpdateWindowAction::installAndRelaunch);
    ASSERT_TRUE(main.runUntil([&] { return !relaunched.empty(); }));
    EXPECT_EQ(relaunched, (std::vector<std::string>{executable}));
    EXPECT_EQ(capture->stops, 1);
    EXPECT_EQ(capture->installsBeforeStop, 0);  // capture stopped before the installing transaction
    EXPECT_FALSE(windows->open);
    // Only trusted packages, always: download only, then the install.
    EXPECT_EQ(methods(),
              (std::vector<std::string>{"SearchFiles:4", "RefreshCache:0", "GetUpdates:2", "UpdatePackages:10",
                                        "UpdatePackages:2"}));
    EXPECT_EQ(service->calls()[3].argument, "velmora;1.3.0-1;amd64;velmora-stable");
    EXPECT_FALSE(coordinator->currentFailure());
}

TEST_F(PackageInstallTest, EachFailureOfThePackageServiceReadsAsTheBannerShowsIt)
{
    capture->active = false;  // nothing to confirm or stop
    struct Case {
        std::string package;
        std::string repositoryVersion;
        std::optional<UpdateFailureCode> code;  // none: cancelled, the offer returns
        std::optional<UpdateFailureStage> stage;
    };
    using C = UpdateFailureCode;
    using S = UpdateFailureStage;
    const Case cases[] = {
        {"velmora-error-2", "1.3.0-1", C::downloadFailed, S::download},  // no-network
        {"velmora-error-10", "1.3.0-1", C::downloadFailed, S::download},  // package-download-failed
        {"velmora-error-64", "1.3.0-1", C::downloadFailed, S::download},  // cannot-fetch-sources
        {"velmora-error-31", "1.3.0-1", C::signatureMismatch, S::verify},  // missing-gpg-signature
        {"velmora-error-51", "1.3.0-1", C::signatureMismatch, S::verify},  // cannot-update-repo-unsigned
        {"velmora-error-40", "1.3.0-1", C::contentTampered, S::verify},  // package-corrupt
        {"velmora-error-38", "1.3.0-1", C::contentTampered, S::verify},  // invalid-package-file
        {"velmora-error-26", "1.3.0-1", C::installFailed, S::install},  // cannot-get-lock
        {"velmora-error-46", "1.3.0-1", C::installFailed, S::install},  // no-space-on-device
        {"velmora-error-13", "1.3.0-1", C::installFailed, S::install},  // anything else
        {"velmora-error-48", "1.3.0-1", std::nullopt, std::nullopt},  // not-authorized
        {"velmora-error-17", "1.3.0-1", std::nullopt, std::nullopt},  // transaction-cancelled
        // The repository is behind the feed: dpkg's order, where "~" sorts before the release.
        {"velmora", "1.3.0~rc1-1", C::downloadFailed, S::download},
        {"velmora", "1.2.9-1", C::downloadFailed, S::download},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package + " " + c.repositoryVersion);
        service.reset();  // one owner of the name at a time
        service = std::make_unique<FakePackageKit>(bus.address());
        ASSERT_TRUE(service->ready());
        capture->service = service.get();
        windows->shown.clear();
        start(c.package, c.repositoryVersion);
        windows->press(UpdateWindowAction::install);
        ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
        ASSERT_TRUE(main.runUntil([&] { return !coordinator->isCheckInProgress(); }));
        EXPECT_EQ(failureCode(), c.code);
        if (c.stage) {
            EXPECT_EQ(coordinator->currentFailure()->stage, *c.stage);
            EXPECT_EQ(coordinator->currentFailure()->targetVersion, (UpdateVersion{130, "1.3.0"}));
        }
        EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));
        EXPECT_TRUE(relaunched.empty());
    }
}

TEST_F(PackageInstallTest, ACopyThePackageDoesNotOwnOrNoPackageServiceCannotBeUpdated)
{
    capture->active = false;
    start("velmora");
    // A new check, with the executable owned by another package.
    windows->press(UpdateWindowAction::later);
    service.reset();
    service = std::make_unique<FakePackageKit>(bus.address());
    ASSERT_TRUE(service->ready());
    capture->service = service.get();
    fetcher->body = signedFeed(feedPayload({item("velmora")}));
    service->offerUpdate("velmora;1.3.0-1;amd64;velmora-stable");
    // Owned by another package.
    service->setFileOwner(executable, "velmora-nightly;1.2.0-1;amd64;installed");
    coordinator->checkForUpdatesNow();
    ASSERT_TRUE(main.runUntil([&] { return windows->open; }));
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(failureCode(), UpdateFailureCode::installLocationNotWritable);
    EXPECT_EQ(coordinator->currentFailure()->stage, UpdateFailureStage::install);
    EXPECT_EQ(methods(), (std::vector<std::string>{"SearchFiles:4"}));

    // No package service at all.
    service.reset();
    coordinator->checkForUpdatesNow();
    ASSERT_TRUE(main.runUntil([&] { return windows->open; }));
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(failureCode(), UpdateFailureCode::installLocationNotWritable);
}

TEST_F(PackageInstallTest, ADownloadWithoutProgressFor60SecondsIsCancelledAsStalled)
{
    capture->active = false;
    start("stalling-pkg");
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return !windows->shown.empty() && windows->shown.back().fraction == 0.1; }));
    clock->advance(59s);
    main.context().poll();
    main.context().restart();
    EXPECT_EQ(driver->installStep(), Step::downloading);
    clock->advance(1s);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(failureCode(), UpdateFailureCode::downloadStalled);
    EXPECT_EQ(coordinator->currentFailure()->stage, UpdateFailureStage::download);
    ASSERT_TRUE(main.runUntil([&] {
        const auto calls = methods();
        return std::ranges::find(calls, "Cancel:0") != calls.end();
    }));
}

TEST_F(PackageInstallTest, CancellingTheDownloadReturnsTheOfferWithoutAFailure)
{
    capture->active = false;
    start("stalling-pkg");
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return !windows->shown.empty() && windows->shown.back().fraction == 0.1; }));
    windows->press(UpdateWindowAction::cancel);
    EXPECT_FALSE(windows->open);
    ASSERT_TRUE(main.runUntil([&] {
        const auto calls = methods();
        return std::ranges::find(calls, "Cancel:0") != calls.end();
    }));
    EXPECT_FALSE(coordinator->currentFailure());
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));
    EXPECT_FALSE(coordinator->isCheckInProgress());
}

TEST_F(PackageInstallTest, AnInstallWaitingOnAnotherToolsLockEndsAfter60SecondsOrOnCancel)
{
    capture->active = false;
    auto cancels = [&] {
        const auto calls = methods();
        return std::ranges::count(calls, std::string("Cancel:0"));
    };
    auto waitForInstall = [&] {
        start("lock-held-pkg");
        windows->press(UpdateWindowAction::install);
        ASSERT_TRUE(reach(Step::ready));
        windows->press(UpdateWindowAction::installAndRelaunch);
        ASSERT_TRUE(main.runUntil([&] { return capture->installingCalls() == 1; }));
        EXPECT_EQ(driver->installStep(), Step::installing);
        EXPECT_EQ(windows->shown.back().stage, UpdateWindowStage::installing);
        EXPECT_EQ(windows->shown.back().fraction, std::nullopt);
    };

    // No progress for 60 s: the transaction is cancelled and the install fails as stalled.
    waitForInstall();
    clock->advance(59s);
    main.context().poll();
    main.context().restart();
    EXPECT_EQ(driver->installStep(), Step::installing);
    EXPECT_TRUE(windows->open);
    clock->advance(1s);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(failureCode(), UpdateFailureCode::downloadStalled);
    ASSERT_TRUE(main.runUntil([&] { return cancels() == 1; }));
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));

    // The person calls the waiting install off: once the service has ended it, no failure, the
    // offer returns.
    service.reset();
    service = std::make_unique<FakePackageKit>(bus.address());
    ASSERT_TRUE(service->ready());
    capture->service = service.get();
    waitForInstall();
    windows->press(UpdateWindowAction::cancel);
    ASSERT_TRUE(main.runUntil([&] { return cancels() == 1; }));
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_FALSE(coordinator->isCheckInProgress());
    EXPECT_EQ(coordinator->presentation().pendingFailure(), std::nullopt);
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));
    EXPECT_TRUE(relaunched.empty());
}

// The service's install that waits without a word (lock-held-pkg), scripted from here.
class ScriptedInstallTest : public PackageInstallTest {
protected:
    void SetUp() override
    {
        PackageInstallTest::SetUp();
        if (IsSkipped())
            return;
        capture->active = false;
        start("lock-held-pkg");
        windows->press(UpdateWindowAction::install);
        ASSERT_TRUE(reach(Step::ready));
        windows->press(UpdateWindowAction::installAndRelaunch);
        ASSERT_TRUE(main.runUntil([&] { return capture->installingCalls() == 1; }));
    }
    // Sends one scripted report and waits until the window has heard it.
    template <class F>
    void report(F send)
    {
        const auto heard = windows->shown.size();
        send();
        ASSERT_TRUE(main.runUntil([&] { return service->scriptDone() && windows->shown.size() > heard; }));
        settle();  // the rest of what was sent
    }
    void advance(std::chrono::seconds by)
    {
        clock->advance(by);
        main.context().poll();
        main.context().restart();
    }
    // Lets the service and the client run a while with nothing expected to happen.
    void settle()
    {
        main.runUntil([] { return false; }, 300ms);
    }
    long cancels() const { return std::ranges::count(methods(), std::string("Cancel:0")); }
    std::vector<std::string> buttons() const
    {
        std::vector<std::string> ids;
        for (const auto& b : updateWindowContent(windows->shown.back()).buttons)
            ids.push_back(b.identifier);
        return ids;
    }
};

TEST_F(ScriptedInstallTest, AnInstallReportingOnlyItsStatusWithoutCancelEndsInstalledAndRelaunched)
{
    // Replacing files: no percentage, no cancelling, only the status moves.
    report([&] {
        service->setInstallPercentage(101);
        service->setInstallAllowCancel(false);
        service->setInstallStatus(9);  // install
    });
    EXPECT_EQ(windows->shown.back().stage, UpdateWindowStage::installing);
    EXPECT_EQ(windows->shown.back().fraction, std::nullopt);
    EXPECT_TRUE(buttons().empty());
    windows->press(UpdateWindowAction::cancel);  // not offered, and not sent

    // 80 s of status changes and a package's own progress: progress, not a stall.
    advance(20s);
    report([&] { service->setInstallStatus(16); });  // commit
    advance(20s);
    report([&] { service->reportInstallItemProgress(9, 40); });
    advance(20s);
    report([&] { service->setInstallStatus(35); });  // copy-files
    advance(20s);
    EXPECT_EQ(cancels(), 0);
    EXPECT_EQ(driver->installStep(), Step::installing);

    // Then silence past the limit: the cancel is refused, and nothing is reported before the end.
    advance(60s);
    ASSERT_TRUE(main.runUntil([&] { return cancels() == 1; }));
    settle();
    EXPECT_EQ(driver->installStep(), Step::installing);
    EXPECT_TRUE(windows->open);
    EXPECT_FALSE(coordinator->currentFailure());

    service->finishInstall(1);
    ASSERT_TRUE(main.runUntil([&] { return !relaunched.empty(); }));
    EXPECT_EQ(relaunched, (std::vector<std::string>{executable}));
    EXPECT_FALSE(coordinator->currentFailure());
    EXPECT_FALSE(windows->open);
}

TEST_F(ScriptedInstallTest, NinetySecondsWaitingForAuthorisationIsNoStall)
{
    report([&] {
        service->setInstallPercentage(101);
        service->setInstallStatus(31);  // waiting-for-auth
    });
    advance(90s);
    settle();
    EXPECT_EQ(cancels(), 0);
    EXPECT_EQ(driver->installStep(), Step::installing);
    EXPECT_FALSE(coordinator->currentFailure());

    // The password is typed; the install runs to its end.
    report([&] { service->setInstallStatus(9); });
    advance(30s);
    service->finishInstall(1);
    ASSERT_TRUE(main.runUntil([&] { return !relaunched.empty(); }));
    EXPECT_EQ(cancels(), 0);
    EXPECT_FALSE(coordinator->currentFailure());
}

TEST_F(ScriptedInstallTest, ACancelNeverAnsweredEndsSayingTheOutcomeIsUnknown)
{
    report([&] { service->setInstallAllowCancel(false); });
    advance(60s);
    ASSERT_TRUE(main.runUntil([&] { return cancels() == 1; }));
    // Refused, and no end within the outcome deadline (4 s here).
    ASSERT_TRUE(main.runUntil(
        [&] { return !windows->shown.empty() && windows->shown.back().stage == UpdateWindowStage::outcomeUnknown; }));
    const auto content = updateWindowContent(windows->shown.back());
    EXPECT_EQ(content.title, "無法確認更新是否已安裝");
    EXPECT_EQ(content.detail,
              "套件服務沒有回報安裝結果，安裝可能仍在進行。請稍後重新開啟 Velmora，在「關於」查看版本，"
              "或用系統的套件管理員確認。");
    EXPECT_TRUE(windows->open);
    EXPECT_FALSE(coordinator->isCheckInProgress());
    EXPECT_FALSE(coordinator->currentFailure());  // neither failed nor installed
    EXPECT_TRUE(relaunched.empty());
    windows->press(UpdateWindowAction::close);
    EXPECT_FALSE(windows->open);
}

TEST_F(ScriptedInstallTest, WhileAllowedTheCancelIsOfferedAndTheServiceSaysHowItEnded)
{
    // Offered while the service allows it; pressed, it is sent once and no longer offered.
    report([&] { service->setInstallStatus(30); });  // waiting-for-lock
    EXPECT_EQ(buttons(), (std::vector<std::string>{"update.window.cancel"}));
    report([&] { service->setInstallAllowCancel(false); });
    EXPECT_TRUE(buttons().empty());
    report([&] { service->setInstallAllowCancel(true); });
    windows->press(UpdateWindowAction::cancel);
    EXPECT_TRUE(buttons().empty());
    EXPECT_TRUE(windows->open);
    ASSERT_TRUE(main.runUntil([&] { return cancels() == 1; }));
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_FALSE(coordinator->currentFailure());
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));
    EXPECT_TRUE(relaunched.empty());
}

TEST_F(PackageInstallTest, CaptureStillActiveAfter5SecondsInstallsNothing)
{
    capture->stopAnswers = false;
    start("velmora");
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(reach(Step::ready));
    windows->press(UpdateWindowAction::installAndRelaunch);
    ASSERT_TRUE(main.runUntil([&] { return capture->stops == 1; }));
    clock->advance(5s);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(failureCode(), UpdateFailureCode::captureStopTimedOut);
    EXPECT_EQ(capture->installingCalls(), 0);
    EXPECT_TRUE(relaunched.empty());

    // The download is kept: installing again starts at the downloaded stage.
    capture->stopAnswers = true;
    coordinator->checkForUpdatesNow();
    ASSERT_TRUE(main.runUntil([&] { return windows->open; }));
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(reach(Step::ready));
    int downloads = 0;
    for (const auto& call : service->calls())
        downloads += call.method == "UpdatePackages" && call.flags == 10u;
    EXPECT_EQ(downloads, 1);
    windows->press(UpdateWindowAction::installAndRelaunch);
    ASSERT_TRUE(main.runUntil([&] { return !relaunched.empty(); }));
    capture->hang.set();
}

TEST_F(PackageInstallTest, DecliningTheConfirmationDownloadsNothing)
{
    confirmer->answer = false;
    start("velmora");
    windows->press(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return !windows->open; }));
    EXPECT_EQ(confirmer->asked.size(), 1u);
    EXPECT_EQ(methods(), (std::vector<std::string>{"SearchFiles:4"}));
    EXPECT_FALSE(coordinator->currentFailure());
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{130, "1.3.0"}));
}

}  // namespace
}  // namespace velmora::updates
