// The chain's initial start, stop and explicit switch over fakes: serialisation of requests, the
// refusals, how a failure before or after the commit is undone, the preflight rejection that keeps
// the running source, stale and same-source drafts, and a sleep that interrupts a start.

#include "chain_harness.hpp"

namespace velmora::capture::testing {
namespace {

using State = SourceSwitchState;
using Category = SafeSourceFailureCategory;

std::optional<Uuid> gateActive(const ChainHarness& h)
{
    std::lock_guard guard(h.gate->lock());
    return h.gate->activeAssignmentID();
}

TEST(SourceChain, AnInitialStartCommitsOneAssignmentAndFollowsTheDefaultInput)
{
    ChainHarness h;
    const auto generationBefore = h.listenerGeneration();
    h.start(defaultMic());

    EXPECT_EQ(h.chain->switchState(), State::completed(Kind::initialStart, SafeSourceKind::microphoneDefault));
    ASSERT_TRUE(h.chain->activeAssignment());
    const auto& assignment = *h.chain->activeAssignment();
    EXPECT_EQ(assignment.sourceEpoch, 1);
    EXPECT_EQ(assignment.captureRecipe.resolvedDeviceUID(), "mic-a");
    EXPECT_EQ(h.chain->operationGeneration(), 1);
    EXPECT_EQ(gateActive(h), assignment.assignmentID);
    ASSERT_EQ(h.intervals->opened.size(), 1u);
    EXPECT_EQ(h.intervals->opened[0].epoch, 1);

    // Registered for the new assignment under a new generation, then reconciled (same device: no report).
    ASSERT_EQ(h.listener->installs.size(), 1u);
    EXPECT_EQ(h.listener->installs[0].assignmentID, assignment.assignmentID);
    EXPECT_EQ(h.listener->installs[0].generation, generationBefore + 1);
    EXPECT_EQ(h.chain->registeredDefaultListenerAssignmentID(), assignment.assignmentID);
    EXPECT_EQ(h.coordinator->resolveCalls, 2);
    h.settle();
    EXPECT_TRUE(h.reports.empty());
    EXPECT_EQ(h.sink->events(), (std::vector<std::string>{"sourceStartStarted", "sourceStartFinished"}));
    EXPECT_EQ(h.sink->records[1].outcome, core::SafeDiagnosticOutcome::success);
    EXPECT_FALSE(h.chain->currentOperationIDForTesting());
}

TEST(SourceChain, AStopRequestedDuringASlowStartWaitsForItAndUndoesIt)
{
    ChainHarness h;
    runtime::OneShot<void> release;
    h.coordinator->holdAfterCommit = release;
    auto starting = h.chain->requestInitialStart(defaultMic());
    auto stopping = h.chain->requestStop();
    ASSERT_TRUE(h.main.runUntil([&] { return h.chain->activeAssignment().has_value(); }));
    EXPECT_FALSE(stopping.isDone());
    EXPECT_EQ(h.chain->presentationEpoch(), 0) << "the stop has not begun";

    release.complete();
    h.run(stopping);
    EXPECT_TRUE(starting.isDone());
    EXPECT_FALSE(h.chain->activeAssignment());
    EXPECT_FALSE(gateActive(h));
    EXPECT_FALSE(h.intervals->hasOpenInterval());
    EXPECT_EQ(h.chain->switchState(), State::idle());
    EXPECT_EQ(h.chain->presentationEpoch(), 1);
    EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID());
    EXPECT_EQ(h.listener->deactivations, 1);

