// The re-check of a saved cloud profile: each stage's active consent revalidated under an intent of
// its own, the stored key leased, the stage checked and probed, and the result recorded as an
// availability record. The profile itself is never written; the intent is always retired.
#include "consent/evidence/capability_consent_evidence.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "models/commit/coordinator/shielded.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::models {

namespace {

using Outcome = LocalAvailabilityCheckOutcome;
using providers::ModelProviderFailureCode;

Outcome recheckOutcomeOf(CloudValidationAuthorityCheck check)
{
    switch (check) {
    case CloudValidationAuthorityCheck::persistedProfileChanged: return Outcome::commitFailed();
    case CloudValidationAuthorityCheck::validationIntentNotCurrent: return Outcome::cancelled();
    default: return Outcome::rejected();
    }
}

bool routeFits(const providers::ValidatedProviderRoute& route, const StageConfiguration* configuration)
{
    return configuration != nullptr && route.capabilityFingerprint == configuration->capabilityFingerprint &&
        route.protocolVersion == configuration->protocolVersion && route.modelID == configuration->modelID;
}

}  // namespace

struct CloudProfileCommitCoordinator::CloudRecheck {
    ModelProfile profile;
    core::LanguageDirection direction;
    platform::Uuid intentID{};
    std::map<ModelStage, platform::Uuid> records;
    runtime::Executor executor;
    state::ProfileCommitCoordinating::StageInterest isStageCurrent;
};

runtime::Awaitable<LocalAvailabilityCheckOutcome>
CloudProfileCommitCoordinator::recheckCloudProfile(ModelProfile profile, std::optional<std::set<ModelStage>> filter,
                                                   StageInterest isStageCurrent)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    CloudRecheck recheck;
    recheck.direction = directionProvider_();
    recheck.executor = co_await boost::asio::this_coro::executor;
    recheck.isStageCurrent = std::move(isStageCurrent);
    if (!registry_.validate(profile).empty())
        co_return Outcome::rejected();
    std::vector<ModelStage> stages;
    for (const auto& [stage, configuration] : profile.stageConfigurations)
        if (!filter || filter->contains(stage))
            stages.push_back(stage);
    sortStagesByRawValue(stages);
    if (stages.empty())
        co_return Outcome::rejected();
    if (!consent_.startupCleanupCompleted()) {
        auto cleaning = consent_.performStartupCleanup();
        co_await std::move(cleaning);
        if (!consent_.startupCleanupCompleted())
            co_return Outcome::commitFailed();
    }
    const std::set<ModelStage> stageSet(stages.begin(), stages.end());
    recheck.intentID = platform::randomUuid();
    if (!consent_.beginValidationIntent(recheck.intentID, profile.id, stageSet))
        co_return Outcome::cancelled();
    if (setCheckerConsentCoordinator_) {
        auto setting = setCheckerConsentCoordinator_(&consent_);
        co_await std::move(setting);
    }
    recheck.profile = std::move(profile);
    if (!consent_.isValidationIntentCurrent(recheck.intentID) ||
        !consent_.validationTargetsMatch(recheck.intentID, recheck.profile.id, stageSet)) {
        consent_.retireValidationIntent(recheck.intentID);
        co_return Outcome::cancelled();
    }

    Outcome outcome = Outcome::committed(recheck.profile);
    for (const auto stage : stages) {
        auto checking = recheckCloudStage(recheck, stage);
        auto result = co_await std::move(checking);
        if (result.kind != Outcome::Case::committed) {
            outcome = std::move(result);
            break;
        }
    }
    // Every end, the successful one included, takes back what is left and retires the intent.
    discardValidationConsentRecords(recheck.records);
    consent_.retireValidationIntent(recheck.intentID);
    co_return outcome;
}

