#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "runtime/event.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/coordinator/update_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using namespace std::chrono_literals;

const UpdateVersion running{120, "1.2.0"};
const UpdateVersion offered{130, "1.3.0"};

class FakeDriver final : public UpdaterDriving {
public:
    void setDelegate(std::weak_ptr<UpdaterDrivingDelegate> d) override { delegate_ = std::move(d); }
    std::shared_ptr<UpdaterDrivingDelegate> delegate() const override { return delegate_.lock(); }
    UpdateVersion currentVersion() const override { return running; }
    bool isConfigured() const override { return configured; }
    void activate() override { calls.push_back("activate"); }
    void checkForUpdates() override { calls.push_back("check"); }
    void setAutomaticChecks(bool on) override { calls.push_back(on ? "auto:on" : "auto:off"); }
    void dismissPresentedUpdate() override { calls.push_back("dismiss"); }
    std::vector<std::string> calls;
    bool configured = true;

private:
    std::weak_ptr<UpdaterDrivingDelegate> delegate_;
};

class FakeCapture final : public UpdateCaptureControlling {
public:
    bool isCaptureActive() const override { return active; }
    runtime::Awaitable<bool> stopCaptureBeforeUpdate() override
    {
        ++stops;
        const bool answer = co_await stopped.wait();
        if (answer)
            active = false;
        co_return answer;
    }
    bool active = true;
    int stops = 0;
    runtime::Event<bool> stopped;
};

class FakeConfirmer final : public UpdateInstallConfirming {
public:
    bool canPresentConfirmation() const override { return canPresent; }
    runtime::Awaitable<bool> confirmStoppingCapture(std::string version) override
    {
        asked.push_back(version);
        co_return co_await answer.wait();
    }
    void dismissConfirmation() override
    {
        ++dismissed;
        answer.set(false);
    }
    bool canPresent = true;
    std::vector<std::string> asked;
    int dismissed = 0;
    runtime::Event<bool> answer;
};

struct CoordinatorTest : ::testing::Test {
    runtime::TestMainThread main;
    TempDir dir;
    // Set, every write to the settings fails as on a read-only folder.
    bool settingsUnwritable = false;
    std::shared_ptr<defaults::UserDefaults> defaults = std::make_shared<defaults::UserDefaults>(
        dir.path() / "defaults.json",
        defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                            -> std::expected<void, std::error_code> {
            if (settingsUnwritable)
                return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
            return files::writeFileAtomically(path, bytes, 0600);
        }});
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    std::shared_ptr<UpdateConsentStore> consents = std::make_shared<UpdateConsentStore>(defaults);
    std::shared_ptr<UpdateCheckGate> gate = std::make_shared<UpdateCheckGate>(main.executor(), clock);
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeConfirmer> confirmer = std::make_shared<FakeConfirmer>();
    std::shared_ptr<UpdateCoordinator> coordinator;

    void start(bool withCapture = true)
    {
        coordinator = UpdateCoordinator::start(
            {main.executor(), clock, driver, consents, gate, confirmer, withCapture ? capture : nullptr});
    }
    void settle()
    {
        main.context().poll();
        main.context().restart();
    }
    void advance(std::chrono::milliseconds d)
    {
        settle();
        clock->advance(d);
        settle();
    }
    UpdateBanner banner() const { return coordinator->presentation().banner(); }
    UpdateCheckGeneration begin(UpdateCheckKind kind) { return *coordinator->beginCheck(kind); }
    // Starts the step the driver awaits before an install stage; its answer once it has one.
    std::shared_ptr<std::optional<bool>> prepare(UpdateInstallStage stage)
    {
        auto answer = std::make_shared<std::optional<bool>>();
        boost::asio::co_spawn(
            main.executor(),
            [preparing = coordinator->prepareForInstall(offered, stage), answer]() mutable -> runtime::Awaitable<void> {
                *answer = co_await std::move(preparing);
            },
            boost::asio::detached);
        return answer;
    }
};

