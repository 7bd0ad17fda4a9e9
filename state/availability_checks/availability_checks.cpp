#include "state/availability_checks/availability_checks.hpp"

#include "core/language/language_keys.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>

namespace velmora::state {

using models::ExecutionLocation;
using models::ModelProfileID;
using models::ModelStage;
using Outcome = AvailabilityChecks::Outcome;

namespace {

// Whether the coroutine's caller has been cancelled; Asio's throw at each co_await stays off.
runtime::Awaitable<bool> callerCancelled()
{
    co_return runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state);
}

std::set<ModelStage> configuredStages(const models::ModelProfile& profile)
{
    std::set<ModelStage> stages;
    for (const auto& [stage, configuration] : profile.stageConfigurations)
        stages.insert(stage);
    return stages;
}

}  // namespace

bool sameDirectionTags(const core::LanguageDirection& a, const core::LanguageDirection& b)
{
    return a.source.rawValue == b.source.rawValue && a.target.rawValue == b.target.rawValue;
}

std::shared_ptr<AvailabilityChecks> AvailabilityChecks::make(Dependencies dependencies)
{
    return std::shared_ptr<AvailabilityChecks>(new AvailabilityChecks(std::move(dependencies)));
}

AvailabilityChecks::AvailabilityChecks(Dependencies dependencies) : dependencies_(std::move(dependencies)) { }

std::optional<models::ModelProfile> AvailabilityChecks::storedProfile(const ModelProfileID& profileID) const
{
    if (!store())
        return std::nullopt;
    return store()->profile(profileID);
}

// ---- Status line and generations ----

std::uint64_t AvailabilityChecks::beginAvailabilityStatusOperation()
{
    return model().incrementAvailabilityStatusOperationGeneration();
}

bool AvailabilityChecks::isStatusOperationCurrent(std::uint64_t generation) const
{
    return model().availabilityStatusOperationGeneration() == generation;
}

void AvailabilityChecks::setStatusIfCurrent(std::uint64_t generation, std::optional<std::string> text)
{
    if (isStatusOperationCurrent(generation))
        model().setStatusMessage(std::move(text));
}

void AvailabilityChecks::setStatusInformationIfCurrent(std::uint64_t generation, std::string text)
{
    if (isStatusOperationCurrent(generation))
        model().setStatusInformation(std::move(text));
}

void AvailabilityChecks::advanceAvailabilityWorkGeneration(const ModelProfileID& profileID,
                                                           const std::set<ModelStage>& stages)
{
    for (const auto stage : stages)
        model().incrementAvailabilityWorkGeneration({profileID, stage});
}

std::vector<AvailabilityWorkRequirement>
AvailabilityChecks::availabilityWorkRequirements(const ModelProfileID& profileID,
                                                 const std::optional<std::set<ModelStage>>& stages) const
{
    const auto profile = storedProfile(profileID);
    std::set<ModelStage> covered = profile
        ? configuredStages(*profile)
        : std::set<ModelStage>(models::allModelStages.begin(), models::allModelStages.end());
    std::vector<AvailabilityWorkRequirement> requirements;
    for (const auto stage : models::allModelStages) {
        if (!covered.contains(stage) || (stages && !stages->contains(stage)))
            continue;
        const AvailabilityWorkTarget target{profileID, stage};
        requirements.push_back({target, model().availabilityWorkGeneration(target)});
    }
    return requirements;
}

bool AvailabilityChecks::isAvailabilityCheckRequestCurrent(const AvailabilityCheckRequest& request) const
{
    if (!sameDirectionTags(model().languageDirection(), request.direction) || !store())
        return false;
    const auto profile = store()->profile(request.profileID);
    if (!profile || profile->revision != request.profileRevision)
        return false;
    if (profile->executionLocation == ExecutionLocation::cloudService &&
        (!model().cloudRequestAuthorityReady() || !consentCoordinator()))
        return false;
    for (const auto& requirement : request.requiredWork)
        if (model().availabilityWorkGeneration(requirement.target) != requirement.generation)
            return false;
    if (!request.requiredSelection)
        return true;
    const auto& selection = *request.requiredSelection;
    const auto* document = store()->document().document();
    return model().stageSelectionGeneration(selection.stage) == selection.generation && document != nullptr &&
        document->stageSelections.profileID(selection.stage) == request.profileID;
}

