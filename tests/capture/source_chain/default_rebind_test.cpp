// Following the system default input: which reports are accepted, the one rebind they queue, the
// carry-over of a change reported during a rebind, sleeps between a report and its rebind, the
// listener's registration retries and the reconciliation's retries on the manual clock.

#include "chain_harness.hpp"

namespace velmora::capture::testing {
namespace {

using namespace std::chrono_literals;
using State = SourceSwitchState;
using Category = SafeSourceFailureCategory;

TEST(DefaultRebind, ReportsFiveThenSixQueueOneRebindThatTakesSix)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto first = *h.chain->activeAssignment();
    const auto generation = h.listenerGeneration();
    h.coordinator->defaultDevice = "mic-b";

    EXPECT_TRUE(h.report(generation, first.assignmentID, 5));
    EXPECT_TRUE(h.report(generation, first.assignmentID, 6));
    EXPECT_EQ(h.chain->pendingDefaultRebind(),
              (SourceControlChain::PendingDefaultRebind{generation, 0, first.assignmentID, 6}));
    EXPECT_EQ(h.rebindRequests, 1);
    h.settle();

    EXPECT_EQ(h.coordinator->switches, 1);
    EXPECT_EQ(h.chain->switchState(), State::completed(Kind::defaultRebind, SafeSourceKind::microphoneDefault));
    const auto& second = *h.chain->activeAssignment();
    EXPECT_EQ(second.sourceEpoch, 2);
    EXPECT_EQ(second.captureRecipe.resolvedDeviceUID(), "mic-b");
    EXPECT_EQ(h.chain->registeredDefaultListenerAssignmentID(), second.assignmentID);
    EXPECT_EQ(h.listener->installs.back().generation, generation + 1);
    EXPECT_EQ(h.chain->pendingDefaultRebindMarkerCount(), 0);
    EXPECT_FALSE(h.chain->pendingDefaultRebind());
    EXPECT_EQ(h.sink->records.back().event, "sourceSwitchFinished");
}

TEST(DefaultRebind, StaleReportsAreRefused)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto assignment = h.chain->activeAssignment()->assignmentID;
    const auto generation = h.listenerGeneration();
    EXPECT_TRUE(h.chain->acceptDefaultInputChange(generation, assignment, 5));
    struct Case {
        const char* name;
        std::int64_t generation;
        Uuid assignment;
        std::int64_t sequence;
    };
    const std::vector<Case> refused = {
        {"repeated sequence", generation, assignment, 5},
        {"older sequence", generation, assignment, 4},
        {"older generation", generation - 1, assignment, 9},
        {"another assignment", generation, platform::randomUuid(), 9},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(h.chain->acceptDefaultInputChange(c.generation, c.assignment, c.sequence)) << c.name;
    EXPECT_EQ(h.chain->pendingDefaultRebind()->sequence, 5);

    // A chosen device does not follow the default at all.
    ChainHarness chosen;
    chosen.start(device("usb-1"));
    EXPECT_FALSE(chosen.chain->acceptDefaultInputChange(chosen.listenerGeneration(),
                                                        chosen.chain->activeAssignment()->assignmentID, 1));
    EXPECT_TRUE(chosen.listener->installs.empty());
}

// A change reported while a rebind runs, by the listener still registered for the old assignment:
// accepted, carried over to the new assignment and registration, and taken by exactly one follow-up
// rebind, which switches again.
TEST(DefaultRebind, AChangeDuringARebindGivesOneFollowUp)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto first = h.chain->activeAssignment()->assignmentID;
    const auto generation = h.listenerGeneration();
    runtime::OneShot<void> release;
    h.coordinator->holdAfterCommit = release;
    h.coordinator->defaultDevice = "mic-b";
    h.report(generation, first, 1);
    ASSERT_TRUE(h.main.runUntil([&] { return h.coordinator->commits.size() == 2; }));
    ASSERT_NE(h.chain->activeAssignment()->assignmentID, first) << "the rebind has committed";

    h.coordinator->defaultDevice = "mic-c";
    EXPECT_TRUE(h.report(generation, first, 2)) << "the old registration still speaks";
    EXPECT_EQ(h.rebindRequests, 2);
    release.complete();
    h.settle();

