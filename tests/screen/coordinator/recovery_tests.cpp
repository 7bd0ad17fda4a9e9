// Region commits, usage projections, engine replacement, capture and stall recovery, the lock and
// display changes, and the capture exclusions of the screen-translation coordinator.

#include "screen/coordinator/coordinator_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::screen::testing {
namespace {

using state::ScreenBlockReason;
using state::ScreenPauseReason;
using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;

const std::string usageText = "雲端畫面翻譯已達用量上限，請選擇繼續或改用地端模型。";

class RecoveryTest : public ::testing::Test, public CoordinatorFixture {
protected:
    ScreenUsageProjection projection(std::uint64_t revision, std::int64_t session, std::int64_t minute,
                                     bool limitReached = false) const
    {
        const auto& current = *coordinator->currentSession();
        return {current.sessionID,
                current.sessionEpoch,
                coordinator->store().region()->epoch,
                *coordinator->currentRunID(),
                revision,
                {session, 200, minute, 20},
                limitReached};
    }
    void endStream()
    {
        auto& p = pipeline();
        const auto& current = *coordinator->currentSession();
        p.onStreamEnded(*coordinator->currentRunID(), current.sessionEpoch, coordinator->store().region()->epoch);
        settle();
    }
    void stall()
    {
        const auto& current = *coordinator->currentSession();
        ScreenStallReport report;
        report.runID = *coordinator->currentRunID();
        report.sessionID = current.sessionID;
        report.sessionEpoch = current.sessionEpoch;
        report.regionEpoch = coordinator->store().region()->epoch;
        pipeline().onStall(report);
        settle();
    }
};

TEST_F(RecoveryTest, MovingTheFrameKeepsTheSessionAndItsCounts)
{
    startActive(true);
    auto& coordinator = *this->coordinator;
    const auto session = *coordinator.currentSession();
    const auto run = *coordinator.currentRunID();
    pipeline().usage.sessionCount = 37;
    frames.at(0)->onSelectionAdjusting(Rect{});
    EXPECT_TRUE(coordinator.store().isAdjustingRegion());
    frames.at(0)->onSelectionCommitted(Rect{500, 300, 300, 150});
    settle();
    ASSERT_EQ(pipelines.size(), 1u);
    const auto& restart = pipeline().starts.back();
    EXPECT_EQ(restart.session, session);
    EXPECT_NE(restart.runID, run);
    EXPECT_EQ(restart.limiter.sessionCount, 37);
    EXPECT_EQ(restart.region.rect, (Rect{500, 300, 300, 150}));
    EXPECT_EQ(coordinator.currentSession(), session);
    EXPECT_FALSE(coordinator.store().isAdjustingRegion());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));

    // A restart that fails because the display went away blocks and keeps the session attached.
    script->startFailures.push_back(
        std::make_exception_ptr(ScreenCaptureError(ScreenCaptureErrorCode::displayUnavailable)));
    frames.at(0)->onSelectionCommitted(Rect{600, 300, 300, 150});
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable));
    EXPECT_EQ(coordinator.statusMessage(), "選取框所在的螢幕已不存在，請重新框選。");
    EXPECT_TRUE(coordinator.hasPipeline());
}

TEST_F(RecoveryTest, UsageProjectionsAreAppliedInRevisionOrder)
{
    startActive(true);
    auto& coordinator = *this->coordinator;
    struct Step {
        std::uint64_t revision;
        std::int64_t session;
        std::int64_t minute;
        bool applied;
    };
    const Step steps[] = {
        {5, 10, 5, true},  // first of the run
        {4, 99, 1, false},  // older revision, more requests
        {5, 11, 6, true},  // same revision, more session requests
        {5, 11, 7, false},  // same revision and count, more in the minute
        {5, 11, 6, true},  // equal
        {5, 11, 4, true},  // fewer in the minute
        {6, 11, 9, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.revision * 1000 + step.session * 10 + step.minute);
        EXPECT_EQ(coordinator.applyUsageProjection(projection(step.revision, step.session, step.minute)), step.applied);
    }
    EXPECT_EQ(coordinator.usage().requestsThisMinute, 9);
    // The limit pauses; a projection of an earlier run is dropped.
    EXPECT_TRUE(coordinator.applyUsageProjection(projection(7, 20, 20, true)));
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));
    EXPECT_EQ(coordinator.statusMessage(), usageText);
    auto stale = projection(8, 21, 20);
    stale.runID = boost::uuids::uuid{};
    EXPECT_FALSE(coordinator.applyUsageProjection(stale));
}