// ---- Runs ----

runtime::Awaitable<AvailabilityCheckAdmission>
AvailabilityChecks::admitAvailabilityCheck(ModelProfileID profileID, AvailabilityCheckRequest request,
                                           std::uint64_t statusGeneration)
{
    runtime::MainThread::assertCurrent();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (co_await callerCancelled())
        co_return AvailabilityCheckAdmission::cancelled();
    const auto& runs = model().availabilityCheckRuns();
    const auto found = runs.find(profileID);
    if (found == runs.end()) {
        const auto runID = platform::randomUuid();
        model().updateAvailabilityCheckRuns([&](auto& all) {
            all.insert_or_assign(profileID, AvailabilityCheckRun{runID, request, {}});
        });
        co_return AvailabilityCheckAdmission::start(runID);
    }
    const auto activeRunID = found->second.id;
    setStatusIfCurrent(statusGeneration, std::string(checkAlreadyRunningText));
    if (co_await callerCancelled())
        co_return AvailabilityCheckAdmission::cancelled();
    auto waiting = waitForAvailabilityCheck(profileID, activeRunID, std::move(request));
    const auto result = co_await std::move(waiting);
    if (co_await callerCancelled())
        co_return AvailabilityCheckAdmission::cancelled();
    switch (result.kind) {
    case AvailabilityCheckWaitResult::Case::shared: co_return AvailabilityCheckAdmission::shared(*result.outcome);
    case AvailabilityCheckWaitResult::Case::retry: co_return AvailabilityCheckAdmission::retry();
    case AvailabilityCheckWaitResult::Case::cancelled: break;
    }
    co_return AvailabilityCheckAdmission::cancelled();
}

runtime::Awaitable<AvailabilityCheckWaitResult>
AvailabilityChecks::waitForAvailabilityCheck(ModelProfileID profileID, platform::Uuid activeRunID,
                                             AvailabilityCheckRequest request)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (co_await callerCancelled())
        co_return AvailabilityCheckWaitResult::cancelled();
    const auto& runs = model().availabilityCheckRuns();
    const auto found = runs.find(profileID);
    if (found == runs.end() || found->second.id != activeRunID)
        co_return AvailabilityCheckWaitResult::retry();
    const auto waiterID = platform::randomUuid();
    runtime::OneShot<AvailabilityCheckWaitResult> continuation;
    model().updateAvailabilityCheckRuns([&](auto& all) {
        all.at(profileID).waiters.push_back({waiterID, std::move(request), continuation});
    });
    try {
        auto waiting = continuation.wait();
        co_return co_await std::move(waiting);
    } catch (...) {
        if (!runtime::isCancellation(std::current_exception()))
            throw;
    }
    // The wait ended by cancellation and the OneShot stays open: the removal runs as its own step
    // on `main`, and takes the waiter out unless a finish already did.
    std::weak_ptr<AvailabilityChecks> weak = weak_from_this();
    runtime::Task<void>::spawn(model().mainExecutor(),
                               [weak, profileID, activeRunID, waiterID]() -> runtime::Awaitable<void> {
                                   if (auto self = weak.lock())
                                       self->cancelAvailabilityCheckWaiter(profileID, activeRunID, waiterID);
                                   co_return;
                               });
    co_return AvailabilityCheckWaitResult::cancelled();
}