    EXPECT_EQ(h.coordinator->switches, 2);
    EXPECT_EQ(h.rebindRequests, 2);
    EXPECT_EQ(h.chain->sourceEpoch(), 3);
    EXPECT_EQ(h.chain->activeAssignment()->captureRecipe.resolvedDeviceUID(), "mic-c");
    EXPECT_EQ(h.chain->switchState(), State::completed(Kind::defaultRebind, SafeSourceKind::microphoneDefault));
    EXPECT_FALSE(h.chain->pendingDefaultRebind());
}

TEST(DefaultRebind, ASleepBetweenAReportAndItsRebindHoldsOrDropsIt)
{
    ChainHarness h;
    h.start(defaultMic());
    const auto assignment = h.chain->activeAssignment()->assignmentID;
    const auto generation = h.listenerGeneration();
    ASSERT_TRUE(h.chain->acceptDefaultInputChange(generation, assignment, 1));
    h.sleep(2);

    h.run(h.chain->requestDefaultRebind());
    EXPECT_TRUE(h.chain->pendingDefaultRebind()) << "kept while the sleep is pending";
    EXPECT_EQ(h.coordinator->switches, 0);

    h.wake(3);
    h.run(h.chain->requestDefaultRebind());
    EXPECT_FALSE(h.chain->pendingDefaultRebind()) << "dropped: automatic work from before the sleep";
    EXPECT_EQ(h.coordinator->switches, 0);
    EXPECT_EQ(h.chain->activeAssignment()->assignmentID, assignment);
}

TEST(DefaultRebind, ADefaultThatCannotBeResolvedStopsCapture)
{
    ChainHarness h;
    h.start(defaultMic());
    ASSERT_TRUE(
        h.chain->acceptDefaultInputChange(h.listenerGeneration(), h.chain->activeAssignment()->assignmentID, 1));
    h.coordinator->resolutions.push_back(std::unexpected(Category::catalogRefreshFailed));
    h.run(h.chain->requestDefaultRebind());

    EXPECT_EQ(h.chain->switchState(),
              State::failedStopped(Kind::defaultRebind, SourceControlFailure::source(Category::catalogRefreshFailed)));
    EXPECT_FALSE(h.chain->activeAssignment());
    EXPECT_FALSE(h.intervals->hasOpenInterval());
    EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID());
    EXPECT_EQ(h.listener->deactivations, 1);
    EXPECT_EQ(h.sink->records.back().event, "sourceSwitchFinished");
    EXPECT_EQ(h.sink->records.back().outcome, core::SafeDiagnosticOutcome::failedStopped);
    EXPECT_EQ(h.sink->records.back().safeFailure, Category::catalogRefreshFailed);
}

TEST(DefaultRebind, AFailedSwitchStopsCaptureAndASleepLeavesItToTheSleepHandling)
{
    struct Case {
        const char* name;
        FakeCoordinator::Fail fail;
        bool sleeps;  // a sleep is accepted while the switch waits for its commit
        State expected;
        bool receipt;
    };
    const std::vector<Case> cases = {
        {"switch fails", FakeCoordinator::Fail::beforeCommit, false,
         State::failedStopped(Kind::defaultRebind, SourceControlFailure::source(Category::captureStartFailed)), true},
        {"fails after its commit", FakeCoordinator::Fail::afterCommit, false,
         State::failedStopped(Kind::defaultRebind, SourceControlFailure::source(Category::captureStartFailed)), true},
        {"commit refused by a sleep", FakeCoordinator::Fail::never, true, State::rebindingDefault(), false},
    };
    for (const auto& c : cases) {
        ChainHarness h;
        h.start(defaultMic());
        ASSERT_TRUE(
            h.chain->acceptDefaultInputChange(h.listenerGeneration(), h.chain->activeAssignment()->assignmentID, 1));
        const auto records = h.sink->records.size();
        h.coordinator->fail = c.fail;
        runtime::OneShot<void> release;
        h.coordinator->holdBeforeCommit = release;
        auto rebinding = h.chain->requestDefaultRebind();
        ASSERT_TRUE(h.main.runUntil([&] { return h.coordinator->switches == 1; }));
        if (c.sleeps)
            h.sleep(2);
        release.complete();
        h.run(rebinding);

        EXPECT_EQ(h.chain->switchState(), c.expected) << c.name;
        EXPECT_FALSE(h.chain->activeAssignment()) << c.name;
        EXPECT_FALSE(h.intervals->hasOpenInterval()) << c.name;
        EXPECT_EQ(h.sink->records.size(), records + (c.receipt ? 2 : 1))
            << c.name << ": started, and finished when not interrupted";
        EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID()) << c.name;
    }
}

