// The generation gate: power events and catalog leases, the currency of commit leases across a
// sleep and an assignment change, quiescence, interruption reports, the activation guard, and the
// records' own equality.

#include "capture/source_gate/source_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::capture {

// Writes the inputs nothing in the system writes, so that the rules that read them can be tested.
struct SourceControlGateTesting {
    static void fileClaim(SourceControlGate& gate, const Uuid& assignmentID, std::int64_t sourceEpoch,
                          CaptureInterruptionClaimState state = CaptureInterruptionClaimState::pending)
    {
        CaptureInterruptionClaim claim;
        claim.claimID = platform::randomUuid();
        claim.assignmentID = assignmentID;
        claim.sourceSessionGeneration = sourceEpoch;
        claim.owner = {CaptureInterruptionOwner::SourceEvent{platform::randomUuid()}};
        claim.state = state;
        gate.claims_[assignmentID] = claim;
    }
    static void advanceCaptureInterruptionGeneration(SourceControlGate& gate) { ++gate.captureInterruptionGeneration_; }
    static void setStoppingInterrupted(SourceControlGate& gate) { gate.stoppingInterrupted_ = true; }
};

namespace {

using Kind = SourceControlOperationKind;
using Testing = SourceControlGateTesting;

// A gate awake since launch, its lock held throughout (it is recursive).
struct AwakeGate {
    AwakeGate() { gate.recordLaunchAwake(); }

    // Accepts an operation the way the chain does: a lease with the live snapshots, made current.
    SourceControlCommitLease accept(Kind kind, std::optional<Uuid> from = std::nullopt)
    {
        SourceControlCommitLease lease{
            kind, platform::randomUuid(), ++operations, gate.sleepGeneration(), gate.captureInterruptionGeneration(),
            from, platform::randomUuid()};
        gate.setCurrentLease(lease);
        return lease;
    }

    std::optional<SleepInterruptionIntent> sleep(std::int64_t generation)
    {
        return gate.acceptSleepEvent(generation, {SleepCaptureScope::Idle{}});
    }

    // The application state's wake, step by step.
    void wake(std::int64_t generation)
    {
        gate.observeWake(generation);
        gate.markIntentCleanupTerminal();
        gate.retireSleepIntentIfAwake();
        gate.clearStoppingInterrupted();
    }

    // The guard's answer, and whether its body ran.
    std::pair<bool, bool> guard(const SourceControlCommitLease& lease)
    {
        bool ran = false;
        const bool admitted = gate.runActivationGuard(lease, [&] { ran = true; });
        return {admitted, ran};
    }

    SourceControlGate gate;
    std::lock_guard<std::recursive_mutex> held{gate.lock()};
    std::int64_t operations = 0;
};

class AwakeSourceControlGate : public ::testing::Test, protected AwakeGate { };

TEST(SourceControlGate, BeforeTheLaunchWiringNothingIsIssuedOrAccepted)
{
    SourceControlGate gate;
    std::lock_guard guard(gate.lock());
    EXPECT_FALSE(gate.issueCatalogPowerObservationLease());
    EXPECT_FALSE(gate.isQuiescent());
    EXPECT_EQ(gate.powerObservation(), (SleepPowerObservationState{0, PowerObservation::sleeping, false}));
    // A power event before the wiring wins over it.
    gate.observeWake(3);
    gate.recordLaunchAwake();
    EXPECT_EQ(gate.powerObservation().latestPowerEventGeneration, 3);
}

TEST_F(AwakeSourceControlGate, SleepEventsAreNumberedAndTheFirstIntentStands)
{
    const auto listenerGeneration = gate.defaultListenerGeneration();
    const auto first = sleep(2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->acceptedEventGeneration, 2);
    EXPECT_EQ(first->acceptedSleepGeneration, 1);
    EXPECT_EQ(first->acceptedAutomaticWorkGeneration, 1);
    EXPECT_EQ(gate.defaultListenerGeneration(), listenerGeneration + 1);
    EXPECT_TRUE(gate.sleepPending());

    EXPECT_FALSE(sleep(2)) << "not newer than the latest event";
    const auto second = gate.acceptSleepEvent(
        3, {SleepCaptureScope::PendingInitialStart{platform::randomUuid(), platform::randomUuid()}});
    EXPECT_EQ(second, first) << "a second will-sleep returns the intent it found, scope and all";
    EXPECT_EQ(gate.sleepGeneration(), 1);
    EXPECT_EQ(gate.automaticWorkGeneration(), 1);
    EXPECT_EQ(gate.powerObservation().latestPowerEventGeneration, 3);

    // A stale wake changes nothing: still asleep, the intent stays.
    wake(3);
    EXPECT_TRUE(gate.currentSleepIntent());
    wake(4);
    EXPECT_FALSE(gate.currentSleepIntent());
    EXPECT_FALSE(gate.sleepPending());
    EXPECT_TRUE(gate.isQuiescent());
}

TEST_F(AwakeSourceControlGate, ACatalogLeaseLivesUntilTheNextSleepAndNeverAfter)
{
    const auto lease = gate.issueCatalogPowerObservationLease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->powerEventGeneration, 1);
    EXPECT_TRUE(gate.validateCatalogPowerObservationLease(*lease));