void AvailabilityChecks::cancelAvailabilityCheckWaiter(const ModelProfileID& profileID, const platform::Uuid& runID,
                                                       const platform::Uuid& waiterID)
{
    const auto& runs = model().availabilityCheckRuns();
    const auto found = runs.find(profileID);
    if (found == runs.end() || found->second.id != runID)
        return;
    const auto& waiters = found->second.waiters;
    const auto waiter = std::ranges::find(waiters, waiterID, &AvailabilityCheckWaiter::id);
    if (waiter == waiters.end())
        return;
    auto continuation = waiter->continuation;
    model().updateAvailabilityCheckRuns([&](auto& all) {
        auto& list = all.at(profileID).waiters;
        list.erase(std::ranges::find(list, waiterID, &AvailabilityCheckWaiter::id));
    });
    continuation.complete(AvailabilityCheckWaitResult::cancelled());
}

void AvailabilityChecks::finishAvailabilityCheck(const ModelProfileID& profileID, const platform::Uuid& runID,
                                                 const Outcome& outcome, bool shareResult)
{
    const auto& runs = model().availabilityCheckRuns();
    const auto found = runs.find(profileID);
    if (found == runs.end() || found->second.id != runID)
        return;
    auto run = found->second;
    model().updateAvailabilityCheckRuns([&](auto& all) { all.erase(profileID); });
    const bool shareable = shareResult && outcome.kind != Outcome::Case::cancelled;
    for (const auto& waiter : run.waiters)
        waiter.continuation.complete(shareable && isSameAvailabilityCheck(waiter.request, run.request)
                                         ? AvailabilityCheckWaitResult::shared(outcome)
                                         : AvailabilityCheckWaitResult::retry());
}

// ---- Checks ----

runtime::Awaitable<std::optional<Outcome>>
AvailabilityChecks::revalidateModelAvailability(AvailabilityCheckRequest request, std::uint64_t statusGeneration,
                                                std::optional<RevalidationAttemptKey> attemptKey)
{
    if (!coordinator() || request.kind.kind == AvailabilityCheckKind::Case::localFullCheck)
        co_return std::nullopt;
    auto running = runCheck(std::move(request), statusGeneration, std::move(attemptKey), Flavor::revalidation);
    co_return co_await std::move(running);
}

runtime::Awaitable<std::optional<Outcome>> AvailabilityChecks::runLocalFullCheck(AvailabilityCheckRequest request,
                                                                                 std::uint64_t statusGeneration)
{
    if (!coordinator() || request.kind.kind != AvailabilityCheckKind::Case::localFullCheck)
        co_return std::nullopt;
    auto running = runCheck(std::move(request), statusGeneration, std::nullopt, Flavor::localFullCheck);
    co_return co_await std::move(running);
}

runtime::Awaitable<std::optional<Outcome>>
AvailabilityChecks::runCheck(AvailabilityCheckRequest request, std::uint64_t statusGeneration,
                             std::optional<RevalidationAttemptKey> attemptKey, Flavor flavor)
{
    const auto self = shared_from_this();
    const OutcomeMessage message =
        flavor == Flavor::revalidation ? OutcomeMessage(&revalidationOutcomeMessage) : &localCheckOutcomeMessage;
    const auto stale = [&] {
        if (attemptKey)
            endRevalidationAttempt(*attemptKey);
        presentAvailabilityOutcome(Outcome::commitFailed(), request.direction, statusGeneration, message);
        return Outcome::commitFailed();
    };
    for (;;) {
        auto admitting = admitAvailabilityCheck(request.profileID, request, statusGeneration);
        const auto admission = co_await std::move(admitting);
        switch (admission.kind) {
        case AvailabilityCheckAdmission::Case::start: {
            if (!isAvailabilityCheckRequestCurrent(request)) {
                finishAvailabilityCheck(request.profileID, *admission.runID, Outcome::commitFailed(), false);
                co_return stale();
            }
            if (flavor == Flavor::revalidation)
                model().incrementRevalidationAttemptCountForTesting();
            setStatusIfCurrent(statusGeneration,
                               std::string(flavor == Flavor::revalidation ? revalidatingText : localCheckingText));
            auto checking = performCheck(request, flavor);
            const auto outcome = co_await std::move(checking);
            finishAvailabilityCheck(request.profileID, *admission.runID, outcome, true);
            noteDirectionRefusal(request, outcome);
            model().incrementModelSelectionRevision();
            if (const auto& readiness = dependencies_.readiness) {
                readiness->reevaluate();
                model().setReadinessState(readiness->state());
            }
            presentAvailabilityOutcome(outcome, request.direction, statusGeneration, message);
            co_return outcome;
        }
        case AvailabilityCheckAdmission::Case::shared:
            presentAvailabilityOutcome(*admission.outcome, request.direction, statusGeneration, message);
            co_return admission.outcome;
        case AvailabilityCheckAdmission::Case::retry:
            if (isAvailabilityCheckRequestCurrent(request))
                continue;
            co_return stale();
        case AvailabilityCheckAdmission::Case::cancelled:
            setStatusIfCurrent(statusGeneration, std::nullopt);
            co_return Outcome::cancelled();
        }
    }
}