TEST_F(CoordinatorTest, StartAppliesTheStoredConsent)
{
    start();
    EXPECT_TRUE(coordinator->presentation().needsConsent());
    EXPECT_EQ(coordinator->consent(), UpdateConsent::unasked);
    EXPECT_TRUE(driver->calls.empty());  // nothing started, no schedule
    EXPECT_EQ(driver->delegate(), coordinator);

    ASSERT_TRUE(consents->save(UpdateConsent::granted));
    auto granted = std::make_shared<FakeDriver>();
    auto again = UpdateCoordinator::start(
        {main.executor(), clock, granted, consents, std::make_shared<UpdateCheckGate>(main.executor(), clock)});
    EXPECT_FALSE(again->presentation().needsConsent());
    EXPECT_EQ(granted->calls, (std::vector<std::string>{"activate", "auto:on"}));
}

TEST_F(CoordinatorTest, ABuildWithoutAFeedAsksNoConsentAndAUserCheckSaysSo)
{
    driver->configured = false;
    start();
    EXPECT_FALSE(coordinator->presentation().needsConsent());
    coordinator->setConsent(UpdateConsent::denied);
    coordinator->setConsent(UpdateConsent::unasked);
    EXPECT_FALSE(coordinator->presentation().needsConsent());

    // The driver answers a user's check at once, as not configured.
    const auto generation = begin(UpdateCheckKind::interactive);
    coordinator->checkDidComplete(
        UpdateFailed{{UpdateFailureStage::check, UpdateFailureCode::notConfigured, running, std::nullopt}}, generation);
    EXPECT_EQ(banner(), UpdateBanner(banner::Failure{UpdateFailureStage::check, UpdateFailureCode::notConfigured}));
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), std::nullopt);  // no tray dot

    // No later check can replace that answer: its "稍後" puts it aside.
    coordinator->remindLater();
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));
    EXPECT_TRUE(coordinator->currentFailure());  // still there for a report
}

TEST_F(CoordinatorTest, RemindLaterLeavesAFailureThatALaterCheckWillReplace)
{
    start();
    const auto generation = begin(UpdateCheckKind::interactive);
    coordinator->checkDidComplete(
        UpdateFailed{{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable, running, std::nullopt}},
        generation);
    coordinator->remindLater();
    EXPECT_EQ(banner(), UpdateBanner(banner::Failure{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable}));
}

TEST_F(CoordinatorTest, ConsentIsStoredAndSwitchesTheSchedule)
{
    start();
    int heard = 0;
    auto subscription =
        coordinator->observation().observe({UpdateCoordinatorProperty::consent}, [&](auto) { ++heard; });
    coordinator->setConsent(UpdateConsent::granted);
    EXPECT_EQ(defaults->string("updateConsent"), "granted");
    EXPECT_FALSE(coordinator->presentation().needsConsent());
    coordinator->setAutomaticUpdateChecks(false);
    EXPECT_EQ(defaults->string("updateConsent"), "denied");
    EXPECT_EQ(coordinator->consent(), UpdateConsent::denied);
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"activate", "auto:on", "auto:off"}));
    EXPECT_EQ(heard, 2);

    driver->calls.clear();
    coordinator->checkForUpdatesNow();  // whatever the consent
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"activate", "check"}));
}