// One stage; `committed` means the stage was validated and recorded. The caller cleans up.
runtime::Awaitable<LocalAvailabilityCheckOutcome>
CloudProfileCommitCoordinator::recheckCloudStage(CloudRecheck& recheck, ModelStage stage)
{
    const auto& profile = recheck.profile;
    const auto& direction = recheck.direction;
    const auto isCancelledNow = [](const boost::asio::cancellation_state& state) {
        return runtime::isCancelled(state);
    };
    if (isCancelledNow(co_await boost::asio::this_coro::cancellation_state) ||
        (recheck.isStageCurrent && !recheck.isStageCurrent(stage)))
        co_return Outcome::cancelled();
    const auto stored = store_.profile(profile.id);
    if (!stored || stored->revision != profile.revision)
        co_return Outcome::commitFailed();
    const auto storedRevision = stored->revision;
    const auto revalidation = consent_.prepareRevalidation(profile, stage, recheck.intentID, wallClock_());
    if (!revalidation)
        co_return Outcome::rejected();
    const auto fence = consent_.currentEgressFence(recheck.intentID);
    if (!fence)
        co_return Outcome::cancelled();
    const CloudValidationAuthority authority{CloudPersistedProfileAuthority(profile.id, profile, stage),
                                             profile,
                                             stage,
                                             recheck.intentID,
                                             direction,
                                             fence,
                                             revalidation};
    const auto reference = profile.credentialReferences.find(stage);
    if (reference == profile.credentialReferences.end() || !reference->second.hasCredential)
        co_return Outcome::rejected();
    std::shared_ptr<consent::ModelCredentialLease> lease;
    std::optional<platform::keychain::KeychainFailureCause> cause;
    try {
        auto leasing = credentialStore_->lease(reference->second, stage);
        lease = co_await std::move(leasing);
    } catch (const consent::CredentialStoreError& error) {
        cause = error.cause();
    } catch (...) {
    }
    if (!lease)
        co_return Outcome::keyUnreadable(cause);

    std::optional<Outcome> exit;
    const auto authorityExit = [&]() -> std::optional<Outcome> {
        const auto check = checkValidationAuthority(authority);
        if (check == CloudValidationAuthorityCheck::valid)
            return std::nullopt;
        return recheckOutcomeOf(check);
    };
    const auto write = [&](const AvailabilityRecord& record) {
        store_.removeAvailabilityRecords({record}, profile.id, {stage}, direction.source, direction.target);
    };
    const auto record = [&](const providers::ProviderAvailabilityStatus& status, std::int64_t generation) {
        AvailabilityRecord made;
        made.profileID = profile.id;
        made.profileRevision = storedRevision;
        made.stage = stage;
        made.generation = generation;
        made.checkedAt = wallClock_();
        made.validatedDirection = direction;
        if (const auto* route = status.route()) {
            made.status = AvailabilityStatus::available;
            made.capabilityFingerprint = route->capabilityFingerprint;
            made.validatedRoute = *route;
        } else if (const auto* failure = status.failure()) {
            made.status = AvailabilityStatus::unavailable;
            made.safeDiagnosticCode = std::string(json::enumToString(failure->code));
            made.userMessage = failure->userMessage;
        } else {
            made.status = AvailabilityStatus::timedOut;
        }
        return made;
    };
    // A failed stage's record: written, a store error dropped.
    const auto recordFailure = [&](const providers::ProviderAvailabilityStatus& status, std::int64_t generation) {
        discardValidationConsentRecords(recheck.records);
        try {
            write(record(status, generation));
        } catch (...) {
        }
        return Outcome::unavailable(stage, status.failureCode().value_or(ModelProviderFailureCode::serviceUnavailable));
    };

    if (isCancelledNow(co_await boost::asio::this_coro::cancellation_state))
        exit = Outcome::cancelled();
    else
        exit = authorityExit();
    if (exit) {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
        co_return *exit;
    }
    const auto generation = nextGeneration();
    auto checking = availabilityChecker_->checkAvailability(profile, stage, generation, revalidation->draftConsent,
                                                            lease, direction);
    const auto completion = co_await std::move(checking);
    const auto& status = completion.status;
    if (isCancelledNow(co_await boost::asio::this_coro::cancellation_state) ||
        status.failureCode() == ModelProviderFailureCode::cancelled)
        exit = Outcome::cancelled();
    else
        exit = authorityExit();
    if (exit) {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
        co_return *exit;
    }

    // From here up to the validator's call nothing waits.
    const auto* configuration = profile.stageConfiguration(stage);
    const auto* availableRoute = status.route();
    std::optional<providers::ProviderAvailabilityStatus> failed;
    bool commitFailed = false;
    if (!availableRoute)
        failed = status;
    else if (!routeFits(*availableRoute, configuration))
        failed = protocolMismatchStatus(profile, stage);
    else if (!semanticValidator_)
        commitFailed = true;
    else
        exit = authorityExit();
    if (failed || commitFailed || exit) {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
        if (exit)
            co_return *exit;
        if (commitFailed)
            co_return Outcome::commitFailed();
        // The unavailable-stage and route-mismatch exits record only under a valid authority.
        if (auto changed = authorityExit())
            co_return *changed;
        auto outcome = recordFailure(*failed, generation);
        if (!availableRoute)
            outcome.refusal = directionRefusal(completion, direction);
        co_return outcome;
    }
    const auto route = *availableRoute;

    const auto& disclosureVersion = revalidation->draftConsent.disclosureVersion;
    const auto probeOperationID = platform::randomUuid();
    std::optional<consent::CloudProcessingConsent> consentRecord;
    try {
        consentRecord = consent_.persistValidationConsents(profile, stage, disclosureVersion, recheck.intentID,
                                                           probeOperationID, completion.metadataValidationReceipt,
                                                           wallClock_(), platform::randomUuid());
        recheck.records[stage] = consentRecord->id;
    } catch (...) {
    }
    std::optional<consent::CloudValidationConsentIdentity> identity;
    if (consentRecord) {
        auto authorized = consent_.authorizeSemanticProbe(consentRecord->id, profile, stage, disclosureVersion,
                                                          recheck.intentID, probeOperationID, wallClock_());
        if (authorized)
            identity = *authorized;
    }
    if (!identity) {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
        co_return Outcome::commitFailed();
    }
    if ((exit = authorityExit())) {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
        co_return *exit;
    }

    providers::SemanticValidationContentIdentity contentIdentity{
        recheck.intentID, probeOperationID, storedRevision, profile.providerID, route.routeFingerprint(), stage};
    auto scope = std::make_shared<providers::SemanticValidationContentScope>();
    const auto scopeGeneration = scope->activate(contentIdentity);
    consent::ProviderConsentEgressGate::Parameters gate;
    gate.phase = consent::ProviderConsentEgressGate::Phase::semanticContent;
    gate.evidence = consent::CapabilityConsentEvidence::fromSemanticValidationConsent(*identity);
    gate.profileID = profile.id;
    gate.profileRevision = storedRevision;
    gate.providerID = profile.providerID;
    gate.endpointOrigin = route.origin;
    gate.stage = stage;
    gate.modelID = route.modelID;
    gate.routeFingerprint = route.capabilityFingerprint;
    gate.expectedOperationID = probeOperationID;
    gate.expectedLogicalRequestID = recheck.intentID;
    gate.authorityFence = fence;
    std::optional<providers::CloudStageSemanticValidationResult> result;
    {
        providers::CloudStageSemanticValidationRequest probe{
            profile,
            stage,
            route,
            lease,
            *identity,
            contentIdentity,
            providers::SemanticValidationContentRegistration(contentIdentity, scopeGeneration, scope),
            consent::ProviderConsentEgressGate(std::move(gate)),
            direction};
        auto validating = semanticValidator_->validate(std::move(probe));
        result = co_await std::move(validating);
    }
    {
        auto releasing = detail::shielded(recheck.executor, lease->release());
        co_await std::move(releasing);
    }

    // Recording: from the authority check to the end nothing waits.
    if (isCancelledNow(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    if (auto changed = authorityExit())
        co_return *changed;
    if (!*result)
        // A probe failure, its code `cancelled` included, is the stage's result.
        co_return recordFailure(providers::ProviderAvailabilityStatus::unavailable(result->error()), generation);
    const auto& capability = **result;
    if (capability.status != providers::ProviderCapabilityStatus::available || capability.profileID != profile.id ||
        capability.profileRevision != storedRevision || capability.providerID != profile.providerID ||
        capability.stage != stage || configuration == nullptr || capability.modelID != configuration->modelID ||
        !capability.route || capability.route->capabilityFingerprint != route.capabilityFingerprint ||
        capability.failure)
        co_return recordFailure(protocolMismatchStatus(profile, stage), generation);
    if (!consent_.recordSemanticProbeSucceeded(*identity, wallClock_()))
        co_return Outcome::cancelled();
    try {
        write(record(status, generation));
    } catch (...) {
        co_return Outcome::commitFailed();
    }
    if (const auto entry = recheck.records.find(stage); entry != recheck.records.end()) {
        const auto id = entry->second;
        recheck.records.erase(entry);
        consent_.discardValidationConsent(id);
    }
    co_return Outcome::committed(profile);
}

}  // namespace velmora::models