    auto foreign = *lease;
    foreign.capability.gateIdentity = platform::randomUuid();
    auto expectingSleep = *lease;
    expectingSleep.expectedState = PowerObservation::sleeping;
    auto mismatched = *lease;
    mismatched.capability.issuedGeneration = 0;
    for (const auto* bad : {&foreign, &expectingSleep, &mismatched})
        EXPECT_FALSE(gate.validateCatalogPowerObservationLease(*bad));

    sleep(2);
    EXPECT_FALSE(gate.issueCatalogPowerObservationLease());
    EXPECT_FALSE(gate.validateCatalogPowerObservationLease(*lease));
    gate.observeWake(3);
    EXPECT_FALSE(gate.issueCatalogPowerObservationLease()) << "awake, but the intent is not retired yet";
    gate.markIntentCleanupTerminal();
    gate.retireSleepIntentIfAwake();
    EXPECT_FALSE(gate.validateCatalogPowerObservationLease(*lease)) << "issued before the sleep";
    const auto renewed = gate.issueCatalogPowerObservationLease();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->powerEventGeneration, 3);
    EXPECT_TRUE(gate.validateCatalogPowerObservationLease(*renewed));
}

TEST_F(AwakeSourceControlGate, ACommitLeaseAcceptedBeforeASleepNeverCommitsAfterIt)
{
    const auto lease = accept(Kind::initialStart);
    EXPECT_TRUE(gate.isLeaseCurrent(lease)) << "an initial start needs no active assignment";
    sleep(2);
    EXPECT_FALSE(gate.isLeaseCurrent(lease));
    EXPECT_FALSE(gate.isQuiescent());
    wake(3);
    EXPECT_FALSE(gate.isLeaseCurrent(lease)) << "its sleep snapshot is old";
    EXPECT_FALSE(gate.withCurrentLease(lease, [] { return 1; }));
    EXPECT_EQ(gate.withCurrentLease(accept(Kind::initialStart), [] { return 7; }), 7);
}

TEST_F(AwakeSourceControlGate, ASwitchLeaseIsCurrentFromItsSourceToItsTarget)
{
    const Uuid from = platform::randomUuid();
    gate.commitActiveSource(from, 1, SafeSourceKind::microphoneDefault);
    const auto lease = accept(Kind::explicitSwitch, from);
    EXPECT_TRUE(gate.isLeaseCurrent(lease));
    gate.commitActiveSource(lease.targetAssignmentID, 2, SafeSourceKind::systemAudio);
    EXPECT_TRUE(gate.isLeaseCurrent(lease)) << "once committed";
    gate.commitActiveSource(platform::randomUuid(), 3, SafeSourceKind::systemAudio);
    EXPECT_FALSE(gate.isLeaseCurrent(lease));
    gate.clearActiveSource();
    EXPECT_FALSE(gate.isLeaseCurrent(lease));
    EXPECT_FALSE(gate.currentLease()) << "the stop drops the lease";

    // A newer acceptance replaces the lease.
    gate.commitActiveSource(from, 4, SafeSourceKind::microphoneDefault);
    const auto older = accept(Kind::explicitSwitch, from);
    accept(Kind::explicitSwitch, from);
    EXPECT_FALSE(gate.isLeaseCurrent(older));
}

TEST_F(AwakeSourceControlGate, InterruptionsAreReportedOnlyForTheBoundAssignmentWhileAwake)
{
    const Uuid bound = platform::randomUuid();
    gate.commitActiveSource(bound, 1, SafeSourceKind::applicationAudio);
    EXPECT_TRUE(gate.isCaptureInterruptionReportable(0, bound));
    EXPECT_FALSE(gate.isCaptureInterruptionReportable(0, platform::randomUuid()));
    EXPECT_FALSE(gate.isCaptureInterruptionReportable(1, bound));
    Testing::fileClaim(gate, bound, 1);
    EXPECT_FALSE(gate.isCaptureInterruptionReportable(0, bound)) << "claimed";
    gate.clearActiveSource();
    EXPECT_TRUE(gate.claims().empty());
    EXPECT_FALSE(gate.isCaptureInterruptionReportable(0, bound));

    gate.commitActiveSource(bound, 2, SafeSourceKind::applicationAudio);
    sleep(2);
    EXPECT_FALSE(gate.isCaptureInterruptionReportable(0, bound)) << "a sleep is pending";
}

