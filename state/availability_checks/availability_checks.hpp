// The bookkeeping around availability checks of saved profiles: at most one running check per
// profile, later callers waiting for it and sharing its outcome when they asked for the same
// check, results dropped once an edit, a pick, a direction change or newer work made them stale,
// the status line owned by the newest action, and the automatic revalidation of the selected
// profiles after a direction change. The checks themselves are the commit coordinator's. Main
// thread only; held by shared_ptr, owned by the application state.
#pragma once

#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "models/store/model_profile_store.hpp"
#include "state/availability/profile_commit_coordinating.hpp"
#include "state/model/app_state_model.hpp"
#include "state/records/availability_records.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::state {

class AvailabilityChecks : public std::enable_shared_from_this<AvailabilityChecks> {
public:
    using Outcome = models::LocalAvailabilityCheckOutcome;
    using OutcomeMessage = std::function<std::string(const Outcome&)>;

    struct Dependencies {
        std::shared_ptr<AppStateModel> model;
        models::ModelProfileStore* store = nullptr;  // optional; outlives the controller
        std::shared_ptr<ProfileCommitCoordinating> coordinator;  // optional
        std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator;  // optional
        std::shared_ptr<engines::apple::ModelReadinessCoordinating> readiness;  // optional
        // A local-service profile's re-check while there is no commit coordinator.
        std::function<void(const models::ModelProfile&, models::ModelStage)> modelAvailabilityRetry;
    };

    static std::shared_ptr<AvailabilityChecks> make(Dependencies dependencies);

    AppStateModel& model() const { return *dependencies_.model; }
    models::ModelProfileStore* store() const { return dependencies_.store; }
    const std::shared_ptr<ProfileCommitCoordinating>& coordinator() const { return dependencies_.coordinator; }
    const std::shared_ptr<consent::CloudConsentLifecycleCoordinator>& consentCoordinator() const
    {
        return dependencies_.consentCoordinator;
    }

    // ---- Status line and generations ----
    // Makes the caller the owner of the status line; its value fences the caller's later writes.
    std::uint64_t beginAvailabilityStatusOperation();
    bool isStatusOperationCurrent(std::uint64_t generation) const;
    // Writes (or clears) the line only while `generation` still owns it.
    void setStatusIfCurrent(std::uint64_t generation, std::optional<std::string> text);
    // The same for a success or plain information.
    void setStatusInformationIfCurrent(std::uint64_t generation, std::string text);
    void advanceAvailabilityWorkGeneration(const models::ModelProfileID& profileID,
                                           const std::set<models::ModelStage>& stages);
    // One requirement per configured stage (both without a store or profile), limited to `stages`.
    std::vector<AvailabilityWorkRequirement>
    availabilityWorkRequirements(const models::ModelProfileID& profileID,
                                 const std::optional<std::set<models::ModelStage>>& stages) const;
    bool isAvailabilityCheckRequestCurrent(const AvailabilityCheckRequest& request) const;

    // ---- Runs ----
    runtime::Awaitable<AvailabilityCheckAdmission> admitAvailabilityCheck(models::ModelProfileID profileID,
                                                                          AvailabilityCheckRequest request,
                                                                          std::uint64_t statusGeneration);
    runtime::Awaitable<AvailabilityCheckWaitResult> waitForAvailabilityCheck(models::ModelProfileID profileID,
                                                                             platform::Uuid activeRunID,
                                                                             AvailabilityCheckRequest request);
    // Only the run's owner finishes it; a replaced run identifier changes nothing.
    void finishAvailabilityCheck(const models::ModelProfileID& profileID, const platform::Uuid& runID,
                                 const Outcome& outcome, bool shareResult);
    void cancelAvailabilityCheckWaiter(const models::ModelProfileID& profileID, const platform::Uuid& runID,
                                       const platform::Uuid& waiterID);

    // ---- Checks ----
    runtime::Awaitable<std::optional<Outcome>>
    revalidateModelAvailability(AvailabilityCheckRequest request, std::uint64_t statusGeneration,
                                std::optional<RevalidationAttemptKey> attemptKey);
    runtime::Awaitable<std::optional<Outcome>> runLocalFullCheck(AvailabilityCheckRequest request,
                                                                 std::uint64_t statusGeneration);
    // The editor's check of a local-service profile.
    runtime::Awaitable<std::optional<Outcome>> checkLocalProfile(models::ModelProfileID profileID,
                                                                 std::optional<std::int64_t> expectedRevision,
                                                                 std::uint64_t statusGeneration,
                                                                 bool beginsStatusOperation);
    void presentAvailabilityOutcome(const Outcome& outcome, const core::LanguageDirection& requestDirection,
                                    std::uint64_t statusGeneration, const OutcomeMessage& message);
    bool isRevalidationWorkCurrent(models::ModelStage stage, const AvailabilityCheckRequest& request) const;
    bool isLocalCheckWorkCurrent(models::ModelStage stage, const AvailabilityCheckRequest& request) const;

    // ---- Re-check buttons and retry plans ----
    bool canRecheckStage(const models::ModelProfileID& profileID, models::ModelStage stage) const;
    // Begins a status operation when it makes a plan.
    std::optional<ModelAvailabilityRetryPlan> makeAvailabilityCheckRequest(const models::ModelProfileID& profileID,
                                                                           models::ModelStage stage);
    bool isAvailabilityRetryPlanCurrent(const ModelAvailabilityRetryPlan& plan) const;
    runtime::Awaitable<void> performAvailabilityRetry(ModelAvailabilityRetryPlan plan);

    // ---- Direction revalidation ----
    // Starts one task per selected profile stage that passed a check for another direction only;
    // returns how many.
    int revalidateSelectedProfilesForDirection();
    bool stageNeedsDirectionRevalidation(const models::ModelProfile& profile, models::ModelStage stage,
                                         const core::LanguageDirection& direction) const;
    bool admitRevalidationAttempt(const RevalidationAttemptKey& key, std::uint64_t selectionGeneration,
                                  std::uint64_t workGeneration) const;
    void markRevalidationAttemptAdmitted(const RevalidationAttemptKey& key);
    // Each removes the key only in its own state.
    void endRevalidationAttempt(const RevalidationAttemptKey& key);
    void dropPendingRevalidationAttempt(const RevalidationAttemptKey& key);
    // A real direction change: attempts and selection intents start afresh.
    void directionDidChange();

private:
    explicit AvailabilityChecks(Dependencies dependencies);

    enum class Flavor { revalidation, localFullCheck };
    runtime::Awaitable<std::optional<Outcome>> runCheck(AvailabilityCheckRequest request,
                                                        std::uint64_t statusGeneration,
                                                        std::optional<RevalidationAttemptKey> attemptKey,
                                                        Flavor flavor);
    runtime::Awaitable<Outcome> performCheck(const AvailabilityCheckRequest& request, Flavor flavor);
    // Keeps what a finished check found of a service that does not serve the direction, and
    // forgets it once the profile's check passes or fails for another reason.
    void noteDirectionRefusal(const AvailabilityCheckRequest& request, const Outcome& outcome);
    std::optional<models::ModelProfile> storedProfile(const models::ModelProfileID& profileID) const;
    static runtime::Task<void> runDirectionRevalidation(std::weak_ptr<AvailabilityChecks> weak,
                                                        RevalidationAttemptKey key, std::uint64_t selectionGeneration,
                                                        std::uint64_t workGeneration, std::uint64_t statusGeneration);

    Dependencies dependencies_;
};

// Same source and target tag texts.
bool sameDirectionTags(const core::LanguageDirection& a, const core::LanguageDirection& b);

}  // namespace velmora::state
