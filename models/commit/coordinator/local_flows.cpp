// The flows of local-service profiles: the check and commit of a stored profile (every stage
// checked, then one new revision carrying the validated routes) and the re-check of a saved one
// (one availability record per stage).
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::models {

namespace {

using Outcome = LocalAvailabilityCheckOutcome;
using providers::ModelProviderFailureCode;

std::vector<ModelStage> configuredStages(const ModelProfile& profile, const std::set<ModelStage>* filter)
{
    std::vector<ModelStage> stages;
    for (const auto& [stage, configuration] : profile.stageConfigurations)
        if (filter == nullptr || filter->contains(stage))
            stages.push_back(stage);
    sortStagesByRawValue(stages);
    return stages;
}

bool wanted(const state::ProfileCommitCoordinating::StageInterest& isStageCurrent, ModelStage stage)
{
    return !isStageCurrent || isStageCurrent(stage);
}

// The record of a stage that is not available: a failure, or a time-out without code or message.
AvailabilityRecord failureRecord(const ModelProfile& profile, std::int64_t revision, ModelStage stage,
                                 std::int64_t generation, const providers::ProviderAvailabilityStatus& status,
                                 const core::LanguageDirection& direction, Date at)
{
    AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = revision;
    record.stage = stage;
    record.generation = generation;
    record.checkedAt = at;
    record.validatedDirection = direction;
    if (const auto* failure = status.failure()) {
        record.status = AvailabilityStatus::unavailable;
        record.safeDiagnosticCode = std::string(json::enumToString(failure->code));
        record.userMessage = failure->userMessage;
    } else {
        record.status = AvailabilityStatus::timedOut;
    }
    return record;
}

AvailabilityRecord availableRecord(const ModelProfile& profile, std::int64_t revision, ModelStage stage,
                                   std::int64_t generation, const providers::ValidatedProviderRoute& route,
                                   const core::LanguageDirection& direction, Date at)
{
    AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = revision;
    record.stage = stage;
    record.generation = generation;
    record.status = AvailabilityStatus::available;
    record.capabilityFingerprint = route.capabilityFingerprint;
    record.validatedRoute = route;
    record.checkedAt = at;
    record.validatedDirection = direction;
    return record;
}

ModelProviderFailureCode failureCodeOf(const providers::ProviderAvailabilityStatus& status)
{
    return status.failureCode().value_or(ModelProviderFailureCode::serviceUnavailable);
}

}  // namespace

runtime::Awaitable<LocalAvailabilityCheckOutcome>
CloudProfileCommitCoordinator::checkLocalServiceAndCommit(ModelProfileID profileID, StageInterest isStageCurrent)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    const auto direction = directionProvider_();
    const auto snapshot = store_.profile(profileID);
    if (!snapshot || snapshot->isBuiltIn || snapshot->executionLocation != ExecutionLocation::localService ||
        !registry_.validate(*snapshot).empty() || snapshot->stageConfigurations.empty())
        co_return Outcome::rejected();
    const auto baseRevision = snapshot->revision;
    const auto stages = configuredStages(*snapshot, nullptr);
    const auto stillBase = [&] {
        const auto stored = store_.profile(profileID);
        return stored && stored->revision == baseRevision;
    };

    std::map<ModelStage, std::int64_t> generations;
    std::map<ModelStage, providers::ValidatedProviderRoute> routes;
    for (const auto stage : stages) {
        if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state) || !wanted(isStageCurrent, stage))
            co_return Outcome::cancelled();
        if (!stillBase())
            co_return Outcome::commitFailed();
        const auto generation = nextGeneration();
        generations[stage] = generation;
        auto checking =
            availabilityChecker_->checkAvailability(*snapshot, stage, generation, std::nullopt, nullptr, direction);
        const auto completion = co_await std::move(checking);
        const auto& status = completion.status;
        if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state) ||
            !wanted(isStageCurrent, stage) || status.failureCode() == ModelProviderFailureCode::cancelled)
            co_return Outcome::cancelled();
        if (!stillBase())
            co_return Outcome::commitFailed();
        if (const auto* route = status.route()) {
            routes.insert_or_assign(stage, *route);
            continue;
        }
        // A failure replaces the records of every stage of the profile for this direction.
        try {
            store_.removeAvailabilityRecords(
                {failureRecord(*snapshot, baseRevision, stage, generation, status, direction, wallClock_())},
                snapshot->id, {stages.begin(), stages.end()}, direction.source, direction.target);
        } catch (...) {
        }
        if (const auto refusal = directionRefusal(completion, direction))
            co_return Outcome::unavailable(stage, *refusal);
        co_return Outcome::unavailable(stage, failureCodeOf(status));
    }

    // From the last revision test through the commit nothing waits.
    for (const auto stage : stages)
        if (!wanted(isStageCurrent, stage))
            co_return Outcome::cancelled();
    auto revision = *snapshot;
    revision.revision = baseRevision + 1;
    revision.executionLocation = ExecutionLocation::localService;
    revision.isBuiltIn = false;
    revision.credentialReferences.clear();
    for (const auto stage : stages) {
        auto& configuration = revision.stageConfigurations.at(stage);
        configuration.protocolVersion = routes.at(stage).protocolVersion;
        configuration.capabilityFingerprint = routes.at(stage).capabilityFingerprint;
    }
    const auto now = wallClock_();
    revision.updatedAt = now;
    std::vector<AvailabilityRecord> records;
    for (const auto stage : stages)
        records.push_back(availableRecord(*snapshot, revision.revision, stage, generations.at(stage), routes.at(stage),
                                          direction, now));
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    std::optional<ModelProfile> committed;
    try {
        committed = store_.commitValidatedProfile(revision, baseRevision, records);
    } catch (...) {
        co_return Outcome::commitFailed();
    }
    if (!snapshot->credentialReferences.empty()) {
        std::vector<CredentialReference> released;
        for (const auto& [stage, reference] : snapshot->credentialReferences)
            released.push_back(reference);
        auto releasing = releaseCredentials(std::move(released));
        co_await std::move(releasing);
    }
    co_return Outcome::committed(std::move(*committed));
}