TEST_F(AwakeSourceControlGate, QuiescenceWaitsForPendingClaimsAndTheStoppingFlag)
{
    const Uuid bound = platform::randomUuid();
    gate.commitActiveSource(bound, 5, SafeSourceKind::systemAudio);
    Testing::fileClaim(gate, bound, 5);
    EXPECT_FALSE(gate.isQuiescent());
    EXPECT_FALSE(gate.whenQuiescent([] { return true; }));
    Testing::fileClaim(gate, bound, 5, CaptureInterruptionClaimState::terminalTombstone);
    EXPECT_TRUE(gate.isQuiescent()) << "a tombstone does not block";
    Testing::setStoppingInterrupted(gate);
    EXPECT_FALSE(gate.isQuiescent());
    gate.clearStoppingInterrupted();
    EXPECT_TRUE(gate.isQuiescent());

    // A commit keeps only the claims of the new assignment at its epoch.
    const Uuid next = platform::randomUuid();
    Testing::fileClaim(gate, next, 6);
    Testing::fileClaim(gate, platform::randomUuid(), 6);
    gate.commitActiveSource(next, 6, SafeSourceKind::systemAudio);
    ASSERT_EQ(gate.claims().size(), 1u);
    EXPECT_EQ(gate.claims().begin()->first, next);
    gate.commitActiveSource(next, 7, SafeSourceKind::systemAudio);
    EXPECT_TRUE(gate.claims().empty());
}

TEST(SourceControlGate, TheActivationGuardRunsItsBodyOnlyForACurrentLease)
{
    const Uuid from = platform::randomUuid();
    struct Case {
        std::string name;
        std::function<SourceControlCommitLease(AwakeGate&)> arrange;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"current switch", [&](AwakeGate& t) { return t.accept(Kind::explicitSwitch, from); }, true},
        {"initial start with nothing bound",
         [&](AwakeGate& t) {
             t.gate.clearActiveSource();
             return t.accept(Kind::initialStart);
         },
         true},
        {"sleep after the lease",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             t.sleep(2);
             return lease;
         },
         false},
        {"capture interrupted after the lease",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             Testing::advanceCaptureInterruptionGeneration(t.gate);
             return lease;
         },
         false},
        {"claim on the source",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             Testing::fileClaim(t.gate, from, 1);
             return lease;
         },
         false},
        {"claim on the target",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             Testing::fileClaim(t.gate, lease.targetAssignmentID, 1, CaptureInterruptionClaimState::terminalTombstone);
             return lease;
         },
         false},
        {"neither source nor target bound",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             t.gate.commitActiveSource(platform::randomUuid(), 2, SafeSourceKind::systemAudio);
             return lease;
         },
         false},
        {"target already bound",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::defaultRebind, from);
             t.gate.commitActiveSource(lease.targetAssignmentID, 2, SafeSourceKind::microphoneDefault);
             return lease;
         },
         true},
        {"other kind than the current lease",
         [&](AwakeGate& t) {
             auto lease = t.accept(Kind::explicitSwitch, from);
             lease.kind = Kind::defaultRebind;
             return lease;
         },
         false},
    };
    for (const auto& c : cases) {
        AwakeGate t;  // each row on a gate of its own, awake with `from` bound
        t.gate.commitActiveSource(from, 1, SafeSourceKind::microphoneDefault);
        const auto lease = c.arrange(t);
        const auto [admitted, ran] = t.guard(lease);
        EXPECT_EQ(admitted, c.admitted) << c.name;
        EXPECT_EQ(ran, c.admitted) << c.name << ": the body runs exactly when admitted";
    }
}

TEST(SourceControlRecords, EqualityTakesEveryFieldAndEveryCase)
{
    const Uuid id = platform::randomUuid();
    SourceControlCommitLease lease{Kind::explicitSwitch, id, 3, 1, 0, id, id};
    auto otherSnapshot = lease;
    otherSnapshot.sleepGenerationSnapshot = 2;
    EXPECT_NE(lease, otherSnapshot);
    EXPECT_NE(std::hash<SourceControlCommitLease>{}(lease), std::hash<SourceControlCommitLease>{}(otherSnapshot));

    const SleepCaptureScope bare{SleepCaptureScope::Active{id, std::nullopt, std::nullopt, id}};
    const SleepCaptureScope full{SleepCaptureScope::Active{id, id, id, id}};
    EXPECT_NE(bare, full);

    EXPECT_NE(CaptureInterruptionOwner{{CaptureInterruptionOwner::SourceEvent{id}}},
              CaptureInterruptionOwner{{CaptureInterruptionOwner::SleepIntent{id}}});
    const TerminalReceiptOwner owners[] = {{TerminalReceiptOwner::SourceOperationLease{id}},
                                           {TerminalReceiptOwner::SleepIntent{id}},
                                           {TerminalReceiptOwner::CaptureInterruptionClaim{id}}};
    EXPECT_NE(owners[0], owners[1]);
    EXPECT_NE(owners[1], owners[2]);
    EXPECT_NE(owners[0], owners[2]);

    const OperationTerminalReceipt receipt{owners[0],
                                           TerminalReceiptFamily::switchFamily,
                                           core::SafeDiagnosticOutcome::failedStopped,
                                           core::SafeSourceFailureCategory::captureStartFailed,
                                           SafeSourceKind::systemAudio,
                                           true};
    auto withoutInvariant = receipt;
    withoutInvariant.emitNoFallbackInvariant = false;
    EXPECT_NE(receipt, withoutInvariant);
    EXPECT_EQ(json::enumToString(TerminalReceiptFamily::switchFamily), "switch");
}

}  // namespace
}  // namespace velmora::capture
