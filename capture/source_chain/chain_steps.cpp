// The steps every source operation is built from: acceptance, the commit closure, the terminal
// steps, the endings of an interrupted operation and the receipt's diagnostic.

#include "capture/source_chain/source_control_chain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velmora::capture {

using Family = TerminalReceiptFamily;

// ---- acceptance ---------------------------------------------------------------------------------

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptInitialStartWhenQuiescent(const AudioSourceSelection& selection, const Uuid& operationID)
{
    std::lock_guard guard(gate_->lock());
    auto accepted = gate_->whenQuiescent([&] { return acceptInitialStart(selection, operationID); });
    return accepted ? *accepted : std::nullopt;
}

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptExplicitSwitchWhenQuiescent(const PendingSourceDraft& draft, const Uuid& operationID)
{
    std::lock_guard guard(gate_->lock());
    auto accepted = gate_->whenQuiescent([&] { return acceptExplicitSwitch(draft, operationID); });
    return accepted ? *accepted : std::nullopt;
}

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptDefaultRebindWhenQuiescent(const PendingDefaultRebind& pending, const Uuid& operationID)
{
    std::lock_guard guard(gate_->lock());
    auto accepted = gate_->whenQuiescent([&] { return acceptDefaultRebind(pending, operationID); });
    return accepted ? *accepted : std::nullopt;
}

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptInitialStart(const AudioSourceSelection& selection, const Uuid& operationID)
{
    if (activeAssignment_)
        return std::nullopt;
    const auto target = core::safeSourceKind(selection);
    record({core::SourceDiagnosticEvent::SourceStartStarted{target}});
    return accept(SourceControlOperationKind::initialStart, operationID, std::nullopt, target,
                  SourceSwitchState::switching(SourceControlOperationKind::initialStart, target));
}

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptExplicitSwitch(const PendingSourceDraft& draft, const Uuid& operationID)
{
    if (draft.presentationEpoch != presentationEpoch_ || !activeAssignment_)
        return std::nullopt;
    if (draft.selection == activeAssignment_->selection)
        return std::nullopt;
    const auto target = core::safeSourceKind(draft.selection);
    record(
        {core::SourceDiagnosticEvent::SourceSwitchStarted{core::safeSourceKind(activeAssignment_->selection), target}});
    return accept(SourceControlOperationKind::explicitSwitch, operationID, activeAssignment_->assignmentID, target,
                  SourceSwitchState::switching(SourceControlOperationKind::explicitSwitch, target));
}

std::optional<SourceControlChain::AcceptedOperation>
SourceControlChain::acceptDefaultRebind(const PendingDefaultRebind& pending, const Uuid& operationID)
{
    if (!activeAssignment_ || !activeAssignment_->selection.isSystemDefaultMicrophone())
        return std::nullopt;
    if (pending.assignmentID != activeAssignment_->assignmentID)
        return std::nullopt;
    if (pending.listenerGeneration != gate_->defaultListenerGeneration() ||
        pending.automaticWorkGeneration != gate_->automaticWorkGeneration()) {
        return std::nullopt;
    }
    constexpr auto target = SafeSourceKind::microphoneDefault;
    record({core::SourceDiagnosticEvent::SourceSwitchStarted{target, target}});
    return accept(SourceControlOperationKind::defaultRebind, operationID, activeAssignment_->assignmentID, target,
                  SourceSwitchState::rebindingDefault());
}

SourceControlChain::AcceptedOperation SourceControlChain::accept(SourceControlOperationKind kind,
                                                                 const Uuid& operationID, std::optional<Uuid> from,
                                                                 SafeSourceKind targetKind, SourceSwitchState published)
{
    ++operationGeneration_;
    const SourceControlCommitLease lease{kind,
                                         operationID,
                                         operationGeneration_,
                                         gate_->sleepGeneration(),
                                         gate_->captureInterruptionGeneration(),
                                         from,
                                         platform::randomUuid()};
    gate_->setCurrentLease(lease);
    publish(std::move(published));
    setTestingIdentifiers(lease);
    return AcceptedOperation{lease, targetKind, clock_->now()};
}

// ---- commit -------------------------------------------------------------------------------------

CommitLogicalAssignment SourceControlChain::makeCommit(const AcceptedOperation& accepted, const Uuid& operationID,
                                                       AudioSourceSelection selection, CaptureRecipe recipe,
                                                       std::shared_ptr<CommitTracker> tracker)
{
    return [weak = weak_from_this(), probe = probe_, main = main_, accepted, operationID,
            selection = std::move(selection), recipe = std::move(recipe), tracker = std::move(tracker)] {
        return commitLogicalAssignment(weak, probe, main, accepted, operationID, selection, recipe, tracker);
    };
}