TEST_F(RecoveryTest, ContinuingAfterTheMinuteCapResumesAndAfterTheSessionCapPausesAgain)
{
    startActive(true);
    auto& coordinator = *this->coordinator;
    coordinator.applyUsageProjection(projection(1, 20, 20, true));
    coordinator.continueAfterUsageLimit();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);

    coordinator.applyUsageProjection(projection(2, 200, 3, true));
    script->resumeAllowed = false;
    coordinator.continueAfterUsageLimit();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));
    EXPECT_EQ(coordinator.statusMessage(), "雲端畫面翻譯已達工作階段用量上限，請改用地端模型或停止後重新開始。");
}

TEST_F(RecoveryTest, AUsagePauseOutlivesARestartOnlyOffDevice)
{
    for (const bool cloud : {true, false}) {
        SCOPED_TRACE(cloud);
        CoordinatorFixture f;
        f.startActive(cloud);
        auto& coordinator = *f.coordinator;
        const auto& s = *coordinator.currentSession();
        coordinator.applyUsageProjection({s.sessionID,
                                          s.sessionEpoch,
                                          coordinator.store().region()->epoch,
                                          *coordinator.currentRunID(),
                                          1,
                                          {200, 200, 3, 20},
                                          true});
        f.pipeline().usage.sessionCount = 200;
        f.pipeline().usage.isLatchedByLimit = true;
        f.pipeline().onStreamEnded(*coordinator.currentRunID(), s.sessionEpoch, coordinator.store().region()->epoch);
        f.settle();
        ASSERT_EQ(f.pipeline().starts.size(), 2u);
        EXPECT_EQ(coordinator.state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));
        EXPECT_EQ(coordinator.statusMessage(), cloud ? std::optional(usageText) : std::nullopt);
        EXPECT_EQ(f.pipeline().usage.sessionCount, 200) << "the session's ledger survives the restart";
        // A new session starts with a fresh ledger and, on the device, no pause.
        coordinator.stop();
        coordinator.start();
        f.settle();
        EXPECT_EQ(f.pipeline().usage.sessionCount, 0);
    }
}

TEST_F(RecoveryTest, WithdrawingTheCloudConsentEndsOnlyAnOffDeviceSession)
{
    for (const bool cloud : {false, true}) {
        SCOPED_TRACE(cloud);
        CoordinatorFixture f;
        f.startActive(cloud);
        ASSERT_TRUE(defaults::DefaultsEntry(f.defaults, ScreenCloudConsent::defaultsKey).write(true));
        f.coordinator->revokeCloudConsent();
        f.settle();
        if (cloud) {
            EXPECT_FALSE(f.coordinator->userWantsScreenTranslation());
            EXPECT_EQ(f.coordinator->state(),
                      ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing));
            EXPECT_EQ(f.coordinator->statusMessage(), "畫面文字的雲端傳送同意已撤回。若要繼續，請改用地端模型。");
            EXPECT_EQ(f.pipeline().stops.size(), 1u);
        } else {
            EXPECT_TRUE(f.coordinator->userWantsScreenTranslation());
            EXPECT_EQ(f.coordinator->state(), ScreenTranslationState::of(Kind::active));
        }
    }
}