// A denial the settings could not keep stops background checks for this run (the next start would
// read the old grant) and goes to disk with the next write that goes through; a grant that was not
// saved starts nothing. Both are shown as not saved.
TEST_F(CoordinatorTest, AConsentChangeThatWasNotSavedNeverWidensChecks)
{
    ASSERT_TRUE(consents->save(UpdateConsent::granted));
    start();
    int notSavedHeard = 0;
    auto subscription = coordinator->observation().observe({UpdateCoordinatorProperty::consentNotSaved},
                                                           [&](auto) { ++notSavedHeard; });
    settingsUnwritable = true;
    driver->calls.clear();
    coordinator->setAutomaticUpdateChecks(false);
    EXPECT_EQ(coordinator->consent(), UpdateConsent::denied);
    EXPECT_TRUE(coordinator->consentNotSaved());
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"auto:off"}));
    EXPECT_EQ(coordinator->beginCheck(UpdateCheckKind::background), std::nullopt);
    EXPECT_EQ(defaults::UserDefaults(dir.path() / "defaults.json").string("updateConsent"), "granted")
        << "what the next start would read";

    driver->calls.clear();
    coordinator->setAutomaticUpdateChecks(true);
    EXPECT_EQ(coordinator->consent(), UpdateConsent::denied) << "a grant that was not saved is not in force";
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"auto:off"}));
    EXPECT_EQ(coordinator->beginCheck(UpdateCheckKind::background), std::nullopt);

    settingsUnwritable = false;
    ASSERT_TRUE(defaults->set("other", true));
    EXPECT_EQ(defaults::UserDefaults(dir.path() / "defaults.json").string("updateConsent"), "denied")
        << "the denial did not go with a write that went through";
    coordinator->setAutomaticUpdateChecks(true);
    EXPECT_EQ(coordinator->consent(), UpdateConsent::granted);
    EXPECT_FALSE(coordinator->consentNotSaved());
    EXPECT_EQ(notSavedHeard, 2);
}

TEST_F(CoordinatorTest, BackgroundChecksAreTrackedOnlyWithConsent)
{
    start();
    EXPECT_EQ(coordinator->beginCheck(UpdateCheckKind::background), std::nullopt);
    EXPECT_FALSE(coordinator->isCheckInProgress());
    EXPECT_EQ(gate->beginCheckCount(), 0);
    EXPECT_TRUE(coordinator->beginCheck(UpdateCheckKind::interactive));
    EXPECT_TRUE(coordinator->isCheckInProgress());
    coordinator->setConsent(UpdateConsent::granted);
    EXPECT_TRUE(coordinator->beginCheck(UpdateCheckKind::background));
}

TEST_F(CoordinatorTest, OutcomesReachThePresentation)
{
    start();
    struct Case {
        const char* name;
        UpdateCheckKind kind;
        UpdateCheckOutcome outcome;
        UpdateBanner expected;
        bool recordsFailure;
    };
    const UpdateFailure checkFailure{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable, running, {}};
    const UpdateFailure sameBuildTarget{UpdateFailureStage::download, UpdateFailureCode::downloadFailed, running,
                                        UpdateVersion{120, "1.2.0-r"}};
    const UpdateFailure newerTarget{UpdateFailureStage::download, UpdateFailureCode::downloadFailed, running, offered};
    using I = UpdateIncompatibility;
    const Case cases[] = {
        {"interactive up to date", UpdateCheckKind::interactive, UpdateUpToDate{}, banner::UpToDate{running}, false},
        {"background up to date shows nothing", UpdateCheckKind::background, UpdateUpToDate{}, banner::None{}, false},
        {"interactive incompatible", UpdateCheckKind::interactive, UpdateIncompatible{I::systemTooOld},
         banner::Incompatible{I::systemTooOld}, false},
        {"background incompatible", UpdateCheckKind::background, UpdateIncompatible{I::systemTooOld}, banner::None{},
         false},
        {"interactive failure", UpdateCheckKind::interactive, UpdateFailed{checkFailure},
         banner::Failure{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable}, true},
        {"background failure is not shown", UpdateCheckKind::background, UpdateFailed{checkFailure}, banner::None{},
         false},
        {"background failure offers its newer target", UpdateCheckKind::background, UpdateFailed{newerTarget},
         banner::UpdateAvailable{offered, running}, false},
        {"a target of the running build is kept but not offered", UpdateCheckKind::interactive,
         UpdateFailed{sameBuildTarget},
         banner::Failure{UpdateFailureStage::download, UpdateFailureCode::downloadFailed}, true},
        {"cancelled with a newer version offers it", UpdateCheckKind::background, UpdateCancelled{offered},
         banner::UpdateAvailable{offered, running}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator.reset();
        ASSERT_TRUE(consents->save(UpdateConsent::granted));
        start();
        const auto generation = begin(c.kind);
        coordinator->checkDidComplete(c.outcome, generation);
        EXPECT_FALSE(coordinator->isCheckInProgress());
        EXPECT_EQ(banner(), c.expected);
        EXPECT_EQ(coordinator->currentFailure().has_value(), c.recordsFailure);
        if (c.recordsFailure) {
            EXPECT_EQ(coordinator->currentFailure(), std::get<UpdateFailed>(c.outcome).failure);
        }
    }
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), offered);
}

