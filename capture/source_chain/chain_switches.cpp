// The two operations that move a running session to another source, the explicit switch and the
// default-input rebind, and the default input's reports, reconciliation and retry back-offs.

#include "capture/source_chain/source_control_chain.hpp"

#include "runtime/main_thread.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::capture {

namespace {

// Whether the task this runs in was cancelled.
runtime::Awaitable<bool> cancelled()
{
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return runtime::isCancelled(state);
}

}  // namespace

// ---- explicit switch ----------------------------------------------------------------------------

runtime::Awaitable<void> SourceControlChain::runExplicitSwitch(PendingSourceDraft draft)
{
    const Uuid operationID = platform::randomUuid();
    auto observingStart = observe(1, operationID);
    co_await std::move(observingStart);
    const auto accepted = acceptExplicitSwitchWhenQuiescent(draft, operationID);
    if (!accepted)
        co_return;

    auto resolving = coordinator_->resolveRecipe(draft.selection);
    const auto recipe = co_await std::move(resolving);
    if (!recipe) {
        // The running source was never touched and keeps running; the listener stays as it is.
        finishSwitchPreflightFailure(*accepted, recipe.error());
        co_return;
    }

    auto tracker = std::make_shared<CommitTracker>();
    auto commit = makeCommit(*accepted, operationID, draft.selection, *recipe, tracker);
    auto switching = coordinator_->switchProducer(*recipe, accepted->lease, std::move(commit));
    const auto outcome = co_await std::move(switching);
    if (!outcome) {
        finishFailedSwitch(*accepted, outcome.error(), tracker->load());
    } else {
        auto observingSuccess = observe(4, operationID);
        co_await std::move(observingSuccess);
        const auto receipt = underCurrentLease(*accepted, [&] { return completeExplicitSwitch(*accepted, draft); });
        if (receipt)
            recordTerminalReceipt(*receipt, accepted->startedAt);
    }
    clearTestingIdentifiers();
    auto synchronizing = synchronizeDefaultInputListener();
    co_await std::move(synchronizing);
}

// ---- default input ------------------------------------------------------------------------------

bool SourceControlChain::acceptDefaultInputChange(std::int64_t listenerGeneration, Uuid assignmentID,
                                                  std::int64_t sequence)
{
    runtime::MainThread::assertCurrent();
    if (!activeAssignment_ || !activeAssignment_->selection.isSystemDefaultMicrophone())
        return false;
    // The listener registered for the previous assignment still speaks until it is registered anew.
    if (assignmentID != activeAssignment_->assignmentID && registeredDefaultListenerAssignmentID_ != assignmentID)
        return false;
    if (listenerGeneration != gateRead(&SourceControlGate::defaultListenerGeneration))
        return false;
    if (latestAcceptedDefaultInput_ && latestAcceptedDefaultInput_->generation == listenerGeneration &&
        latestAcceptedDefaultInput_->sequence >= sequence) {
        return false;
    }
    latestAcceptedDefaultInput_ = AcceptedDefaultInput{listenerGeneration, sequence};
    const auto automaticWorkGeneration = gateRead(&SourceControlGate::automaticWorkGeneration);
    pendingDefaultRebind_ = PendingDefaultRebind{listenerGeneration, automaticWorkGeneration, assignmentID, sequence};
    if (pendingDefaultRebindMarkerCount_ == 0)
        pendingDefaultRebindMarkerCount_ = 1;
    return true;
}

runtime::Awaitable<void> SourceControlChain::runDefaultRebind()
{
    pendingDefaultRebindMarkerCount_ = 0;
    if (!pendingDefaultRebind_)
        co_return;
    const auto pending = *pendingDefaultRebind_;
    const Uuid operationID = platform::randomUuid();
    auto observingStart = observe(1, operationID);
    co_await std::move(observingStart);

    std::optional<AcceptedOperation> accepted;
    {
        std::lock_guard guard(gate_->lock());
        if (!gate_->isQuiescent())
            co_return;  // the change waits for a later rebind request
        accepted = acceptDefaultRebind(pending, operationID);
    }
    pendingDefaultRebind_.reset();
    if (!accepted)
        co_return;

    bool completed = false;
    const auto selection = AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault());
    auto resolving = coordinator_->resolveRecipe(selection);
    const auto recipe = co_await std::move(resolving);
    if (!recipe) {
        const auto failure = SourceControlFailure::source(recipe.error());
        finishFailedSwitch(*accepted, failure, CommitTracker::Outcome::notReached);
    } else {
        auto tracker = std::make_shared<CommitTracker>();
        auto commit = makeCommit(*accepted, operationID, selection, *recipe, tracker);
        auto switching = coordinator_->switchProducer(*recipe, accepted->lease, std::move(commit));
        const auto outcome = co_await std::move(switching);
        if (!outcome) {
            finishFailedSwitch(*accepted, outcome.error(), tracker->load());
        } else {
            auto observingSuccess = observe(4, operationID);
            co_await std::move(observingSuccess);
            const auto receipt = underCurrentLease(*accepted, [&] {
                return completeOperation(*accepted, SourceControlOperationKind::defaultRebind,
                                         TerminalReceiptFamily::switchFamily);
            });
            // A lease lost after the switch leaves the state to the sleep handling.
            if (receipt)
                recordTerminalReceipt(*receipt, accepted->startedAt);
            completed = receipt.has_value();
        }
    }
    clearTestingIdentifiers();
    const auto sleepGeneration = gateRead(&SourceControlGate::sleepGeneration);
    const auto automaticWorkGeneration = gateRead(&SourceControlGate::automaticWorkGeneration);
    auto synchronizing = synchronizeDefaultInputListener();
    co_await std::move(synchronizing);

    // A change accepted while this rebind ran was reported for the old assignment and listener
    // registration; carry it over to the new ones, unless a sleep came in between, so that the
    // rebind request queued for it accepts it instead of refusing it as stale.
    if (completed && pendingDefaultRebind_ && activeAssignment_ &&
        activeAssignment_->selection.isSystemDefaultMicrophone()) {
        std::lock_guard guard(gate_->lock());
        if (gate_->sleepGeneration() == sleepGeneration &&
            gate_->automaticWorkGeneration() == automaticWorkGeneration) {
            pendingDefaultRebind_ =
                PendingDefaultRebind{gate_->defaultListenerGeneration(), gate_->automaticWorkGeneration(),
                                     activeAssignment_->assignmentID, 0};
            // The carried change stands for the new registration's reconciliation report (sequence
            // 0), which may still be on its way: refusing it keeps this to one follow-up rebind.
            latestAcceptedDefaultInput_ = AcceptedDefaultInput{gate_->defaultListenerGeneration(), 0};
        }
    }
}