void AvailabilityChecks::noteDirectionRefusal(const AvailabilityCheckRequest& request, const Outcome& outcome)
{
    if (outcome.kind == Outcome::Case::committed) {
        // A pass in a direction the service named keeps what it said it serves, for the revision
        // the check stored: it still serves only those.
        for (const auto stage : models::allModelStages) {
            const AvailabilityWorkTarget target{request.profileID, stage};
            const auto& known = model().directionRefusals();
            const auto found = known.find(target);
            if (found != known.end() && found->second.profileRevision == request.profileRevision &&
                std::ranges::any_of(found->second.refusal.offered, [&](const core::LanguageDirection& offered) {
                    return models::directionsMatch(offered, request.direction) ||
                        (stage == ModelStage::transcription &&
                         core::languageIdentityKey(offered.source.rawValue) ==
                             core::languageIdentityKey(request.direction.source.rawValue));
                })) {
                auto kept = found->second;
                if (outcome.profile)
                    kept.profileRevision = outcome.profile->revision;
                model().setDirectionRefusal(target, kept);
                continue;
            }
            model().setDirectionRefusal(target, std::nullopt);
        }
        return;
    }
    if (outcome.kind != Outcome::Case::unavailable || !outcome.stage)
        return;
    const AvailabilityWorkTarget target{request.profileID, *outcome.stage};
    if (outcome.refusal) {
        model().setDirectionRefusal(target, LearnedDirectionRefusal{request.profileRevision, *outcome.refusal});
        return;
    }
    // A failure in another direction (the service down, say) leaves what it said of this one.
    const auto& known = model().directionRefusals();
    if (const auto found = known.find(target);
        found != known.end() && !models::directionsMatch(found->second.refusal.checked, request.direction))
        return;
    model().setDirectionRefusal(target, std::nullopt);
}

runtime::Awaitable<Outcome> AvailabilityChecks::performCheck(const AvailabilityCheckRequest& request, Flavor flavor)
{
    std::weak_ptr<AvailabilityChecks> weak = weak_from_this();
    // The run must be finished whatever the coordinator does: an escaping error counts as the
    // check's failure (its cancellation as cancelled).
    try {
        if (flavor == Flavor::localFullCheck) {
            auto checking =
                coordinator()->checkLocalServiceAndCommit(request.profileID, [weak, request](ModelStage stage) {
                    const auto self = weak.lock();
                    return self && self->isLocalCheckWorkCurrent(stage, request);
                });
            co_return co_await std::move(checking);
        }
        const auto profile = coordinator()->store().profile(request.profileID);
        if (!profile || profile->isBuiltIn || profile->executionLocation == ExecutionLocation::appleOnDevice)
            co_return Outcome::rejected();
        ProfileCommitCoordinating::StageInterest interest = [weak, request](ModelStage stage) {
            const auto self = weak.lock();
            return self && self->isRevalidationWorkCurrent(stage, request);
        };
        auto checking = profile->executionLocation == ExecutionLocation::localService
            ? coordinator()->recheckLocalProfile(*profile, request.kind.stages, std::move(interest))
            : coordinator()->recheckCloudProfile(*profile, request.kind.stages, std::move(interest));
        co_return co_await std::move(checking);
    } catch (...) {
        if (runtime::isCancellation(std::current_exception()))
            co_return Outcome::cancelled();
    }
    co_return Outcome::commitFailed();
}