TEST_F(CoordinatorTest, AnOutcomeOfAnOlderCheckChangesNothing)
{
    start();
    const auto old = begin(UpdateCheckKind::interactive);
    const auto current = begin(UpdateCheckKind::interactive);
    coordinator->checkDidComplete(UpdateUpToDate{}, old);
    EXPECT_TRUE(coordinator->isCheckInProgress());
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));
    coordinator->checkDidComplete(UpdateUpToDate{}, current);
    EXPECT_FALSE(coordinator->isCheckInProgress());
    coordinator->checkDidComplete(UpdateFailed{}, current);  // already resolved
    EXPECT_EQ(coordinator->currentFailure(), std::nullopt);
}

TEST_F(CoordinatorTest, AnOfferShownThenPutOffIsNotOfferedAgainThisRun)
{
    start();
    coordinator->remindLater();  // nothing shown: nothing happens
    EXPECT_TRUE(driver->calls.empty());

    const auto generation = begin(UpdateCheckKind::interactive);
    coordinator->updateWillBePresented(offered, generation);
    EXPECT_FALSE(gate->hasDeadlineTask());
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{offered, running}));
    coordinator->remindLater();
    EXPECT_EQ(coordinator->postponedThisRun(), std::vector<UpdateVersion>{offered});
    EXPECT_EQ(driver->calls, std::vector<std::string>{"dismiss"});
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));
    coordinator->checkDidComplete(UpdateCancelled{offered}, generation);
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));
}

TEST_F(CoordinatorTest, AnInteractiveCheckPast10SecondsShowsTheTimeOutAndItsLateOutcomeStillApplies)
{
    ASSERT_TRUE(consents->save(UpdateConsent::granted));
    start();
    const auto background = begin(UpdateCheckKind::background);
    (void)background;
    advance(10s);
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));  // a background deadline changes nothing

    const auto generation = begin(UpdateCheckKind::interactive);
    advance(9s);
    EXPECT_EQ(coordinator->currentFailure(), std::nullopt);
    advance(1s);
    EXPECT_EQ(banner(), UpdateBanner(banner::Failure{UpdateFailureStage::check, UpdateFailureCode::checkTimedOut}));
    EXPECT_EQ(coordinator->currentFailure()->reportFields(),
              (diagnostics::UpdateFailureReportFields{
                  {"stage", "check"}, {"code", "checkTimedOut"}, {"currentVersion", "1.2.0"}}));
    EXPECT_TRUE(coordinator->isCheckInProgress());
    coordinator->updateWillBePresented(offered, generation);
    coordinator->checkDidComplete(UpdateAvailable{offered}, generation);
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{offered, running}));
    EXPECT_EQ(coordinator->currentFailure(), std::nullopt);
}

TEST_F(CoordinatorTest, ChoicesOfTheCurrentCheck)
{
    start();
    const auto generation = begin(UpdateCheckKind::interactive);
    coordinator->updateWillBePresented(offered, generation);
    coordinator->userDidMakeChoice(UpdateChoice::dismiss, offered, UpdateCheckGeneration{generation.value + 1});
    EXPECT_TRUE(coordinator->postponedThisRun().empty());
    coordinator->userDidMakeChoice(UpdateChoice::install, offered, generation);
    EXPECT_TRUE(coordinator->isUserDrivenInstallInProgress());
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), std::nullopt);
    coordinator->checkDidComplete(UpdateCancelled{}, generation);
    EXPECT_FALSE(coordinator->isUserDrivenInstallInProgress());
}

