#pragma once
// Between the source-control chain and the rest of the system, on the main thread: the coordinator
// turns a selection into a capture recipe from a fresh catalog snapshot and starts or switches the
// caption pipeline on it under the operation's lease, reporting every outcome as a value; the
// interval recorder opens and closes the running session's per-source intervals as the chain
// commits, replaces and stops sources.

#include "capture/catalog/audio_source_catalog.hpp"
#include "capture/catalog/catalog_values.hpp"
#include "capture/source_chain/source_control_seams.hpp"
#include "capture/source_chain/source_switch_state.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::capture {

using CaptureRecipeResolution = std::expected<CaptureRecipe, SafeSourceFailureCategory>;
using SourceActivationOutcome = std::expected<void, SourceControlFailure>;

class SourceCaptureCoordinating {
public:
    virtual ~SourceCaptureCoordinating() = default;
    // The selection's recipe from a fresh catalog snapshot, or why it cannot be captured now.
    virtual runtime::Awaitable<CaptureRecipeResolution> resolveRecipe(AudioSourceSelection selection) = 0;
    // Starts the pipeline's session on the recipe; the pipeline calls `commit` at its commit point.
    virtual runtime::Awaitable<SourceActivationOutcome>
    activateProducer(CaptureRecipe recipe, SourceControlCommitLease lease, CommitLogicalAssignment commit) = 0;
    // Switches the running session to the recipe, with the same commit.
    virtual runtime::Awaitable<SourceActivationOutcome>
    switchProducer(CaptureRecipe recipe, SourceControlCommitLease lease, CommitLogicalAssignment commit) = 0;
    // Whether the last start or switch through it activated a producer (and opened its gate).
    virtual bool isProducerActive() const = 0;
    virtual bool isGateOpen() const = 0;
};

// The recipe a selection resolves to in `snapshot`, or the failure category that keeps it from
// being captured (permission, absence, or the candidate's own availability).
CaptureRecipeResolution captureRecipe(const AudioSourceSelection& selection, const SourceCatalogSnapshot& snapshot);

class SourceCaptureCoordinator final : public SourceCaptureCoordinating {
public:
    // A refresh of the whole catalog under a power lease: a snapshot, or nothing.
    using CatalogRefresh =
        std::function<runtime::Awaitable<std::optional<SourceCatalogSnapshot>>(CatalogPowerObservationLease)>;
    // Main thread; in the application the gate's lease, taken under its lock: nothing while the
    // system sleeps or a sleep is pending.
    using PowerLeaseProvider = std::function<std::optional<CatalogPowerObservationLease>()>;

    SourceCaptureCoordinator(CatalogRefresh catalog, std::shared_ptr<SourceControlPipeline> pipeline,
                             PowerLeaseProvider powerLeaseProvider);

    // How often a start's recipe asks the catalog before it fails for a refresh that answered nothing.
    static constexpr int recipeRefreshAttempts = 3;

    // The catalog's own refresh of everything.
    static CatalogRefresh refreshing(std::shared_ptr<AudioSourceCatalog> catalog);

    runtime::Awaitable<CaptureRecipeResolution> resolveRecipe(AudioSourceSelection selection) override;
    runtime::Awaitable<SourceActivationOutcome> activateProducer(CaptureRecipe recipe, SourceControlCommitLease lease,
                                                                 CommitLogicalAssignment commit) override;
    runtime::Awaitable<SourceActivationOutcome> switchProducer(CaptureRecipe recipe, SourceControlCommitLease lease,
                                                               CommitLogicalAssignment commit) override;
    bool isProducerActive() const override { return isProducerActive_; }
    bool isGateOpen() const override { return isGateOpen_; }

private:
    SourceActivationOutcome settle(std::exception_ptr error);

    CatalogRefresh catalog_;
    std::shared_ptr<SourceControlPipeline> pipeline_;
    PowerLeaseProvider powerLeaseProvider_;
    bool isProducerActive_ = false;
    bool isGateOpen_ = false;
};

class SourceIntervalRecording {
public:
    virtual ~SourceIntervalRecording() = default;
    // Closes an open interval first; writes to the store's active session when there is one.
    virtual void openInterval(Uuid assignmentID, SafeSourceKind sourceKind, std::int64_t sourceEpoch) = 0;
    virtual void closeInterval() = 0;
    virtual bool hasOpenInterval() const = 0;
};

class SourceIntervalRecorder final : public SourceIntervalRecording {
public:
    // Without a store, or without an active session in it, only the recorder's own fields change.
    explicit SourceIntervalRecorder(
        std::shared_ptr<SourceIntervalStore> store = nullptr, std::function<Date()> now = [] { return Date::now(); });

    void openInterval(Uuid assignmentID, SafeSourceKind sourceKind, std::int64_t sourceEpoch) override;
    void closeInterval() override;
    bool hasOpenInterval() const override { return hasOpenInterval_; }

    const std::optional<Uuid>& currentAssignmentID() const { return currentAssignmentID_; }
    const std::optional<SafeSourceKind>& currentSourceKind() const { return currentSourceKind_; }
    const std::optional<std::int64_t>& currentSourceEpoch() const { return currentSourceEpoch_; }

private:
    std::shared_ptr<SourceIntervalStore> store_;
    std::function<Date()> now_;
    bool hasOpenInterval_ = false;
    std::optional<Uuid> currentAssignmentID_;
    std::optional<SafeSourceKind> currentSourceKind_;
    std::optional<std::int64_t> currentSourceEpoch_;
};

}  // namespace velmora::capture