TEST(DefaultRebind, AFailedRegistrationIsRetriedAfterOneTwoAndFourSeconds)
{
    ChainHarness h;
    h.listener->answers = {false, false, false, false};
    h.start(defaultMic());
    const auto assignment = h.chain->activeAssignment()->assignmentID;
    EXPECT_FALSE(h.chain->registeredDefaultListenerAssignmentID());
    EXPECT_EQ(h.chain->listenerRetryFailedAssignmentID(), assignment);

    for (const auto pause : {1s, 2s, 4s}) {
        ASSERT_TRUE(h.main.runUntil([&] { return h.clock->sleeperCount() == 1; }));
        const auto installs = h.listener->installs.size();
        h.clock->advance(pause - 1ms);
        h.main.context().poll();
        EXPECT_EQ(h.listener->installs.size(), installs) << "not before " << pause.count() << " s";
        h.clock->advance(1ms);
        ASSERT_TRUE(h.main.runUntil([&] { return h.listener->installs.size() == installs + 1; }));
        h.settle();
    }
    EXPECT_EQ(h.clock->sleeperCount(), 0u) << "three retries, then no more";
    EXPECT_EQ(h.chain->listenerRetryAttempts(), 3);

    // A later synchronisation (here: after a stop and a new start) begins the back-off again.
    h.stop();
    EXPECT_EQ(h.chain->listenerRetryAttempts(), 0);
    h.start(defaultMic());
    EXPECT_EQ(h.chain->registeredDefaultListenerAssignmentID(), h.chain->activeAssignment()->assignmentID);
}

TEST(DefaultRebind, ReconciliationRetriesAfterHalfOneAndTwoSecondsThenReportsSequenceZero)
{
    ChainHarness h;
    h.passReports = false;
    // The start's own resolution, then four failed refreshes for the reconciliation.
    h.coordinator->resolutions = {h.coordinator->recipeOf(defaultMic())};
    for (int i = 0; i < 4; ++i)
        h.coordinator->resolutions.push_back(std::unexpected(Category::catalogRefreshFailed));
    h.start(defaultMic());
    const auto assignment = h.chain->activeAssignment()->assignmentID;
    const auto generation = h.listenerGeneration();

    for (const auto pause : {500ms, 1000ms, 2000ms}) {
        ASSERT_TRUE(h.main.runUntil([&] { return h.clock->sleeperCount() == 1; }));
        EXPECT_TRUE(h.reports.empty());
        const int resolved = h.coordinator->resolveCalls;
        h.clock->advance(pause);
        ASSERT_TRUE(h.main.runUntil([&] { return h.coordinator->resolveCalls == resolved + 1; }));
    }
    ASSERT_TRUE(h.main.runUntil([&] { return !h.reports.empty(); }));
    h.main.context().poll();
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].generation, generation);
    EXPECT_EQ(h.reports[0].assignmentID, assignment);
    EXPECT_EQ(h.reports[0].sequence, 0);
    EXPECT_EQ(h.chain->reconcileRetryAttempts(), 0);
    EXPECT_EQ(h.clock->sleeperCount(), 0u);
}

TEST(DefaultRebind, ReconciliationReportsOnlyARealChange)
{
    struct Case {
        const char* name;
        std::optional<CaptureRecipeResolution> reconciled;  // nothing: the default as the start found it
        bool reported;
    };
    const std::vector<Case> cases = {
        {"same device", std::nullopt, false},
        {"interrupted", CaptureRecipeResolution(std::unexpected(Category::captureInterrupted)), false},
        {"another device",
         CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::systemDefault(), "mic-z", 2}}, true},
        {"no default any more", CaptureRecipeResolution(std::unexpected(Category::sourceUnavailable)), true},
    };
    for (const auto& c : cases) {
        ChainHarness h;
        h.passReports = false;
        h.coordinator->resolutions = {h.coordinator->recipeOf(defaultMic())};
        if (c.reconciled)
            h.coordinator->resolutions.push_back(*c.reconciled);
        h.start(defaultMic());
        h.settle();
        EXPECT_EQ(h.reports.size(), c.reported ? 1u : 0u) << c.name;
        EXPECT_EQ(h.clock->sleeperCount(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace velmora::capture::testing
