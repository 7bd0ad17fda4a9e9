#pragma once
// The one place that changes which audio source a caption session captures. The application state
// asks it for four operations: the initial start, an explicit switch to the picked source, the
// rebind that follows a new system default input, and the stop. They run strictly one after
// another on `main`: every request appends one task to a chain of tasks, each waiting for the one
// before it; none is ever cancelled.
//
// An operation never starts or stops the pipeline itself: it resolves its selection into a recipe
// and hands it, with its commit lease and a commit closure, to the source capture coordinator; the
// pipeline calls the closure at its commit point, and the closure commits the new assignment only
// while the lease is current. Every gate-guarded step runs under the gate's lock without
// suspending, so nothing begun before a sleep commits after it.
//
// Confined to `main`, except the commit closures (called from the pipeline, they move to `main`
// themselves) and the default-input handler (any thread).

#include "capture/source_chain/source_capture_coordinator.hpp"
#include "capture/source_chain/source_control_seams.hpp"
#include "capture/source_chain/source_switch_state.hpp"
#include "capture/source_gate/source_gate.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace velmora::capture {

class SourceControlChain : public std::enable_shared_from_this<SourceControlChain> {
public:
    // A selection picked in the source picker and not applied yet. Equal when the selections name
    // the same source (names ignored) and both numbers are equal.
    struct PendingSourceDraft {
        AudioSourceSelection selection;
        std::int64_t revision = 0;  // the chain's draft revision made for it
        std::int64_t presentationEpoch = 0;  // the chain's presentation epoch when it was made
        friend bool operator==(const PendingSourceDraft&, const PendingSourceDraft&) = default;
    };

    // An accepted default-input change waiting for its rebind. Sequence 0 is a reconciliation's.
    struct PendingDefaultRebind {
        std::int64_t listenerGeneration = 0;
        std::int64_t automaticWorkGeneration = 0;
        Uuid assignmentID{};
        std::int64_t sequence = 0;
        friend bool operator==(const PendingDefaultRebind&, const PendingDefaultRebind&) = default;
    };

    struct AcceptedDefaultInput {
        std::int64_t generation = 0;
        std::int64_t sequence = 0;
        friend bool operator==(const AcceptedDefaultInput&, const AcceptedDefaultInput&) = default;
    };

    using ControlTask = runtime::Task<void>;
    // Called from any thread with (listener generation, assignment, sequence).
    using DefaultInputEventHandler = std::function<void(std::int64_t, Uuid, std::int64_t)>;

    struct Configuration {
        std::shared_ptr<SourceControlGate> gate;
        std::shared_ptr<SourceCaptureCoordinating> coordinator;
        std::shared_ptr<SourceIntervalRecording> intervals;
        std::shared_ptr<DefaultInputListenerControl> listener;
        std::optional<core::AppStateSourceControlPort> diagnostics;  // the application leaves it unset
        std::shared_ptr<SourceControlLinearizationProbe> probe;  // likewise
        // Keeps counting through sleep: operation durations and retry pauses.
        std::shared_ptr<runtime::Clock> clock;
        std::vector<std::chrono::nanoseconds> listenerRetryDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                  std::chrono::seconds(4)};
        std::vector<std::chrono::nanoseconds> reconcileRetryDelays{std::chrono::milliseconds(500),
                                                                   std::chrono::seconds(1), std::chrono::seconds(2)};
    };

    // On `main`.
    static std::shared_ptr<SourceControlChain> make(Configuration configuration);

    // ---- Requests. Each returns the appended task; how the operation ended is read afterwards
    // from switchState() and activeAssignment(). ----
    ControlTask requestInitialStart(AudioSourceSelection selection);
    ControlTask requestExplicitSwitch(PendingSourceDraft draft);
    ControlTask requestDefaultRebind();
    ControlTask requestStop();

    // A default-input change reported by the listener (or a reconciliation, sequence 0): true when
    // it is current and is now the pending rebind.
    bool acceptDefaultInputChange(std::int64_t listenerGeneration, Uuid assignmentID, std::int64_t sequence);

    // The capture a sleep accepted now interrupts: the active assignment with the operation in
    // flight and its target; an accepted initial start that has not committed yet; or nothing.
    // For the application state's will-sleep handling, which hands it to the gate.
    SleepCaptureScope sleepCaptureScope() const;

    // ---- The source picker's draft (the application state's) ----
    // A new pick: the next draft revision, under the current presentation epoch.
    const PendingSourceDraft& setDraftSelection(AudioSourceSelection selection);
    // Withdraws the pending draft; every draft made before is stale from now on.
    void withdrawPendingDraft();

    // Used from the next listener registration on.
    void setDefaultInputEventHandler(DefaultInputEventHandler handler);
    // Told on `main` each time the switch state changes.
    void setSwitchStateObserver(std::function<void(const SourceSwitchState&)> observer);

    // ---- State (main thread) ----
    const std::optional<ActiveSourceAssignment>& activeAssignment() const { return activeAssignment_; }
    const SourceSwitchState& switchState() const { return switchState_; }
    std::optional<ControlTask> controlTask() const
    {
        return hasControlTask_ ? std::optional(controlTask_) : std::nullopt;
    }
    std::int64_t operationGeneration() const { return operationGeneration_; }
    std::int64_t sourceEpoch() const { return sourceEpoch_; }
    const std::optional<PendingSourceDraft>& pendingDraft() const { return pendingDraft_; }
    std::int64_t draftRevision() const { return draftRevision_; }
    std::int64_t presentationEpoch() const { return presentationEpoch_; }
    const std::optional<Uuid>& registeredDefaultListenerAssignmentID() const
    {
        return registeredDefaultListenerAssignmentID_;
    }
    std::int64_t reconcileRetryAttempts() const { return reconcileRetryAttempts_; }
    std::int64_t listenerRetryAttempts() const { return listenerRetryAttempts_; }
    const std::optional<Uuid>& listenerRetryFailedAssignmentID() const { return listenerRetryFailedAssignmentID_; }
    const std::optional<AcceptedDefaultInput>& latestAcceptedDefaultInput() const
    {
        return latestAcceptedDefaultInput_;
    }
    const std::optional<PendingDefaultRebind>& pendingDefaultRebind() const { return pendingDefaultRebind_; }
    std::int64_t pendingDefaultRebindMarkerCount() const { return pendingDefaultRebindMarkerCount_; }
    const std::optional<Uuid>& currentOperationIDForTesting() const { return currentOperationID_; }
    const std::optional<Uuid>& currentTargetAssignmentIDForTesting() const { return currentTargetAssignmentID_; }