TEST_F(CoordinatorTest, InstallsAreHeldOnlyWhileCaptureRuns)
{
    using S = UpdateInstallStage;
    start();
    capture->active = false;
    EXPECT_TRUE(main.run(coordinator->prepareForInstall(offered, S::downloaded)));
    EXPECT_TRUE(main.run(coordinator->prepareForInstall(offered, S::installing)));
    capture->active = true;
    confirmer->canPresent = false;
    EXPECT_TRUE(main.run(coordinator->prepareForInstall(offered, S::downloaded)));
    coordinator.reset();
    start(false);
    EXPECT_TRUE(main.run(coordinator->prepareForInstall(offered, S::installing)));
    EXPECT_TRUE(main.run(coordinator->stopCaptureWithinDeadline()));
    EXPECT_TRUE(confirmer->asked.empty());
    EXPECT_EQ(capture->stops, 0);
}

TEST_F(CoordinatorTest, AnUnansweredConfirmationClosesAfter60SecondsWithoutAFailure)
{
    start();
    const auto answer = prepare(UpdateInstallStage::downloaded);
    settle();
    EXPECT_EQ(confirmer->asked, std::vector<std::string>{"1.3.0"});
    advance(59s);
    EXPECT_EQ(*answer, std::nullopt);
    advance(1s);
    EXPECT_EQ(confirmer->dismissed, 1);
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(coordinator->currentFailure(), std::nullopt);
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{offered, running}));
    EXPECT_EQ(capture->stops, 0);
}

TEST_F(CoordinatorTest, AConfirmedInstallProceeds)
{
    start();
    const auto answer = prepare(UpdateInstallStage::notDownloaded);
    settle();
    confirmer->answer.set(true);
    settle();
    EXPECT_EQ(*answer, true);
    EXPECT_TRUE(coordinator->isUserDrivenInstallInProgress());
    EXPECT_EQ(confirmer->dismissed, 0);
    EXPECT_EQ(capture->stops, 0);
}

TEST_F(CoordinatorTest, CaptureThatDoesNotStopIn5SecondsCallsTheInstallOff)
{
    start();
    const auto answer = prepare(UpdateInstallStage::installing);
    settle();
    EXPECT_EQ(capture->stops, 1);
    advance(4999ms);
    EXPECT_EQ(*answer, std::nullopt);
    advance(1ms);
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(banner(),
              UpdateBanner(banner::Failure{UpdateFailureStage::install, UpdateFailureCode::captureStopTimedOut}));
    EXPECT_EQ(coordinator->currentFailure()->targetVersion, offered);
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), offered);
    // The late stop still completes; its answer is dropped.
    capture->stopped.set(true);
    settle();
    EXPECT_EQ(*answer, false);
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(CoordinatorTest, AReadyUpdateWaitsForTheCaptureStop)
{
    start();
    auto answer = prepare(UpdateInstallStage::installing);
    settle();
    EXPECT_EQ(*answer, std::nullopt);
    capture->stopped.set(true);
    settle();
    EXPECT_EQ(*answer, true);

    capture->active = true;
    capture->stopped = runtime::Event<bool>();
    answer = prepare(UpdateInstallStage::installing);
    settle();
    capture->stopped.set(false);  // answered in time, but capture is still on
    settle();
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(coordinator->currentFailure()->code, UpdateFailureCode::captureStopTimedOut);
}

TEST_F(CoordinatorTest, AStepWhoseCoordinatorWentCallsTheInstallOff)
{
    start();
    const auto answer = prepare(UpdateInstallStage::downloaded);
    settle();
    coordinator.reset();
    confirmer->answer.set(true);
    settle();
    EXPECT_EQ(*answer, false);
}

}  // namespace
}  // namespace velmora::updates