runtime::Awaitable<std::optional<ActiveSourceAssignment>> SourceControlChain::commitLogicalAssignment(
    std::weak_ptr<SourceControlChain> weak, std::shared_ptr<SourceControlLinearizationProbe> probe,
    runtime::Executor main, AcceptedOperation accepted, Uuid operationID, AudioSourceSelection selection,
    CaptureRecipe recipe, std::shared_ptr<CommitTracker> tracker)
{
    if (weak.expired())
        co_return std::nullopt;
    if (probe) {
        auto observing = probe->observe(2, operationID);
        co_await std::move(observing);
    }
    auto onMain = [weak, accepted, selection, recipe,
                   tracker]() -> runtime::Awaitable<std::optional<ActiveSourceAssignment>> {
        auto chain = weak.lock();
        if (!chain)
            co_return std::nullopt;
        auto committed = chain->underCurrentLease(
            accepted, [&] { return chain->commitActiveAssignment(accepted, selection, recipe); });
        tracker->store(committed ? CommitTracker::Outcome::committed : CommitTracker::Outcome::rejected);
        co_return committed;
    };
    auto hop = boost::asio::co_spawn(main, std::move(onMain), boost::asio::use_awaitable);
    auto result = co_await std::move(hop);
    // The rebind's commit is followed by nothing an observer waits for.
    if (result && probe && accepted.lease.kind != SourceControlOperationKind::defaultRebind) {
        auto observing = probe->observe(3, operationID);
        co_await std::move(observing);
    }
    co_return result;
}

ActiveSourceAssignment SourceControlChain::commitActiveAssignment(const AcceptedOperation& accepted,
                                                                  const AudioSourceSelection& selection,
                                                                  const CaptureRecipe& recipe)
{
    ++sourceEpoch_;
    ActiveSourceAssignment assignment{accepted.lease.targetAssignmentID, selection, recipe, sourceEpoch_};
    activeAssignment_ = assignment;
    gate_->commitActiveSource(assignment.assignmentID, sourceEpoch_, accepted.sourceKind);
    intervals_->openInterval(assignment.assignmentID, accepted.sourceKind, sourceEpoch_);
    return assignment;
}

// ---- terminal steps -----------------------------------------------------------------------------

namespace {

OperationTerminalReceipt receiptOf(const SourceControlCommitLease& lease, Family family,
                                   core::SafeDiagnosticOutcome outcome,
                                   std::optional<SafeSourceFailureCategory> failure, SafeSourceKind kind,
                                   bool noFallback)
{
    return OperationTerminalReceipt{
        {TerminalReceiptOwner::SourceOperationLease{lease.operationID}}, family, outcome, failure, kind, noFallback};
}

}  // namespace

OperationTerminalReceipt SourceControlChain::completeOperation(const AcceptedOperation& accepted,
                                                               SourceControlOperationKind kind,
                                                               TerminalReceiptFamily family)
{
    publish(SourceSwitchState::completed(kind, accepted.sourceKind));
    return receiptOf(accepted.lease, family, core::SafeDiagnosticOutcome::success, std::nullopt, accepted.sourceKind,
                     false);
}

OperationTerminalReceipt SourceControlChain::completeExplicitSwitch(const AcceptedOperation& accepted,
                                                                    const PendingSourceDraft& draft)
{
    // A draft picked while the switch ran stays pending.
    if (pendingDraft_ && pendingDraft_->revision == draft.revision)
        pendingDraft_.reset();
    publish(SourceSwitchState::completed(SourceControlOperationKind::explicitSwitch, accepted.sourceKind));
    return receiptOf(accepted.lease, Family::switchFamily, core::SafeDiagnosticOutcome::success, std::nullopt,
                     accepted.sourceKind, false);
}

OperationTerminalReceipt SourceControlChain::rejectSwitchPreflight(const AcceptedOperation& accepted,
                                                                   SafeSourceFailureCategory failure)
{
    publish(SourceSwitchState::preflightRejected(failure));
    return receiptOf(accepted.lease, Family::switchFamily, core::SafeDiagnosticOutcome::preflightRejected, failure,
                     accepted.sourceKind, false);
}

OperationTerminalReceipt SourceControlChain::failOperation(const AcceptedOperation& accepted,
                                                           const SourceControlFailure& failure,
                                                           TerminalReceiptFamily family, bool stopsActiveSource)
{
    if (stopsActiveSource) {
        intervals_->closeInterval();
        activeAssignment_.reset();
        gate_->clearActiveSource();
    }
    publish(SourceSwitchState::failedStopped(accepted.lease.kind, failure));
    return receiptOf(accepted.lease, family, core::SafeDiagnosticOutcome::failedStopped, failure.safeCategory(),
                     accepted.sourceKind, family == Family::switchFamily);
}

