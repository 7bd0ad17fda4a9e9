// The chain's requests, the initial start, the stop and the listener synchronisation that ends
// every operation.

#include "capture/source_chain/source_control_chain.hpp"

#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"

namespace velmora::capture {

std::shared_ptr<SourceControlChain> SourceControlChain::make(Configuration configuration)
{
    runtime::MainThread::assertCurrent();
    return std::shared_ptr<SourceControlChain>(new SourceControlChain(std::move(configuration)));
}

SourceControlChain::SourceControlChain(Configuration configuration)
    : gate_(std::move(configuration.gate)), coordinator_(std::move(configuration.coordinator)),
      intervals_(std::move(configuration.intervals)), listener_(std::move(configuration.listener)),
      diagnostics_(std::move(configuration.diagnostics)), probe_(std::move(configuration.probe)),
      clock_(std::move(configuration.clock)), main_(runtime::MainThread::executor()),
      listenerRetryDelays_(std::move(configuration.listenerRetryDelays)),
      reconcileRetryDelays_(std::move(configuration.reconcileRetryDelays))
{
}

// ---- requests -----------------------------------------------------------------------------------

SourceControlChain::ControlTask
SourceControlChain::append(std::function<runtime::Awaitable<void>(std::shared_ptr<SourceControlChain>)> operation)
{
    runtime::MainThread::assertCurrent();
    auto task =
        ControlTask::spawn(main_,
                           [self = shared_from_this(), previous = controlTask_, hasPrevious = hasControlTask_,
                            operation = std::move(operation)]() -> runtime::Awaitable<void> {
                               if (hasPrevious) {
                                   try {
                                       auto waiting = previous.value();
                                       co_await std::move(waiting);
                                   } catch (...) {
                                       // However the earlier operation ended, this one runs after it.
                                   }
                               }
                               try {
                                   auto running = operation(self);
                                   co_await std::move(running);
                               } catch (...) {
                                   log::error(log::Category::capture, "event=sourceOperationFailedUnexpectedly");
                               }
                           });
    controlTask_ = task;
    hasControlTask_ = true;
    return task;
}

SourceControlChain::ControlTask SourceControlChain::requestInitialStart(AudioSourceSelection selection)
{
    return append([selection = std::move(selection)](std::shared_ptr<SourceControlChain> self) {
        return self->runInitialStart(selection);
    });
}

SourceControlChain::ControlTask SourceControlChain::requestExplicitSwitch(PendingSourceDraft draft)
{
    return append([draft = std::move(draft)](std::shared_ptr<SourceControlChain> self) {
        return self->runExplicitSwitch(draft);
    });
}

SourceControlChain::ControlTask SourceControlChain::requestDefaultRebind()
{
    return append([](std::shared_ptr<SourceControlChain> self) { return self->runDefaultRebind(); });
}

SourceControlChain::ControlTask SourceControlChain::requestStop()
{
    return append([](std::shared_ptr<SourceControlChain> self) { return self->runStop(); });
}

// ---- drafts, scope, observation -----------------------------------------------------------------

const SourceControlChain::PendingSourceDraft& SourceControlChain::setDraftSelection(AudioSourceSelection selection)
{
    runtime::MainThread::assertCurrent();
    ++draftRevision_;
    pendingDraft_ = PendingSourceDraft{std::move(selection), draftRevision_, presentationEpoch_};
    return *pendingDraft_;
}

void SourceControlChain::withdrawPendingDraft()
{
    runtime::MainThread::assertCurrent();
    pendingDraft_.reset();
    ++presentationEpoch_;
}

void SourceControlChain::setDefaultInputEventHandler(DefaultInputEventHandler handler)
{
    runtime::MainThread::assertCurrent();
    defaultInputEventHandler_ = std::move(handler);
}

void SourceControlChain::setSwitchStateObserver(std::function<void(const SourceSwitchState&)> observer)
{
    runtime::MainThread::assertCurrent();
    switchStateObserver_ = std::move(observer);
}

SleepCaptureScope SourceControlChain::sleepCaptureScope() const
{
    runtime::MainThread::assertCurrent();
    if (activeAssignment_) {
        return {SleepCaptureScope::Active{activeAssignment_->assignmentID, currentOperationID_,
                                          currentTargetAssignmentID_, platform::randomUuid()}};
    }
    // Without this scope a sleep during a start would leave the start neither failed nor completed:
    // its interruption ending recognises only a sleep that names it.
    if (currentOperationKind_ == SourceControlOperationKind::initialStart && currentOperationID_ &&
        currentTargetAssignmentID_) {
        return {SleepCaptureScope::PendingInitialStart{*currentOperationID_, *currentTargetAssignmentID_}};
    }
    return {SleepCaptureScope::Idle{}};
}

void SourceControlChain::publish(SourceSwitchState state)
{
    if (state == switchState_)
        return;
    switchState_ = std::move(state);
    if (switchStateObserver_)
        switchStateObserver_(switchState_);
}

void SourceControlChain::setTestingIdentifiers(const SourceControlCommitLease& lease)
{
    currentOperationID_ = lease.operationID;
    currentTargetAssignmentID_ = lease.targetAssignmentID;
    currentOperationKind_ = lease.kind;
}

void SourceControlChain::clearTestingIdentifiers()
{
    currentOperationID_.reset();
    currentTargetAssignmentID_.reset();
    currentOperationKind_.reset();
}

runtime::Awaitable<void> SourceControlChain::observe(int point, const Uuid& operationID) const
{
    if (!probe_)
        co_return;
    auto observing = probe_->observe(point, operationID);
    co_await std::move(observing);
}

std::int64_t SourceControlChain::gateRead(std::int64_t (SourceControlGate::*read)() const) const
{
    std::lock_guard guard(gate_->lock());
    return ((*gate_).*read)();
}

// ---- initial start ------------------------------------------------------------------------------

runtime::Awaitable<void> SourceControlChain::runInitialStart(AudioSourceSelection selection)
{
    const Uuid operationID = platform::randomUuid();
    auto observingStart = observe(1, operationID);
    co_await std::move(observingStart);
    const auto accepted = acceptInitialStartWhenQuiescent(selection, operationID);
    if (!accepted)
        co_return;

    auto resolving = coordinator_->resolveRecipe(selection);
    const auto recipe = co_await std::move(resolving);
    if (!recipe) {
        const auto failure = SourceControlFailure::source(recipe.error());
        const auto receipt = underCurrentLease(
            *accepted, [&] { return failOperation(*accepted, failure, TerminalReceiptFamily::start, false); });
        if (receipt) {
            recordTerminalReceipt(*receipt, accepted->startedAt);
            clearTestingIdentifiers();
        } else {
            finishInterruptedInitialStart(*accepted);
        }
        co_return;
    }

    auto tracker = std::make_shared<CommitTracker>();
    auto commit = makeCommit(*accepted, operationID, selection, *recipe, tracker);
    auto activating = coordinator_->activateProducer(*recipe, accepted->lease, std::move(commit));
    const auto outcome = co_await std::move(activating);
    if (!outcome) {
        const auto tracked = tracker->load();
        if (tracked == CommitTracker::Outcome::rejected) {
            finishInterruptedInitialStart(*accepted);
        } else {
            // After a commit the new assignment is undone with the failure; before it nothing was bound.
            const bool committed = tracked == CommitTracker::Outcome::committed;
            const auto receipt = underCurrentLease(*accepted, [&] {
                return failOperation(*accepted, outcome.error(), TerminalReceiptFamily::start, committed);
            });
            if (receipt) {
                recordTerminalReceipt(*receipt, accepted->startedAt);
            } else {
                finishInterruptedInitialStart(*accepted);
            }
        }
    } else {
        auto observingSuccess = observe(4, operationID);
        co_await std::move(observingSuccess);
        const auto receipt = underCurrentLease(*accepted, [&] {
            return completeOperation(*accepted, SourceControlOperationKind::initialStart, TerminalReceiptFamily::start);
        });
        if (receipt)
            recordTerminalReceipt(*receipt, accepted->startedAt);
    }
    clearTestingIdentifiers();
    auto synchronizing = synchronizeDefaultInputListener();
    co_await std::move(synchronizing);
}

// ---- stop ---------------------------------------------------------------------------------------

runtime::Awaitable<void> SourceControlChain::runStop()
{
    pendingDefaultRebind_.reset();
    pendingDefaultRebindMarkerCount_ = 0;
    cancelListenerRetry();
    listenerRetryAttempts_ = 0;
    listenerRetryFailedAssignmentID_.reset();
    cancelReconcileRetry();
    reconcileRetryAttempts_ = 0;
    pendingDraft_.reset();
    ++presentationEpoch_;
    if (activeAssignment_) {
        intervals_->closeInterval();
        activeAssignment_.reset();
        std::lock_guard guard(gate_->lock());
        gate_->clearActiveSource();
    }
    publish(SourceSwitchState::idle());
    auto synchronizing = synchronizeDefaultInputListener();
    co_await std::move(synchronizing);
}

// ---- listener synchronisation -------------------------------------------------------------------

runtime::Awaitable<void> SourceControlChain::synchronizeDefaultInputListener()
{
    std::optional<Uuid> desired;
    if (activeAssignment_ && activeAssignment_->selection.isSystemDefaultMicrophone())
        desired = activeAssignment_->assignmentID;

    if (listenerRetryFailedAssignmentID_ && listenerRetryFailedAssignmentID_ != desired) {
        listenerRetryAttempts_ = 0;
        listenerRetryFailedAssignmentID_.reset();
        cancelListenerRetry();
        cancelReconcileRetry();
        reconcileRetryAttempts_ = 0;
    }
    if (desired == registeredDefaultListenerAssignmentID_)
        co_return;
    if (!desired) {
        registeredDefaultListenerAssignmentID_.reset();
        cancelReconcileRetry();
        reconcileRetryAttempts_ = 0;
        auto deactivating = listener_->deactivateDefaultInputListener();
        co_await std::move(deactivating);
        co_return;
    }

    std::int64_t generation = 0;
    {
        std::lock_guard guard(gate_->lock());
        generation = gate_->advanceDefaultListenerGeneration();
    }
    // The handler as it is now; one installed later takes effect at the next registration.
    DefaultInputListenerControl::ChangeHandler onChange =
        [handler = defaultInputEventHandler_](std::int64_t listenerGeneration, Uuid assignmentID,
                                              std::int64_t sequence) {
            if (handler)
                handler(listenerGeneration, assignmentID, sequence);
        };
    auto installing = listener_->installDefaultInputListener(*desired, generation, std::move(onChange));
    const bool installed = co_await std::move(installing);
    if (!installed) {
        registeredDefaultListenerAssignmentID_.reset();
        scheduleListenerRetry(*desired);
        co_return;
    }
    registeredDefaultListenerAssignmentID_ = desired;
    listenerRetryAttempts_ = 0;
    listenerRetryFailedAssignmentID_.reset();
    cancelListenerRetry();
    cancelReconcileRetry();
    reconcileRetryAttempts_ = 0;
    auto reconciling = reconcileDefaultInput(generation, *desired);
    co_await std::move(reconciling);
}

}  // namespace velmora::capture