private:
    struct AcceptedOperation {
        SourceControlCommitLease lease;
        SafeSourceKind sourceKind = SafeSourceKind::systemAudio;
        runtime::BootClock::time_point startedAt;
    };

    // Tells an operation, after the coordinator returned, whether its commit point was reached.
    class CommitTracker {
    public:
        enum class Outcome { notReached, rejected, committed };
        void store(Outcome outcome)
        {
            std::lock_guard guard(lock_);
            storage_ = outcome;
        }
        Outcome load() const
        {
            std::lock_guard guard(lock_);
            return storage_;
        }

    private:
        mutable std::mutex lock_;
        Outcome storage_ = Outcome::notReached;
    };

    explicit SourceControlChain(Configuration configuration);

    // Appends a task that runs `operation` once every earlier task has ended.
    ControlTask append(std::function<runtime::Awaitable<void>(std::shared_ptr<SourceControlChain>)> operation);

    // Operations.
    runtime::Awaitable<void> runInitialStart(AudioSourceSelection selection);
    runtime::Awaitable<void> runExplicitSwitch(PendingSourceDraft draft);
    runtime::Awaitable<void> runDefaultRebind();
    runtime::Awaitable<void> runStop();
    runtime::Awaitable<void> synchronizeDefaultInputListener();

    // Acceptance, under the gate's lock.
    std::optional<AcceptedOperation> acceptInitialStartWhenQuiescent(const AudioSourceSelection& selection,
                                                                     const Uuid& operationID);
    std::optional<AcceptedOperation> acceptExplicitSwitchWhenQuiescent(const PendingSourceDraft& draft,
                                                                       const Uuid& operationID);
    std::optional<AcceptedOperation> acceptDefaultRebindWhenQuiescent(const PendingDefaultRebind& pending,
                                                                      const Uuid& operationID);
    std::optional<AcceptedOperation> acceptInitialStart(const AudioSourceSelection& selection, const Uuid& operationID);
    std::optional<AcceptedOperation> acceptExplicitSwitch(const PendingSourceDraft& draft, const Uuid& operationID);
    std::optional<AcceptedOperation> acceptDefaultRebind(const PendingDefaultRebind& pending, const Uuid& operationID);
    AcceptedOperation accept(SourceControlOperationKind kind, const Uuid& operationID, std::optional<Uuid> from,
                             SafeSourceKind targetKind, SourceSwitchState published);

    // The commit, and the closure the pipeline calls.
    CommitLogicalAssignment makeCommit(const AcceptedOperation& accepted, const Uuid& operationID,
                                       AudioSourceSelection selection, CaptureRecipe recipe,
                                       std::shared_ptr<CommitTracker> tracker);
    static runtime::Awaitable<std::optional<ActiveSourceAssignment>>
    commitLogicalAssignment(std::weak_ptr<SourceControlChain> weak,
                            std::shared_ptr<SourceControlLinearizationProbe> probe, runtime::Executor main,
                            AcceptedOperation accepted, Uuid operationID, AudioSourceSelection selection,
                            CaptureRecipe recipe, std::shared_ptr<CommitTracker> tracker);
    ActiveSourceAssignment commitActiveAssignment(const AcceptedOperation& accepted,
                                                  const AudioSourceSelection& selection, const CaptureRecipe& recipe);

    // Terminal steps, run as the body of withCurrentLease.
    OperationTerminalReceipt completeOperation(const AcceptedOperation& accepted, SourceControlOperationKind kind,
                                               TerminalReceiptFamily family);
    OperationTerminalReceipt completeExplicitSwitch(const AcceptedOperation& accepted, const PendingSourceDraft& draft);
    OperationTerminalReceipt rejectSwitchPreflight(const AcceptedOperation& accepted,
                                                   SafeSourceFailureCategory failure);
    OperationTerminalReceipt failOperation(const AcceptedOperation& accepted, const SourceControlFailure& failure,
                                           TerminalReceiptFamily family, bool stopsActiveSource);
    // A step of the lease (the commit, a terminal step) under the gate's lock; its value, or nothing
    // when the lease is no longer current.
    template <class Step>
    std::optional<std::invoke_result_t<Step>> underCurrentLease(const AcceptedOperation& accepted, Step&& step)
    {
        std::lock_guard guard(gate_->lock());
        return gate_->withCurrentLease(accepted.lease, std::forward<Step>(step));
    }

    // Endings of an operation whose lease stopped being current.
    void finishInterruptedSwitch(const AcceptedOperation& accepted);
    void finishInterruptedInitialStart(const AcceptedOperation& accepted);
    // The receipt when the pending sleep intent names this operation as an uncommitted start.
    std::optional<OperationTerminalReceipt> interruptedReceipt(const AcceptedOperation& accepted,
                                                               TerminalReceiptFamily family);
    void finishSwitchPreflightFailure(const AcceptedOperation& accepted, SafeSourceFailureCategory failure);
    // The ending of a switch or rebind whose pipeline switch failed.
    void finishFailedSwitch(const AcceptedOperation& accepted, const SourceControlFailure& failure,
                            CommitTracker::Outcome tracked);

    void recordTerminalReceipt(const OperationTerminalReceipt& receipt, runtime::BootClock::time_point startedAt);
    void record(const core::SourceDiagnosticEvent& event) const;

    // Default input.
    runtime::Awaitable<void> reconcileDefaultInput(std::int64_t listenerGeneration, Uuid assignmentID);
    void scheduleReconcileRetry(std::int64_t listenerGeneration, Uuid assignmentID);
    void scheduleListenerRetry(Uuid failedAssignmentID);
    void cancelReconcileRetry();
    void cancelListenerRetry();

    void publish(SourceSwitchState state);
    void setTestingIdentifiers(const SourceControlCommitLease& lease);
    void clearTestingIdentifiers();
    runtime::Awaitable<void> observe(int point, const Uuid& operationID) const;
    std::int64_t gateRead(std::int64_t (SourceControlGate::*read)() const) const;

    const std::shared_ptr<SourceControlGate> gate_;
    const std::shared_ptr<SourceCaptureCoordinating> coordinator_;
    const std::shared_ptr<SourceIntervalRecording> intervals_;
    const std::shared_ptr<DefaultInputListenerControl> listener_;
    const std::optional<core::AppStateSourceControlPort> diagnostics_;
    const std::shared_ptr<SourceControlLinearizationProbe> probe_;
    const std::shared_ptr<runtime::Clock> clock_;
    const runtime::Executor main_;

    std::optional<ActiveSourceAssignment> activeAssignment_;
    SourceSwitchState switchState_;
    std::function<void(const SourceSwitchState&)> switchStateObserver_;
    ControlTask controlTask_;  // an empty handle until the first request
    bool hasControlTask_ = false;
    std::int64_t operationGeneration_ = 0;
    std::int64_t sourceEpoch_ = 0;
    std::optional<PendingSourceDraft> pendingDraft_;
    std::int64_t draftRevision_ = 0;
    std::int64_t presentationEpoch_ = 0;
    DefaultInputEventHandler defaultInputEventHandler_;
    std::optional<Uuid> registeredDefaultListenerAssignmentID_;
    std::vector<std::chrono::nanoseconds> listenerRetryDelays_;
    std::vector<std::chrono::nanoseconds> reconcileRetryDelays_;
    std::int64_t reconcileRetryAttempts_ = 0;
    ControlTask reconcileRetryTask_;  // empty handles when none
    std::int64_t listenerRetryAttempts_ = 0;
    ControlTask listenerRetryTask_;
    std::optional<Uuid> listenerRetryFailedAssignmentID_;
    std::optional<AcceptedDefaultInput> latestAcceptedDefaultInput_;
    std::optional<PendingDefaultRebind> pendingDefaultRebind_;
    std::int64_t pendingDefaultRebindMarkerCount_ = 0;
    std::optional<Uuid> currentOperationID_;
    std::optional<Uuid> currentTargetAssignmentID_;
    std::optional<SourceControlOperationKind> currentOperationKind_;
};

}  // namespace velmora::capture