// ---- interrupted endings ------------------------------------------------------------------------

std::optional<OperationTerminalReceipt> SourceControlChain::interruptedReceipt(const AcceptedOperation& accepted,
                                                                               TerminalReceiptFamily family)
{
    std::optional<SleepInterruptionIntent> intent;
    {
        std::lock_guard guard(gate_->lock());
        intent = gate_->currentSleepIntent();
    }
    const auto interrupted = SourceControlFailure::source(SafeSourceFailureCategory::captureInterrupted);
    if (!intent) {
        // Not a sleep: a replaced lease. Only a switch says so; a start has nothing to undo.
        if (family == Family::switchFamily)
            publish(SourceSwitchState::failedStopped(accepted.lease.kind, interrupted));
        return std::nullopt;
    }
    const SleepCaptureScope scope{
        SleepCaptureScope::PendingInitialStart{accepted.lease.operationID, accepted.lease.targetAssignmentID}};
    std::lock_guard guard(gate_->lock());
    const auto& current = gate_->currentSleepIntent();
    if (!gate_->sleepPending() || !current || current->intentID != intent->intentID ||
        current->acceptedSleepGeneration != intent->acceptedSleepGeneration || !(current->scope == scope)) {
        // The sleep handling owns the state.
        return std::nullopt;
    }
    publish(SourceSwitchState::failedStopped(accepted.lease.kind, interrupted));
    return receiptOf(accepted.lease, family, core::SafeDiagnosticOutcome::failedStopped,
                     SafeSourceFailureCategory::captureInterrupted, accepted.sourceKind, false);
}

void SourceControlChain::finishInterruptedSwitch(const AcceptedOperation& accepted)
{
    intervals_->closeInterval();
    activeAssignment_.reset();
    if (const auto receipt = interruptedReceipt(accepted, Family::switchFamily))
        recordTerminalReceipt(*receipt, accepted.startedAt);
    clearTestingIdentifiers();
}

void SourceControlChain::finishInterruptedInitialStart(const AcceptedOperation& accepted)
{
    if (const auto receipt = interruptedReceipt(accepted, Family::start))
        recordTerminalReceipt(*receipt, accepted.startedAt);
    clearTestingIdentifiers();
}

void SourceControlChain::finishSwitchPreflightFailure(const AcceptedOperation& accepted,
                                                      SafeSourceFailureCategory failure)
{
    const auto receipt = underCurrentLease(accepted, [&] { return rejectSwitchPreflight(accepted, failure); });
    if (receipt) {
        recordTerminalReceipt(*receipt, accepted.startedAt);
    } else {
        publish(SourceSwitchState::failedStopped(
            accepted.lease.kind, SourceControlFailure::source(SafeSourceFailureCategory::captureInterrupted)));
    }
    clearTestingIdentifiers();
}

void SourceControlChain::finishFailedSwitch(const AcceptedOperation& accepted, const SourceControlFailure& failure,
                                            CommitTracker::Outcome tracked)
{
    if (tracked == CommitTracker::Outcome::rejected)
        return finishInterruptedSwitch(accepted);
    // A failed switch stops capture whether or not it got past its commit point.
    const auto receipt =
        underCurrentLease(accepted, [&] { return failOperation(accepted, failure, Family::switchFamily, true); });
    if (!receipt)
        return finishInterruptedSwitch(accepted);
    recordTerminalReceipt(*receipt, accepted.startedAt);
    clearTestingIdentifiers();
}

// ---- receipts -----------------------------------------------------------------------------------

void SourceControlChain::recordTerminalReceipt(const OperationTerminalReceipt& receipt,
                                               runtime::BootClock::time_point startedAt)
{
    const double seconds = std::chrono::duration<double>(clock_->now() - startedAt).count();
    const int bucket = core::safeDurationBucket(seconds);
    using Event = core::SourceDiagnosticEvent;
    switch (receipt.terminalFamily) {
    case Family::start:
        record({Event::SourceStartFinished{receipt.safeSourceKind, receipt.outcome, receipt.safeFailure, bucket}});
        break;
    case Family::switchFamily:
        record({Event::SourceSwitchFinished{receipt.safeSourceKind, receipt.outcome, receipt.safeFailure, bucket}});
        break;
    case Family::interruption:
        if (receipt.safeFailure)
            record({Event::SourceInterrupted{receipt.safeSourceKind, receipt.outcome, receipt.safeFailure, bucket}});
        break;
    }
}

void SourceControlChain::record(const core::SourceDiagnosticEvent& event) const
{
    if (diagnostics_)
        diagnostics_->record(event);
}

}  // namespace velmora::capture