bool AvailabilityChecks::isRevalidationWorkCurrent(ModelStage stage, const AvailabilityCheckRequest& request) const
{
    if (request.requiredWork.empty())
        return true;
    const auto found = std::ranges::find_if(request.requiredWork, [&](const auto& requirement) {
        return requirement.target.profileID == request.profileID && requirement.target.stage == stage;
    });
    return found == request.requiredWork.end() ||
        model().availabilityWorkGeneration(found->target) == found->generation;
}

bool AvailabilityChecks::isLocalCheckWorkCurrent(ModelStage stage, const AvailabilityCheckRequest& request) const
{
    bool any = false;
    for (const auto& requirement : request.requiredWork) {
        if (requirement.target.stage != stage)
            continue;
        any = true;
        if (model().availabilityWorkGeneration(requirement.target) != requirement.generation)
            return false;
    }
    return any;
}

void AvailabilityChecks::presentAvailabilityOutcome(const Outcome& outcome,
                                                    const core::LanguageDirection& requestDirection,
                                                    std::uint64_t statusGeneration, const OutcomeMessage& message)
{
    if (sameDirectionTags(requestDirection, model().languageDirection())) {
        // A committed check and one the person cancelled report no problem.
        if (outcome.kind == Outcome::Case::committed || outcome.kind == Outcome::Case::cancelled)
            setStatusInformationIfCurrent(statusGeneration, message(outcome));
        else
            setStatusIfCurrent(statusGeneration, message(outcome));
        return;
    }
    if (revalidateSelectedProfilesForDirection() > 0)
        return;
    setStatusIfCurrent(statusGeneration, std::string(directionChangedText));
}

runtime::Awaitable<std::optional<Outcome>>
AvailabilityChecks::checkLocalProfile(ModelProfileID profileID, std::optional<std::int64_t> expectedRevision,
                                      std::uint64_t statusGeneration, bool beginsStatusOperation)
{
    const auto self = shared_from_this();
    const auto generation = beginsStatusOperation ? beginAvailabilityStatusOperation() : statusGeneration;
    const auto profile = storedProfile(profileID);
    if (!profile || profile->isBuiltIn || profile->executionLocation != ExecutionLocation::localService ||
        !coordinator())
        co_return std::nullopt;
    if (expectedRevision && *expectedRevision != profile->revision) {
        setStatusIfCurrent(generation, std::string(editedElsewhereText));
        co_return Outcome::commitFailed();
    }
    AvailabilityCheckRequest request{profileID,
                                     profile->revision,
                                     model().languageDirection(),
                                     AvailabilityCheckKind::localFullCheck(),
                                     std::nullopt,
                                     availabilityWorkRequirements(profileID, std::nullopt)};
    auto checking = runLocalFullCheck(std::move(request), generation);
    co_return co_await std::move(checking);
}

// ---- Re-check buttons and retry plans ----

bool AvailabilityChecks::canRecheckStage(const ModelProfileID& profileID, ModelStage stage) const
{
    const auto profile = storedProfile(profileID);
    return profile && !profile->isBuiltIn && profile->stageConfiguration(stage) != nullptr;
}

std::optional<ModelAvailabilityRetryPlan>
AvailabilityChecks::makeAvailabilityCheckRequest(const ModelProfileID& profileID, ModelStage stage)
{
    const auto profile = storedProfile(profileID);
    if (!profile)
        return std::nullopt;
    const auto kind = availabilityRetryKind(*profile, coordinator() != nullptr,
                                            store()->hasCompletedAvailabilityCheck(profileID, stage));
    if (!kind)
        return std::nullopt;
    const auto generation = beginAvailabilityStatusOperation();
    auto work = *kind == ModelAvailabilityRetryKind::localFullCheck
        ? availabilityWorkRequirements(profileID, std::nullopt)
        : availabilityWorkRequirements(profileID, std::set{stage});
    return ModelAvailabilityRetryPlan{
        profileID, profile->revision, stage,          model().languageDirection(), profile->executionLocation,
        *kind,     generation,        std::move(work)};
}