// A withdrawal the settings could not keep ends the sending all the same, and says it was not
// saved, since the next start would read the old grant; it is in force for the settings too, so the
// next write that goes through (the saver's, another setting's) takes the grant away on disk.
TEST_F(RecoveryTest, AWithdrawalThatWasNotSavedStillEndsTheSendingAndSaysSo)
{
    CoordinatorFixture f;
    f.startActive(true);
    ASSERT_TRUE(defaults::DefaultsEntry(f.defaults, ScreenCloudConsent::defaultsKey).write(true));
    f.settingsUnwritable = true;
    f.coordinator->revokeCloudConsent();
    f.settle();
    EXPECT_FALSE(f.coordinator->userWantsScreenTranslation());
    EXPECT_EQ(f.pipeline().stops.size(), 1u);
    EXPECT_FALSE(f.coordinator->storedCloudConsent());
    EXPECT_EQ(f.coordinator->statusMessage(),
              "無法保存畫面文字雲端傳送同意的撤回。本次執行期間已停止傳送，下次啟動時可能仍視為同意；"
              "請確認設定檔可以寫入後再撤回一次。");
    EXPECT_EQ(
        defaults::readEntry(defaults::UserDefaults(f.folder.path() / "defaults.json"), ScreenCloudConsent::defaultsKey)
            .value(),
        true)
        << "what the next start would read";
    f.settingsUnwritable = false;
    ASSERT_TRUE(f.defaults.set("other", true));
    EXPECT_TRUE(
        defaults::readEntry(defaults::UserDefaults(f.folder.path() / "defaults.json"), ScreenCloudConsent::defaultsKey)
            .isAbsent())
        << "the grant is still on disk after a write went through";
}

TEST_F(RecoveryTest, ConfigurationChanges)
{
    startActive();
    auto& coordinator = *this->coordinator;
    const auto session = *coordinator.currentSession();
    pipeline().usage.sessionCount = 12;
    // Two quick changes: only the second replaces the engine, keeping the identity and the counts.
    coordinator.translationConfigurationDidChange();
    coordinator.translationConfigurationDidChange();
    settle();
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipelines[0]->shutdowns, 1);
    const auto& replaced = pipelines[1]->starts.at(0);
    EXPECT_EQ(replaced.session.sessionID, session.sessionID);
    EXPECT_EQ(replaced.session.sessionEpoch, session.sessionEpoch + 2);
    EXPECT_EQ(replaced.limiter.sessionCount, 12);
    EXPECT_FALSE(coordinator.pendingEngineReplacement());

    // A direction screen text cannot be read in blocks and keeps the switch on; back to a usable one
    // starts again.
    direction = {core::LanguageTag("de"), core::LanguageTag("es")};
    coordinator.translationConfigurationDidChange();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::sourceLanguageUnsupported));
    EXPECT_TRUE(coordinator.userWantsScreenTranslation());
    direction = {core::LanguageTag("en"), core::LanguageTag("es")};
    coordinator.translationConfigurationDidChange();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(pipelines.size(), 3u);

    // Locked: the old pipeline is dropped and the replacement waits for the unlock.
    lock(true);
    coordinator.translationConfigurationDidChange();
    settle();
    EXPECT_FALSE(coordinator.hasPipeline());
    ASSERT_TRUE(coordinator.pendingEngineReplacement());
    EXPECT_EQ(pipelines.size(), 3u);
    lock(false);
    EXPECT_EQ(pipelines.size(), 4u);
    EXPECT_FALSE(coordinator.pendingEngineReplacement());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
}

TEST_F(RecoveryTest, CaptureRestartsFollowThePolicy)
{
    startActive();
    auto& coordinator = *this->coordinator;
    // 0, 3 and 10 seconds; the fourth interruption within the window blocks.
    endStream();
    EXPECT_EQ(pipeline().starts.size(), 2u);
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);
    endStream();
    EXPECT_EQ(coordinator.statusMessage(), "畫面擷取已中斷，正在重新建立。");
    advance(2.999);
    EXPECT_EQ(pipeline().starts.size(), 2u);
    advance(0.001);
    EXPECT_EQ(pipeline().starts.size(), 3u);
    endStream();
    advance(9.999);
    EXPECT_EQ(pipeline().starts.size(), 3u);
    advance(0.001);
    EXPECT_EQ(pipeline().starts.size(), 4u);
    endStream();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable));
    EXPECT_EQ(coordinator.statusMessage(), "畫面擷取重複中斷且無法恢復，請稍後重新啟動畫面翻譯。");
    EXPECT_FALSE(coordinator.userWantsScreenTranslation());
}