    // A stop with nothing bound clears what is pending and closes nothing.
    const int closes = h.intervals->closes;
    h.chain->setDraftSelection(app("org.example.player"));
    h.stop();
    EXPECT_FALSE(h.chain->pendingDraft());
    EXPECT_EQ(h.chain->presentationEpoch(), 2);
    EXPECT_EQ(h.intervals->closes, closes);
}

TEST(SourceChain, RefusedStartsChangeNothing)
{
    ChainHarness h;
    h.start(app("org.example.player"));
    const auto state = h.chain->switchState();
    const auto assignment = h.chain->activeAssignment();
    h.start(defaultMic());
    EXPECT_EQ(h.chain->switchState(), state) << "a source is already active";
    EXPECT_EQ(h.chain->activeAssignment(), assignment);
    EXPECT_EQ(h.chain->operationGeneration(), 1);

    ChainHarness asleep;
    asleep.sleep(2);
    asleep.start(defaultMic());
    EXPECT_EQ(asleep.chain->switchState(), State::idle());
    EXPECT_EQ(asleep.chain->operationGeneration(), 0);
    EXPECT_EQ(asleep.coordinator->resolveCalls, 0);
    EXPECT_TRUE(asleep.sink->records.empty());
}

TEST(SourceChain, AStartWhoseSourceCannotBeResolvedFailsWithoutTouchingAnything)
{
    ChainHarness h;
    h.coordinator->resolutions.push_back(std::unexpected(Category::permissionRequired));
    h.start(defaultMic());
    EXPECT_EQ(h.chain->switchState(),
              State::failedStopped(Kind::initialStart, SourceControlFailure::source(Category::permissionRequired)));
    EXPECT_EQ(h.coordinator->starts, 0);
    EXPECT_TRUE(h.listener->installs.empty());
    EXPECT_EQ(h.sink->events(), (std::vector<std::string>{"sourceStartStarted", "sourceStartFinished"}));
    EXPECT_EQ(h.sink->records[1].outcome, core::SafeDiagnosticOutcome::failedStopped);
    EXPECT_EQ(h.sink->records[1].safeFailure, Category::permissionRequired);
}

TEST(SourceChain, AFailedStartIsUndoneAsFarAsItGot)
{
    const auto providerFailure = SourceControlFailure::provider(providers::ProviderStartupFailure(
        providers::ModelProviderFailure::fromTemplate(
            providers::ModelProviderFailureCategory::network, models::ModelStage::transcription,
            models::ModelProfileID{"apple.speech"}, providers::ProviderID{"openai.official.v1"}),
        std::nullopt));
    for (const auto fail : {FakeCoordinator::Fail::beforeCommit, FakeCoordinator::Fail::afterCommit}) {
        const bool committed = fail == FakeCoordinator::Fail::afterCommit;
        ChainHarness h;
        h.coordinator->fail = fail;
        h.coordinator->failure = providerFailure;
        h.start(defaultMic());
        EXPECT_EQ(h.chain->switchState(), State::failedStopped(Kind::initialStart, providerFailure)) << committed;
        EXPECT_FALSE(h.chain->activeAssignment()) << committed;
        EXPECT_FALSE(gateActive(h)) << committed;
        EXPECT_FALSE(h.intervals->hasOpenInterval()) << committed;
        EXPECT_EQ(h.chain->sourceEpoch(), committed ? 1 : 0);
        EXPECT_EQ(h.sink->records.back().safeFailure, Category::captureStartFailed) << "a provider failure's receipt";
        EXPECT_TRUE(h.listener->installs.empty());
    }
}

// A sleep while a start is activating, before its commit: the scope the chain offers names the
// start, so the start's own ending fails it (with one receipt) instead of leaving it "switching".
TEST(SourceChain, ASleepDuringAnInitialStartEndsItAsInterruptedWithOneReceipt)
{
    ChainHarness h;
    runtime::OneShot<void> release;
    h.coordinator->holdBeforeCommit = release;
    auto starting = h.chain->requestInitialStart(defaultMic());
    ASSERT_TRUE(h.main.runUntil([&] { return h.coordinator->starts == 1; }));
    ASSERT_EQ(h.chain->switchState(), State::switching(Kind::initialStart, SafeSourceKind::microphoneDefault));

    const auto scope = h.chain->sleepCaptureScope();
    ASSERT_TRUE(std::holds_alternative<SleepCaptureScope::PendingInitialStart>(scope.value));
    const auto& pending = std::get<SleepCaptureScope::PendingInitialStart>(scope.value);
    EXPECT_EQ(pending.operationID, h.chain->currentOperationIDForTesting());
    EXPECT_EQ(pending.targetAssignmentID, h.chain->currentTargetAssignmentIDForTesting());
    ASSERT_TRUE(h.sleep(2));

    release.complete();
    h.run(starting);
    ASSERT_EQ(h.coordinator->commits.size(), 1u);
    EXPECT_FALSE(h.coordinator->commits[0]) << "the commit was refused";
    EXPECT_EQ(h.chain->switchState(),
              State::failedStopped(Kind::initialStart, SourceControlFailure::source(Category::captureInterrupted)));
    EXPECT_FALSE(h.chain->activeAssignment());
    EXPECT_EQ(h.sink->events(), (std::vector<std::string>{"sourceStartStarted", "sourceStartFinished"}));
    EXPECT_EQ(h.sink->records[1].safeFailure, Category::captureInterrupted);
    EXPECT_FALSE(h.chain->currentOperationIDForTesting());

    // With nothing starting or bound the scope is idle; with a bound source, active.
    EXPECT_TRUE(std::holds_alternative<SleepCaptureScope::Idle>(h.chain->sleepCaptureScope().value));
    h.wake(3);
    h.start(defaultMic());
    EXPECT_TRUE(std::holds_alternative<SleepCaptureScope::Active>(h.chain->sleepCaptureScope().value));
}

TEST(SourceChain, AnExplicitSwitchMovesToTheNewSourceAndLeavesTheDefaultInput)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto first = *h.chain->activeAssignment();
    h.chain->setDraftSelection(app("org.example.player"));
    const auto applied = *h.chain->pendingDraft();
    auto switching = h.chain->requestExplicitSwitch(applied);
    h.chain->setDraftSelection(device("usb-1"));  // picked while the switch runs
    h.run(switching);

