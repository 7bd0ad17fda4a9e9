// The cloud commit up to the last stage's verified probe: admission, the checks before the first
// stage, then per stage its preparation, availability check, validation consent, probe and
// completion.
#include "consent/credentials/credential_store_error.hpp"
#include "consent/evidence/capability_consent_evidence.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "models/commit/coordinator/cloud_commit_state.hpp"
#include "models/commit/coordinator/shielded.hpp"
#include "models/drafts/profile_draft.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace velmora::models {

namespace {

using Outcome = CloudProfileCommitOutcome;
using providers::ModelProviderFailureCode;

bool draftConsentMatches(const consent::DraftConsentAcceptance& consent, const ProfileDraft& draft,
                         std::int64_t revisionToCommit, const providers::ValidatedProviderOrigin& origin,
                         ModelStage stage, const StageConfiguration& configuration,
                         const std::string& disclosureVersion)
{
    return consent.profileID == draft.profileID && consent.proposedRevision == revisionToCommit &&
        consent.providerID == draft.providerID && consent.endpointOrigin == origin && consent.stage == stage &&
        consent.modelID == configuration.modelID && consent.configurationFingerprint &&
        consent::fingerprintMatches(consent.configurationFingerprint, &configuration) &&
        consent.metadataClasses == consent::allMetadataClasses() &&
        consent.contentDataClasses == consent::requiredDataClasses(stage) &&
        consent.disclosureVersion == disclosureVersion;
}

// The probe answered for exactly what is being committed.
bool recordFits(const providers::ProviderStageCapabilityRecord& record, const ProfileDraft& draft,
                std::int64_t revisionToCommit, ModelStage stage, const StageConfiguration& configuration)
{
    return record.status == providers::ProviderCapabilityStatus::available && record.profileID == draft.profileID &&
        record.profileRevision == revisionToCommit && record.providerID == draft.providerID && record.stage == stage &&
        record.modelID == configuration.modelID && record.route.has_value() &&
        record.capabilityFingerprint.has_value() && !record.failure.has_value();
}

// The stored profile's reference for the stage when it holds a key.
bool storedCredential(const std::optional<ModelProfile>& stored, ModelStage stage)
{
    if (!stored)
        return false;
    const auto found = stored->credentialReferences.find(stage);
    return found != stored->credentialReferences.end() && found->second.hasCredential;
}

}  // namespace

runtime::Awaitable<CloudProfileCommitOutcome>
CloudProfileCommitCoordinator::commitCloudProfile(ProfileDraft draft, CloudStageCommitRequests requests,
                                                  platform::Uuid validationIntentID)
{
    // Cancellation is read at the points below; it never surfaces as an error.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome::cancelled();
    if (validationIntentID == nilUUID())
        co_return Outcome::rejected();
    if (!consent_.isValidationIntentCurrent(validationIntentID))
        co_return Outcome::cancelled();

    CloudCommit commit;
    commit.draft = std::move(draft);
    commit.requests = std::move(requests);
    commit.intentID = validationIntentID;
    commit.executor = co_await boost::asio::this_coro::executor;
    auto running = runCloudCommit(commit);
    co_return co_await std::move(running);
}