bool AvailabilityChecks::isAvailabilityRetryPlanCurrent(const ModelAvailabilityRetryPlan& plan) const
{
    if (!isStatusOperationCurrent(plan.statusGeneration) ||
        !sameDirectionTags(plan.direction, model().languageDirection()))
        return false;
    const auto profile = storedProfile(plan.profileID);
    if (!profile || profile->revision != plan.profileRevision || profile->executionLocation != plan.executionLocation ||
        profile->stageConfiguration(plan.stage) == nullptr)
        return false;
    return availabilityRetryKind(*profile, coordinator() != nullptr,
                                 store()->hasCompletedAvailabilityCheck(plan.profileID, plan.stage)) == plan.retryKind;
}

runtime::Awaitable<void> AvailabilityChecks::performAvailabilityRetry(ModelAvailabilityRetryPlan plan)
{
    const auto self = shared_from_this();
    if (!isAvailabilityRetryPlanCurrent(plan))
        co_return;
    const auto profile = storedProfile(plan.profileID);
    if (!profile)
        co_return;
    switch (plan.retryKind) {
    case ModelAvailabilityRetryKind::localFullCheck: {
        auto checking = runLocalFullCheck({plan.profileID, plan.profileRevision, plan.direction,
                                           AvailabilityCheckKind::localFullCheck(), std::nullopt, plan.requiredWork},
                                          plan.statusGeneration);
        co_await std::move(checking);
        co_return;
    }
    case ModelAvailabilityRetryKind::cloudRevalidation:
    case ModelAvailabilityRetryKind::localRevalidation: {
        auto checking = revalidateModelAvailability({plan.profileID, plan.profileRevision, plan.direction,
                                                     AvailabilityCheckKind::revalidation(std::set{plan.stage}),
                                                     std::nullopt, plan.requiredWork},
                                                    plan.statusGeneration, std::nullopt);
        co_await std::move(checking);
        co_return;
    }
    case ModelAvailabilityRetryKind::cloudCoordinatorMissing:
        setStatusIfCurrent(plan.statusGeneration, std::string(cloudCoordinatorMissingText));
        co_return;
    case ModelAvailabilityRetryKind::localInjectedFallback:
        if (dependencies_.modelAvailabilityRetry)
            dependencies_.modelAvailabilityRetry(*profile, plan.stage);
        co_return;
    }
}

// ---- Direction revalidation ----

bool AvailabilityChecks::stageNeedsDirectionRevalidation(const models::ModelProfile& profile, ModelStage stage,
                                                         const core::LanguageDirection& direction) const
{
    const RevalidationAttemptKey key{profile.id, profile.revision, stage, direction};
    return !model().revalidationAttemptStates().contains(key) &&
        store()->availabilityStatus(profile, stage) == models::AvailabilityStatus::unchecked &&
        store()->hasCompletedAvailabilityCheck(profile.id, stage);
}

int AvailabilityChecks::revalidateSelectedProfilesForDirection()
{
    if (!store() || !coordinator() || !store()->document().isReady())
        return 0;
    const auto direction = model().languageDirection();
    std::map<ModelProfileID, std::set<ModelStage>> selected;
    {
        const auto& selections = store()->document().document()->stageSelections;
        for (const auto stage : models::allModelStages)
            selected[selections.profileID(stage)].insert(stage);
    }
    std::optional<std::uint64_t> statusGeneration;
    int started = 0;
    for (const auto& [profileID, stages] : selected) {
        if (!store()->document().isReady())
            continue;
        const auto profile = store()->profile(profileID);
        if (!profile || profile->isBuiltIn || models::ModelProfile::isBuiltInAppleProfileID(profileID))
            continue;
        if (model().availabilityCheckRuns().contains(profileID))
            continue;
        for (const auto stage : models::allModelStages) {
            if (!stages.contains(stage) || !stageNeedsDirectionRevalidation(*profile, stage, direction))
                continue;
            const RevalidationAttemptKey key{profileID, profile->revision, stage, direction};
            model().setRevalidationAttemptState(key, RevalidationAttemptState::pending);
            if (!statusGeneration)
                statusGeneration = beginAvailabilityStatusOperation();
            const auto selectionGeneration = model().stageSelectionGeneration(stage);
            const auto workGeneration = model().availabilityWorkGeneration({profileID, stage});
            runDirectionRevalidation(weak_from_this(), key, selectionGeneration, workGeneration, *statusGeneration);
            ++started;
        }
    }
    return started;
}