    EXPECT_EQ(h.chain->switchState(), State::completed(Kind::explicitSwitch, SafeSourceKind::applicationAudio));
    const auto& second = *h.chain->activeAssignment();
    EXPECT_NE(second.assignmentID, first.assignmentID);
    EXPECT_EQ(second.sourceEpoch, 2);
    EXPECT_EQ(second.selection, app("org.example.player"));
    EXPECT_EQ(gateActive(h), second.assignmentID);
    EXPECT_EQ(h.intervals->opened.size(), 2u);
    EXPECT_TRUE(h.intervals->hasOpenInterval());
    ASSERT_TRUE(h.chain->pendingDraft()) << "the newer pick stays pending";
    EXPECT_EQ(h.chain->pendingDraft()->selection, device("usb-1"));
    EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID());
    EXPECT_EQ(h.listener->deactivations, 1);

    // And back: registered again under a newer generation.
    const auto generation = h.listenerGeneration();
    h.switchTo(defaultMic());
    EXPECT_FALSE(h.chain->pendingDraft());
    ASSERT_EQ(h.listener->installs.size(), 2u);
    EXPECT_EQ(h.listener->installs[1].generation, generation + 1);
}

TEST(SourceChain, SwitchesToTheSameSourceStaleDraftsAndSwitchesWithoutASourceAreRefused)
{
    ChainHarness h;
    h.start(device("usb-1", "USB Mic"));
    const auto state = h.chain->switchState();
    h.switchTo(device("usb-1", "Renamed"));
    EXPECT_EQ(h.chain->switchState(), state);
    EXPECT_EQ(h.chain->operationGeneration(), 1);

    // Made before a stop that runs ahead of it.
    const auto draft = h.chain->setDraftSelection(app("org.example.player"));
    auto stopping = h.chain->requestStop();
    auto switching = h.chain->requestExplicitSwitch(draft);
    h.run(switching);
    EXPECT_TRUE(stopping.isDone());
    EXPECT_EQ(h.chain->switchState(), State::idle());
    EXPECT_EQ(h.chain->operationGeneration(), 1);

    h.switchTo(app("org.example.player"));  // a fresh draft, but nothing is running
    EXPECT_EQ(h.chain->switchState(), State::idle());
    EXPECT_EQ(h.coordinator->switches, 0);
}