TEST_F(RecoveryTest, RestartWindowAndEstablishedCapture)
{
    struct Case {
        const char* name;
        double fourthAt;  // seconds after the first interruption
        bool blocks;
    };
    // Interruptions at 0, 10 and 20 s; the third restart waits until 600 s, and the fourth
    // interruption comes right after it, before the capture has been established for 30 s.
    const Case cases[] = {{"600 s still counts", 600, true}, {"600.001 s does not", 600.001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.environment.stallRecoveryPolicy.backoffSeconds = {0, 0, 580};
        f.startActive();
        auto end = [&] {
            const auto& s = *f.coordinator->currentSession();
            f.pipeline().onStreamEnded(*f.coordinator->currentRunID(), s.sessionEpoch,
                                       f.coordinator->store().region()->epoch);
            f.settle();
        };
        end();
        f.advance(10);
        end();
        f.advance(10);
        end();
        f.advance(580);
        EXPECT_EQ(f.pipeline().starts.size(), 4u);
        f.advance(c.fourthAt - 600);
        end();
        EXPECT_EQ(f.coordinator->state().kind == Kind::blocked, c.blocks);
    }
    // Established for 30 s: the series starts again.
    CoordinatorFixture f;
    f.environment.stallRecoveryPolicy.maxAttempts = 1;
    f.startActive();
    const auto& s = *f.coordinator->currentSession();
    f.pipeline().onStreamEnded(*f.coordinator->currentRunID(), s.sessionEpoch, f.coordinator->store().region()->epoch);
    f.settle();
    f.advance(30);
    f.pipeline().onStreamEnded(*f.coordinator->currentRunID(), s.sessionEpoch, f.coordinator->store().region()->epoch);
    f.settle();
    EXPECT_EQ(f.coordinator->state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(f.pipeline().starts.size(), 3u);
}

TEST_F(RecoveryTest, AStallRestartsTheRunWithItsAttemptInTheText)
{
    // The coordinator keeps its own copy of the environment: the policy is set before it is made.
    environment.stallRecoveryPolicy = {};
    startActive();
    auto& coordinator = *this->coordinator;
    script->startSeconds = 0;
    stall();
    EXPECT_EQ(pipeline().starts.size(), 2u);
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);
    // The second waits 3 s and shows its number while it waits.
    stall();
    EXPECT_EQ(coordinator.statusMessage(), "畫面翻譯暫時停滯，正在自動恢復（2／3）。");
    advance(3);
    EXPECT_EQ(pipeline().starts.size(), 3u);
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);
    stall();
    advance(10);
    stall();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable));
    EXPECT_EQ(coordinator.statusMessage(), "畫面翻譯多次停滯且無法恢復，請稍後重新啟動。");
}

TEST_F(RecoveryTest, LockPausesAndUnlockRestarts)
{
    startActive();
    auto& coordinator = *this->coordinator;
    const auto region = coordinator.store().region();
    lock(true);
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::paused({ScreenPauseReason::system}));
    EXPECT_FALSE(coordinator.currentRunID());
    EXPECT_EQ(pipeline().stops.size(), 1u);
    EXPECT_EQ(coordinator.store().region(), region);
    EXPECT_TRUE(coordinator.currentSession());
    // A display change while locked is ignored: no restart, no reapplied region, no new status.
    const auto pausedStatus = coordinator.statusMessage();
    displays->displays[0].frame = Rect{0, 0, 1280, 720};
    coordinator.systemState()->displayParametersChanged();
    settle();
    EXPECT_EQ(pipeline().starts.size(), 1u);
    EXPECT_EQ(coordinator.store().region(), region);
    EXPECT_EQ(coordinator.statusMessage(), pausedStatus);
    lock(false);
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(pipeline().starts.size(), 2u);
    EXPECT_EQ(pipeline().starts.back().pixelScale, 2);
    EXPECT_TRUE(coordinator.currentRunID());

    // Locking while idle changes nothing.
    coordinator.stop();
    settle();
    lock(true);
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
}

TEST_F(RecoveryTest, ADisplayChangeRefitsTheRegionOrBlocks)
{
    startActive();
    auto& coordinator = *this->coordinator;
    // Unchanged geometry: nothing.
    coordinator.systemState()->displayParametersChanged();
    settle();
    EXPECT_EQ(pipeline().starts.size(), 1u);
    // Smaller: the region is clamped, its epoch advances and the capture restarts.
    coordinator.store().setRegion(
        ScreenRegion{displayID, Rect{1000, 600, 400, 200}, coordinator.store().region()->epoch});
    displays->displays[0].frame = Rect{0, 0, 1280, 720};
    const auto epoch = coordinator.regionEpoch();
    coordinator.systemState()->displayParametersChanged();
    settle();
    ASSERT_EQ(pipeline().starts.size(), 2u);
    EXPECT_EQ(pipeline().starts.back().region, (ScreenRegion{displayID, Rect{880, 520, 400, 200}, epoch + 1}));
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);
    // Unplugged: blocked.
    displays->displays.clear();
    coordinator.systemState()->displayParametersChanged();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable));
    EXPECT_EQ(coordinator.statusMessage(), "選取框所在的螢幕已不存在，請重新框選。");
}