runtime::Task<void> AvailabilityChecks::runDirectionRevalidation(std::weak_ptr<AvailabilityChecks> weak,
                                                                 RevalidationAttemptKey key,
                                                                 std::uint64_t selectionGeneration,
                                                                 std::uint64_t workGeneration,
                                                                 std::uint64_t statusGeneration)
{
    const auto self = weak.lock();
    return runtime::Task<void>::spawn(
        self->model().mainExecutor(),
        [weak, key, selectionGeneration, workGeneration, statusGeneration]() -> runtime::Awaitable<void> {
            const auto self = weak.lock();
            if (!self)
                co_return;
            if (!self->admitRevalidationAttempt(key, selectionGeneration, workGeneration)) {
                self->dropPendingRevalidationAttempt(key);
                co_return;
            }
            self->markRevalidationAttemptAdmitted(key);
            AvailabilityCheckRequest request{key.profileID,
                                             key.profileRevision,
                                             key.direction,
                                             AvailabilityCheckKind::revalidation(std::set{key.stage}),
                                             AvailabilitySelectionRequirement{key.stage, selectionGeneration},
                                             {{{key.profileID, key.stage}, workGeneration}}};
            auto revalidating = self->revalidateModelAvailability(std::move(request), statusGeneration, key);
            co_await std::move(revalidating);
        });
}

bool AvailabilityChecks::admitRevalidationAttempt(const RevalidationAttemptKey& key, std::uint64_t selectionGeneration,
                                                  std::uint64_t workGeneration) const
{
    if (!sameDirectionTags(model().languageDirection(), key.direction) ||
        model().stageSelectionGeneration(key.stage) != selectionGeneration ||
        model().availabilityWorkGeneration({key.profileID, key.stage}) != workGeneration || !store())
        return false;
    const auto profile = store()->profile(key.profileID);
    const auto* document = store()->document().document();
    return profile && profile->revision == key.profileRevision && document != nullptr &&
        document->stageSelections.profileID(key.stage) == key.profileID;
}

void AvailabilityChecks::markRevalidationAttemptAdmitted(const RevalidationAttemptKey& key)
{
    const auto& states = model().revalidationAttemptStates();
    const auto found = states.find(key);
    if (found != states.end() && found->second == RevalidationAttemptState::pending)
        model().setRevalidationAttemptState(key, RevalidationAttemptState::admitted);
}

void AvailabilityChecks::endRevalidationAttempt(const RevalidationAttemptKey& key)
{
    const auto& states = model().revalidationAttemptStates();
    const auto found = states.find(key);
    if (found != states.end() && found->second == RevalidationAttemptState::admitted)
        model().setRevalidationAttemptState(key, std::nullopt);
}

void AvailabilityChecks::dropPendingRevalidationAttempt(const RevalidationAttemptKey& key)
{
    const auto& states = model().revalidationAttemptStates();
    const auto found = states.find(key);
    if (found != states.end() && found->second == RevalidationAttemptState::pending)
        model().setRevalidationAttemptState(key, std::nullopt);
}

void AvailabilityChecks::directionDidChange()
{
    model().clearRevalidationAttemptStates();
    model().clearModelSelectionIntents();
}

}  // namespace velmora::state