TEST(SourceChain, ATargetThatCannotBeResolvedKeepsTheRunningSource)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto assignment = h.chain->activeAssignment();
    const auto installs = h.listener->installs.size();
    h.coordinator->resolutions.push_back(std::unexpected(Category::sourceUnavailable));
    h.switchTo(app("org.example.gone"));

    EXPECT_EQ(h.chain->switchState(), State::preflightRejected(Category::sourceUnavailable));
    EXPECT_EQ(h.chain->activeAssignment(), assignment);
    EXPECT_TRUE(h.intervals->hasOpenInterval());
    EXPECT_TRUE(h.chain->pendingDraft()) << "the refused draft stays";
    EXPECT_EQ(h.coordinator->switches, 0);
    EXPECT_EQ(h.listener->installs.size(), installs);
    EXPECT_EQ(h.listener->deactivations, 0);
    EXPECT_EQ(h.sink->records.back().outcome, core::SafeDiagnosticOutcome::preflightRejected);
}

TEST(SourceChain, AFailedSwitchStopsCaptureBeforeOrAfterItsCommit)
{
    for (const auto fail : {FakeCoordinator::Fail::beforeCommit, FakeCoordinator::Fail::afterCommit}) {
        ChainHarness h;
        h.start(defaultMic());
        h.coordinator->fail = fail;
        h.switchTo(app("org.example.player"));
        const auto failure = SourceControlFailure::source(Category::captureStartFailed);
        EXPECT_EQ(h.chain->switchState(), State::failedStopped(Kind::explicitSwitch, failure));
        EXPECT_FALSE(h.chain->activeAssignment());
        EXPECT_FALSE(gateActive(h));
        EXPECT_FALSE(h.intervals->hasOpenInterval());
        EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID()) << "nothing left to follow";
        EXPECT_EQ(h.sink->records.back().event, "sourceSwitchFinished");
        EXPECT_EQ(h.sink->records.back().outcome, core::SafeDiagnosticOutcome::failedStopped);
    }
}

TEST(SourceChain, ASleepDuringASwitchLeavesTheStateToTheSleepHandling)
{
    ChainHarness h;
    h.start(defaultMic());
    runtime::OneShot<void> release;
    h.coordinator->holdBeforeCommit = release;
    auto switching = h.chain->requestExplicitSwitch(h.chain->setDraftSelection(app("org.example.player")));
    ASSERT_TRUE(h.main.runUntil([&] { return h.coordinator->switches == 1; }));
    const auto scope = h.chain->sleepCaptureScope();
    ASSERT_TRUE(std::holds_alternative<SleepCaptureScope::Active>(scope.value));
    EXPECT_EQ(std::get<SleepCaptureScope::Active>(scope.value).supersededOperationID,
              h.chain->currentOperationIDForTesting());
    h.sleep(2);
    const auto records = h.sink->records.size();

    release.complete();
    h.run(switching);
    EXPECT_EQ(h.chain->switchState(), State::switching(Kind::explicitSwitch, SafeSourceKind::applicationAudio));
    EXPECT_FALSE(h.chain->activeAssignment());
    EXPECT_FALSE(h.intervals->hasOpenInterval());
    EXPECT_EQ(h.sink->records.size(), records) << "no receipt";
}

TEST(SourceChain, RequestsRunOneAfterAnotherEvenWhenTheFirstSuspends)
{
    ChainHarness h(true);
    runtime::OneShot<void> release;
    h.probe->holdAt = 4;  // the start holds after its commit, before its completion
    h.probe->release = release;
    auto starting = h.chain->requestInitialStart(defaultMic());
    auto switching = h.chain->requestExplicitSwitch(h.chain->setDraftSelection(app("org.example.player")));
    ASSERT_TRUE(h.main.runUntil([&] { return h.probe->seen.size() == 4; }));
    EXPECT_EQ(h.probe->seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(h.coordinator->switches, 0);

    release.complete();
    h.run(switching);
    EXPECT_TRUE(starting.isDone());
    EXPECT_EQ(h.chain->switchState(), State::completed(Kind::explicitSwitch, SafeSourceKind::applicationAudio));
    EXPECT_EQ(h.probe->seen, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora::capture::testing