runtime::Awaitable<CloudProfileCommitOutcome> CloudProfileCommitCoordinator::runCloudCommit(CloudCommit& commit)
{
    const auto& draft = commit.draft;
    // From here every exit ends the intent.
    for (const auto& [stage, configuration] : draft.stageConfigurations)
        commit.stageOrder.push_back(stage);
    sortStagesByRawValue(commit.stageOrder);
    const std::set<ModelStage> stages(commit.stageOrder.begin(), commit.stageOrder.end());
    if (!consent_.validationTargetsMatch(commit.intentID, draft.profileID, stages)) {
        auto exiting = exitCloudCommit(commit, Outcome::cancelled());
        co_return co_await std::move(exiting);
    }
    commit.direction = directionProvider_();
    if (setCheckerConsentCoordinator_) {
        auto setting = setCheckerConsentCoordinator_(&consent_);
        co_await std::move(setting);
    }
    if (!consent_.startupCleanupCompleted()) {
        auto cleaning = consent_.performStartupCleanup();
        co_await std::move(cleaning);
        if (!consent_.startupCleanupCompleted()) {
            auto exiting = exitCloudCommit(commit, Outcome::commitFailed(consent_.startupCleanupKeychainFailure()));
            co_return co_await std::move(exiting);
        }
    }

    const auto now = wallClock_();
    const auto* descriptor = registry_.descriptor(draft.providerID);
    std::optional<Outcome> refusal;
    if (draft.isDiscarded || draft.executionLocation != ExecutionLocation::cloudService ||
        !draft.validationIssues(registry_).empty() || descriptor == nullptr || !descriptor->privacyDisclosureVersion)
        refusal = Outcome::rejected();
    const auto candidate = profileFromDraft(draft, now);
    if (!refusal && (!candidate.endpointOrigin || commit.stageOrder.empty()))
        refusal = Outcome::rejected();
    if (!refusal)
        for (const auto stage : commit.stageOrder)
            if (!commit.requests.contains(stage)) {
                refusal = Outcome::credentialRequired(stage);
                break;
            }
    if (!refusal) {
        commit.storedAtStart = store_.profile(draft.profileID);
        if (commit.storedAtStart)
            commit.expectedRevision = commit.storedAtStart->revision;
        if (draft.baseRevision != commit.expectedRevision)
            refusal = Outcome::revisionConflict();
    }
    if (!refusal)
        for (const auto stage : commit.stageOrder) {
            if (!commit.requests.at(stage).credential.isKeep())
                continue;
            if (!storedCredential(commit.storedAtStart, stage)) {
                refusal = Outcome::credentialRequired(stage);
                break;
            }
        }
    if (refusal) {
        auto exiting = exitCloudCommit(commit, *refusal);
        co_return co_await std::move(exiting);
    }

    commit.revisionToCommit = commit.expectedRevision ? *commit.expectedRevision + 1 : 1;
    commit.origin = *candidate.endpointOrigin;
    commit.disclosureVersion = *descriptor->privacyDisclosureVersion;
    for (const auto stage : commit.stageOrder) {
        if (commit.requests.at(stage).credential.isKeep()) {
            commit.newReferences[stage] = commit.storedAtStart->credentialReferences.at(stage);
        } else {
            // A fresh identifier on every attempt: a failed attempt's item can never be mistaken
            // for another's.
            CredentialReference reference;
            reference.credentialID.rawValue = platform::randomUuid();
            reference.kind = descriptor->credentialKind;
            reference.hasCredential = true;
            reference.updatedAt = now;
            commit.newReferences[stage] = reference;
        }
    }
    auto& request = commit.requestProfile;
    request.id = draft.profileID;
    request.revision = commit.revisionToCommit;
    request.displayName = candidate.displayName;
    request.providerID = draft.providerID;
    request.executionLocation = ExecutionLocation::cloudService;
    request.endpointOrigin = commit.origin;
    request.stageConfigurations = draft.stageConfigurations;
    request.credentialReferences = {commit.newReferences.begin(), commit.newReferences.end()};
    request.isBuiltIn = false;
    request.createdAt = commit.storedAtStart ? commit.storedAtStart->createdAt : draft.createdAt.value_or(now);
    request.updatedAt = now;

    while (commit.nextStageIndex < commit.stageOrder.size()) {
        // Preparation.
        const auto stage = commit.stageOrder[commit.nextStageIndex++];
        std::optional<Outcome> exit;
        const auto cancelled = [](const boost::asio::cancellation_state& state) { return runtime::isCancelled(state); };
        if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            auto exiting = exitCloudCommit(commit, Outcome::cancelled());
            co_return co_await std::move(exiting);
        }
        const auto generation = nextGeneration();
        commit.generations[stage] = generation;
        const auto& stageRequest = commit.requests.at(stage);
        const auto& configuration = *request.stageConfiguration(stage);
        if (!stageRequest.draftConsent ||
            !draftConsentMatches(*stageRequest.draftConsent, draft, commit.revisionToCommit, commit.origin, stage,
                                 configuration, commit.disclosureVersion))
            exit = Outcome::rejected();
        std::shared_ptr<consent::ProviderConsentEgressAuthorityFence> fence;
        if (!exit) {
            fence = consent_.currentEgressFence(commit.intentID);
            if (!fence)
                exit = Outcome::cancelled();
        }
        if (!exit) {
            commit.authorities.insert_or_assign(
                stage,
                CloudValidationAuthority{CloudPersistedProfileAuthority(draft.profileID, commit.storedAtStart, stage),
                                         request, stage, commit.intentID, commit.direction, fence, std::nullopt});
            if (!consent_.draftBelongsToIntent(stageRequest.draftConsent->draftID, commit.intentID))
                exit = Outcome::cancelled();
        }
        if (exit) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }
        // Recorded as the draft's acceptance so the checker finds it when it consumes the draft.
        consent_.draftAcceptance(*stageRequest.draftConsent);

        commit.draftLease.reset();
        commit.keychainLease.reset();
        std::shared_ptr<consent::ProviderAuthorizationLease> lease;
        if (const auto* secret = stageRequest.credential.secret()) {
            commit.draftLease = credentialStore_->draftLease(*secret, stage);
            lease = commit.draftLease;
        } else {
            const auto reference = commit.storedAtStart->credentialReferences.at(stage);
            bool leaseFailed = false;
            try {
                auto leasing = credentialStore_->lease(reference, stage);
                commit.keychainLease = co_await std::move(leasing);
                lease = commit.keychainLease;
            } catch (const consent::CredentialStoreError& error) {
                commit.keychainFailure = error.cause();
                leaseFailed = true;
            } catch (...) {
                leaseFailed = true;
            }
            if (leaseFailed) {
                Outcome outcome = Outcome::cancelled();
                if (!cancelled(co_await boost::asio::this_coro::cancellation_state)) {
                    const auto stored = store_.profile(draft.profileID);
                    const bool unchanged =
                        stored ? commit.expectedRevision == stored->revision : !commit.expectedRevision.has_value();
                    outcome = unchanged ? Outcome::credentialRequired(stage) : Outcome::revisionConflict();
                }
                auto exiting = exitCloudCommit(commit, outcome);
                co_return co_await std::move(exiting);
            }
        }
        if (cancelled(co_await boost::asio::this_coro::cancellation_state))
            exit = Outcome::cancelled();
        else if (const auto check = checkValidationAuthority(commit.authorities.at(stage));
                 check != CloudValidationAuthorityCheck::valid)
            exit = commitOutcomeOf(check);
        if (exit) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }

        auto checking = availabilityChecker_->checkAvailability(request, stage, generation, stageRequest.draftConsent,
                                                                lease, commit.direction);
        const auto completion = co_await std::move(checking);

        // From the answer up to the validator's call nothing waits: no other main-thread work can
        // change the document or the ledger in between.
        const auto& authority = commit.authorities.at(stage);
        const auto authorityExit = [&]() -> std::optional<Outcome> {
            const auto check = checkValidationAuthority(authority);
            if (check == CloudValidationAuthorityCheck::valid)
                return std::nullopt;
            return commitOutcomeOf(check);
        };
        const auto code = completion.status.failureCode();
        if (cancelled(co_await boost::asio::this_coro::cancellation_state))
            exit = Outcome::cancelled();
        else if (code == ModelProviderFailureCode::cancelled)
            // The checker gave the stage to a newer check of the same profile stage.
            exit = Outcome::revisionConflict();
        else if (auto changed = authorityExit())
            exit = changed;
        else if (const auto refusal = directionRefusal(completion, commit.direction))
            exit = Outcome::availabilityFailed(stage, *refusal);
        else if (!completion.status.isAvailable())
            exit = Outcome::availabilityFailed(stage, code.value_or(ModelProviderFailureCode::serviceUnavailable));
        else if (!semanticValidator_)
            exit = Outcome::commitFailed();
        else if (auto changed = authorityExit())
            exit = changed;
        if (exit) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }
        const auto route = *completion.status.route();

        const auto probeOperationID = platform::randomUuid();
        try {
            const auto record = consent_.persistValidationConsents(
                request, stage, commit.disclosureVersion, commit.intentID, probeOperationID,
                completion.metadataValidationReceipt, wallClock_(), platform::randomUuid());
            commit.validationConsentIDs[stage] = record.id;
            commit.probeOperationIDs[stage] = probeOperationID;
        } catch (const consent::CloudConsentLifecycleException& error) {
            exit = error.error() == consent::CloudConsentLifecycleError::profileRevisionConflict
                ? Outcome::revisionConflict()
                : Outcome::commitFailed();
        } catch (const ModelProfileStoreException& error) {
            exit = error.error() == ModelProfileStoreError::profileRevisionConflict ? Outcome::revisionConflict()
                                                                                    : Outcome::commitFailed();
        } catch (...) {
            exit = Outcome::commitFailed();
        }
        std::optional<consent::CloudValidationConsentIdentity> identity;
        if (!exit) {
            auto authorized = consent_.authorizeSemanticProbe(commit.validationConsentIDs.at(stage), request, stage,
                                                              commit.disclosureVersion, commit.intentID,
                                                              probeOperationID, wallClock_());
            if (!authorized)
                exit = Outcome::commitFailed();
            else
                identity = *authorized;
        }
        if (!exit)
            exit = authorityExit();
        if (exit) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }

        providers::SemanticValidationContentIdentity contentIdentity{commit.intentID,          probeOperationID,
                                                                     commit.revisionToCommit,  draft.providerID,
                                                                     route.routeFingerprint(), stage};
        // A scope of its own per stage: a late payload of an earlier probe can never reach this one.
        auto scope = std::make_shared<providers::SemanticValidationContentScope>();
        const auto scopeGeneration = scope->activate(contentIdentity);
        consent::ProviderConsentEgressGate::Parameters gate;
        gate.phase = consent::ProviderConsentEgressGate::Phase::semanticContent;
        gate.evidence = consent::CapabilityConsentEvidence::fromSemanticValidationConsent(*identity);
        gate.profileID = draft.profileID;
        gate.profileRevision = commit.revisionToCommit;
        gate.providerID = draft.providerID;
        gate.endpointOrigin = route.origin;
        gate.stage = stage;
        gate.modelID = route.modelID;
        gate.routeFingerprint = route.capabilityFingerprint;
        gate.expectedOperationID = probeOperationID;
        gate.expectedLogicalRequestID = commit.intentID;
        gate.authorityFence = authority.egressAuthorityFence;
        providers::CloudStageSemanticValidationRequest probe{
            request,
            stage,
            route,
            lease,
            *identity,
            contentIdentity,
            providers::SemanticValidationContentRegistration(contentIdentity, scopeGeneration, scope),
            consent::ProviderConsentEgressGate(std::move(gate)),
            commit.direction};
        lease.reset();
        auto validating = semanticValidator_->validate(std::move(probe));
        const auto result = co_await std::move(validating);

        // Completion: the lease goes first, whatever the answer.
        auto releasing = releaseStageLeases(commit);
        co_await std::move(releasing);
        if (cancelled(co_await boost::asio::this_coro::cancellation_state))
            exit = Outcome::cancelled();
        else if (auto changed = authorityExit())
            exit = changed;
        else if (!result)
            exit = Outcome::availabilityFailed(stage, result.error().code);
        else if (!recordFits(*result, draft, commit.revisionToCommit, stage, configuration))
            exit = Outcome::availabilityFailed(stage, ModelProviderFailureCode::protocolViolation);
        else if (!consent_.recordSemanticProbeSucceeded(*identity, wallClock_()))
            exit = Outcome::cancelled();
        else if (result->route->capabilityFingerprint != *result->capabilityFingerprint)
            // Checked only after the success was recorded.
            exit = Outcome::availabilityFailed(stage, ModelProviderFailureCode::protocolViolation);
        if (exit) {
            auto exiting = exitCloudCommit(commit, *exit);
            co_return co_await std::move(exiting);
        }
        commit.capabilityRecords.insert_or_assign(stage, *result);
        commit.validatedRoutes.insert_or_assign(stage, *result->route);
    }

    auto committing = commitValidatedStages(commit);
    co_return co_await std::move(committing);
}

runtime::Awaitable<void> CloudProfileCommitCoordinator::releaseStageLeases(CloudCommit& commit)
{
    // The draft lease only drops its secret; the keychain lease ends in the store.
    if (auto lease = std::exchange(commit.draftLease, nullptr)) {
        auto releasing = detail::shielded(commit.executor, lease->release());
        co_await std::move(releasing);
    }
    if (auto lease = std::exchange(commit.keychainLease, nullptr)) {
        auto releasing = detail::shielded(commit.executor, lease->release());
        co_await std::move(releasing);
    }
}

}  // namespace velmora::models