runtime::Awaitable<LocalAvailabilityCheckOutcome>
CloudProfileCommitCoordinator::recheckLocalProfile(ModelProfile profile, std::optional<std::set<ModelStage>> filter,
                                                   StageInterest isStageCurrent)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    const auto direction = directionProvider_();
    if (!registry_.validate(profile).empty())
        co_return Outcome::rejected();
    const auto stages = configuredStages(profile, filter ? &*filter : nullptr);
    if (stages.empty())
        co_return Outcome::rejected();

    for (const auto stage : stages) {
        if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state) || !wanted(isStageCurrent, stage))
            co_return Outcome::cancelled();
        const auto before = store_.profile(profile.id);
        if (!before || before->revision != profile.revision)
            co_return Outcome::commitFailed();
        const auto revision = before->revision;
        const auto stillRevision = [&] {
            const auto stored = store_.profile(profile.id);
            return stored && stored->revision == revision;
        };
        const auto generation = nextGeneration();
        auto checking =
            availabilityChecker_->checkAvailability(profile, stage, generation, std::nullopt, nullptr, direction);
        const auto completion = co_await std::move(checking);
        const auto& status = completion.status;
        if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state) ||
            !wanted(isStageCurrent, stage) || status.failureCode() == ModelProviderFailureCode::cancelled)
            co_return Outcome::cancelled();
        if (!stillRevision())
            co_return Outcome::commitFailed();
        const auto write = [&](const AvailabilityRecord& record) {
            store_.removeAvailabilityRecords({record}, profile.id, {stage}, direction.source, direction.target);
        };
        const auto* route = status.route();
        const auto* configuration = profile.stageConfiguration(stage);
        auto failed = status;
        if (route != nullptr &&
            (configuration == nullptr || route->capabilityFingerprint != configuration->capabilityFingerprint ||
             route->protocolVersion != configuration->protocolVersion || route->modelID != configuration->modelID))
            failed = protocolMismatchStatus(profile, stage);
        else if (route != nullptr) {
            if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                co_return Outcome::cancelled();
            if (!stillRevision())
                co_return Outcome::commitFailed();
            try {
                write(availableRecord(profile, revision, stage, generation, *route, direction, wallClock_()));
            } catch (...) {
                co_return Outcome::commitFailed();
            }
            continue;
        }
        try {
            write(failureRecord(profile, revision, stage, generation, failed, direction, wallClock_()));
        } catch (...) {
        }
        if (const auto refusal = directionRefusal(completion, direction); refusal && route == nullptr)
            co_return Outcome::unavailable(stage, *refusal);
        co_return Outcome::unavailable(stage, failureCodeOf(failed));
    }
    co_return Outcome::committed(std::move(profile));
}

}  // namespace velmora::models