runtime::Awaitable<void> SourceControlChain::reconcileDefaultInput(std::int64_t listenerGeneration, Uuid assignmentID)
{
    if (gateRead(&SourceControlGate::defaultListenerGeneration) != listenerGeneration)
        co_return;
    auto resolving =
        coordinator_->resolveRecipe(AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault()));
    const auto recipe = co_await std::move(resolving);
    if (gateRead(&SourceControlGate::defaultListenerGeneration) != listenerGeneration)
        co_return;
    auto checking = cancelled();
    if (co_await std::move(checking))
        co_return;

    if (!recipe) {
        switch (recipe.error()) {
        case SafeSourceFailureCategory::catalogRefreshFailed:
        case SafeSourceFailureCategory::audioServerUnavailable:
            if (reconcileRetryAttempts_ < static_cast<std::int64_t>(reconcileRetryDelays_.size())) {
                scheduleReconcileRetry(listenerGeneration, assignmentID);
                co_return;
            }
            reconcileRetryAttempts_ = 0;
            break;
        case SafeSourceFailureCategory::captureInterrupted: reconcileRetryAttempts_ = 0; co_return;
        default: reconcileRetryAttempts_ = 0; break;
        }
    } else {
        reconcileRetryAttempts_ = 0;
        if (!activeAssignment_ || activeAssignment_->assignmentID != assignmentID)
            co_return;
        if (recipe->resolvedDeviceUID() == activeAssignment_->captureRecipe.resolvedDeviceUID())
            co_return;
    }
    // Reported like a listener event, with sequence 0, so any real report of this registration
    // supersedes it.
    if (defaultInputEventHandler_)
        defaultInputEventHandler_(listenerGeneration, assignmentID, 0);
}

void SourceControlChain::scheduleReconcileRetry(std::int64_t listenerGeneration, Uuid assignmentID)
{
    const auto delay = reconcileRetryDelays_.at(static_cast<std::size_t>(reconcileRetryAttempts_));
    ++reconcileRetryAttempts_;
    // Replaces the task held without cancelling it.
    reconcileRetryTask_ = ControlTask::spawn(main_,
                                             [weak = weak_from_this(), clock = clock_, delay, listenerGeneration,
                                              assignmentID]() -> runtime::Awaitable<void> {
                                                 auto sleeping = clock->sleepFor(delay);
                                                 co_await std::move(sleeping);
                                                 auto checking = cancelled();
                                                 if (co_await std::move(checking))
                                                     co_return;
                                                 auto chain = weak.lock();
                                                 if (!chain)
                                                     co_return;
                                                 auto reconciling =
                                                     chain->reconcileDefaultInput(listenerGeneration, assignmentID);
                                                 co_await std::move(reconciling);
                                             });
}

void SourceControlChain::scheduleListenerRetry(Uuid failedAssignmentID)
{
    listenerRetryFailedAssignmentID_ = failedAssignmentID;
    if (listenerRetryAttempts_ >= static_cast<std::int64_t>(listenerRetryDelays_.size()))
        return;
    const auto delay = listenerRetryDelays_[static_cast<std::size_t>(listenerRetryAttempts_)];
    ++listenerRetryAttempts_;
    cancelListenerRetry();
    listenerRetryTask_ =
        ControlTask::spawn(main_, [weak = weak_from_this(), clock = clock_, delay]() -> runtime::Awaitable<void> {
            auto sleeping = clock->sleepFor(delay);
            co_await std::move(sleeping);
            auto checking = cancelled();
            if (co_await std::move(checking))
                co_return;
            auto chain = weak.lock();
            if (!chain)
                co_return;
            // Through the chain of operations, so that the retry runs after every operation queued
            // before it and before every one requested after it.
            chain->append(
                [](std::shared_ptr<SourceControlChain> self) { return self->synchronizeDefaultInputListener(); });
        });
}

void SourceControlChain::cancelReconcileRetry()
{
    reconcileRetryTask_.cancel();
    reconcileRetryTask_ = ControlTask{};
}

void SourceControlChain::cancelListenerRetry()
{
    listenerRetryTask_.cancel();
    listenerRetryTask_ = ControlTask{};
}

}  // namespace velmora::capture