TEST_F(RecoveryTest, ReselectingStopsTheRunAndShowsThePickerAgain)
{
    startActive();
    auto& coordinator = *this->coordinator;
    // A moved frame that cannot be applied for another reason: its own text, the session kept.
    script->startFailures.push_back(
        std::make_exception_ptr(ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable)));
    frames.at(0)->onSelectionCommitted(Rect{600, 300, 300, 150});
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable));
    EXPECT_EQ(coordinator.statusMessage(), "無法套用新的選取範圍，請重新框選。");
    EXPECT_TRUE(coordinator.hasPipeline());

    // "重新框選": the pipeline is stopped and its engine retired, the picker comes back.
    const auto first = pipelines.back();
    frames.at(0)->onReselect();
    settle();
    EXPECT_FALSE(coordinator.hasPipeline());
    EXPECT_FALSE(coordinator.currentSession());
    EXPECT_FALSE(coordinator.currentRunID());
    ASSERT_FALSE(first->stops.empty());
    EXPECT_TRUE(first->stops.back().resetSession);
    EXPECT_EQ(first->retirements, 1);
    EXPECT_FALSE(frames.at(0)->visible);
    ASSERT_EQ(pickers.size(), 1u);
    EXPECT_EQ(pickers[0]->presented, 1);
    EXPECT_TRUE(coordinator.selectionIntentIsActive());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::selecting));

    // The new region starts a new session on it.
    pickers[0]->onCommit(Rect{200, 200, 400, 200}, displayID);
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipeline().starts.at(0).region.rect, (Rect{200, 200, 400, 200}));
    EXPECT_NE(pipeline().starts.at(0).session.sessionID, first->starts.at(0).session.sessionID);

    // A stop before the chained reselection runs leaves the picker closed.
    frames.back()->onReselect();
    coordinator.stop();
    settle();
    EXPECT_EQ(pickers.size(), 1u);
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
    EXPECT_FALSE(coordinator.selectionIntentIsActive());
}

TEST_F(RecoveryTest, ARestartOrARecoveryThatCannotStartBlocksWithItsText)
{
    struct Case {
        const char* name;
        bool stall;  // else the capture stream ends
        std::exception_ptr failure;
        ScreenBlockReason reason;
        std::string status;
    };
    const auto error = [](ScreenCaptureErrorCode code) { return std::make_exception_ptr(ScreenCaptureError(code)); };
    const Case cases[] = {
        {"capture restart", false, error(ScreenCaptureErrorCode::streamUnavailable),
         ScreenBlockReason::captureUnavailable, "畫面擷取暫時無法恢復，請稍後重新啟動畫面翻譯。"},
        {"stall recovery", true, error(ScreenCaptureErrorCode::startTimedOut), ScreenBlockReason::captureUnavailable,
         "畫面翻譯自動恢復失敗，請稍後重新啟動。"},
        {"stall recovery, display gone", true, error(ScreenCaptureErrorCode::displayUnavailable),
         ScreenBlockReason::displayUnavailable, "選取框所在的螢幕已不存在，請重新框選。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.startActive();
        auto& coordinator = *f.coordinator;
        const auto& session = *coordinator.currentSession();
        f.script->startFailures.push_back(c.failure);
        if (c.stall) {
            ScreenStallReport report;
            report.runID = *coordinator.currentRunID();
            report.sessionID = session.sessionID;
            report.sessionEpoch = session.sessionEpoch;
            report.regionEpoch = coordinator.store().region()->epoch;
            f.pipeline().onStall(report);
        } else {
            f.pipeline().onStreamEnded(*coordinator.currentRunID(), session.sessionEpoch,
                                       coordinator.store().region()->epoch);
        }
        f.settle();
        EXPECT_EQ(f.pipeline().starts.size(), 2u);
        EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(c.reason));
        EXPECT_EQ(coordinator.statusMessage(), c.status);
        EXPECT_FALSE(coordinator.hasPipeline());
        EXPECT_FALSE(coordinator.userWantsScreenTranslation());
        EXPECT_EQ(f.diagnostics.size(), 1u);
    }
}

TEST_F(RecoveryTest, ActivityDiagnosticsAreRecordedOncePerCodeIn300Seconds)
{
    startActive();
    auto& coordinator = *this->coordinator;
    const auto project = [&](ScreenTranslationActivity activity) {
        const auto& session = *coordinator.currentSession();
        pipeline().parts.project(
            {session.sessionEpoch, coordinator.store().region()->epoch, *coordinator.currentRunID(), {}, activity});
    };
    const auto recorded = [&](diagnostics::SafeDiagnosticEventCode code) {
        return std::ranges::count(diagnostics, code, &diagnostics::SafeDiagnosticEvent::code);
    };
    using Code = diagnostics::SafeDiagnosticEventCode;
    project(ScreenTranslationActivity::recognitionFailed());
    project(ScreenTranslationActivity::recognitionFailed());
    project(ScreenTranslationActivity::presenting(2, 1));
    project(ScreenTranslationActivity::presenting(3, 0));  // nothing failed: nothing to report
    EXPECT_EQ(recorded(Code::screenRecognitionFailed), 1);
    EXPECT_EQ(recorded(Code::screenTranslationPartiallyFailed), 1);
    advance(299.999);
    project(ScreenTranslationActivity::recognitionFailed());
    EXPECT_EQ(recorded(Code::screenRecognitionFailed), 1);
    advance(0.001);
    project(ScreenTranslationActivity::recognitionFailed());
    project(ScreenTranslationActivity::presenting(1, 1));
    EXPECT_EQ(recorded(Code::screenRecognitionFailed), 2);
    EXPECT_EQ(recorded(Code::screenTranslationPartiallyFailed), 2);
}

TEST_F(RecoveryTest, ARegionFramedWhileAReplacementWaitsIsWhereTheReplacementStarts)
{
    startActive();
    auto& coordinator = *this->coordinator;
    const auto session = *coordinator.currentSession();
    lock(true);
    coordinator.translationConfigurationDidChange();
    settle();
    ASSERT_TRUE(coordinator.pendingEngineReplacement());
    const auto pendingID = coordinator.pendingEngineReplacement()->id;
    // The frame moved while locked: the intent follows the new region, nothing starts yet.
    frames.at(0)->onSelectionCommitted(Rect{500, 300, 300, 150});
    settle();
    ASSERT_TRUE(coordinator.pendingEngineReplacement());
    EXPECT_NE(coordinator.pendingEngineReplacement()->id, pendingID);
    EXPECT_EQ(coordinator.pendingEngineReplacement()->region.rect, (Rect{500, 300, 300, 150}));
    EXPECT_EQ(coordinator.store().region()->rect, (Rect{500, 300, 300, 150}));
    EXPECT_EQ(pipelines.size(), 1u);
    lock(false);
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipeline().starts.at(0).region.rect, (Rect{500, 300, 300, 150}));
    EXPECT_EQ(pipeline().starts.at(0).session.sessionID, session.sessionID);
    EXPECT_FALSE(coordinator.pendingEngineReplacement());
    EXPECT_FALSE(coordinator.store().isAdjustingRegion());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
}

TEST_F(RecoveryTest, WindowEventsAreCoalescedIntoOneExclusionUpdate)
{
    make();
    ownWindows->changed();
    EXPECT_FALSE(coordinator->exclusionRefreshScheduled()) << "nothing without a pipeline";
    startActive();
    ownWindows->visible = {0, 77};
    coordinator->environment().captionOverlayWindowID = [] { return std::optional<std::uint32_t>(88); };
    for (int i = 0; i < 10; ++i)
        ownWindows->changed();
    settle();
    advance(0.099);
    EXPECT_TRUE(pipeline().exclusionUpdates.empty());
    advance(0.001);
    ASSERT_EQ(pipeline().exclusionUpdates.size(), 1u);
    EXPECT_EQ(pipeline().exclusionUpdates[0], (std::vector<std::uint32_t>{77, 88, 501, 502}));
}

}  // namespace
}  // namespace velmora::screen::testing
