#include "state/profile_bridges/profile_bridges.hpp"

#include "platform/net/address.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::state {

using models::ExecutionLocation;
using models::ModelProfileID;
using models::ModelStage;

std::shared_ptr<ProfileBridges> ProfileBridges::make(Dependencies dependencies)
{
    return std::shared_ptr<ProfileBridges>(new ProfileBridges(std::move(dependencies)));
}

ProfileBridges::ProfileBridges(Dependencies dependencies) : dependencies_(std::move(dependencies)) { }

models::ModelProfileStore& ProfileBridges::requireStore() const
{
    if (!checks().store())
        throw AppStateModelSelectionException(AppStateModelSelectionError::settingsUnavailable);
    return *checks().store();
}

models::CredentialReferences ProfileBridges::storedReferences(const ModelProfileID& profileID) const
{
    const auto* store = checks().store();
    const auto profile = store ? store->profile(profileID) : std::nullopt;
    return profile ? profile->credentialReferences : models::CredentialReferences{};
}

void ProfileBridges::resetStatusLine()
{
    const auto generation = checks().beginAvailabilityStatusOperation();
    checks().setStatusIfCurrent(generation, std::nullopt);
}

void ProfileBridges::retireValidations(const ModelProfileID& profileID)
{
    if (const auto& consent = checks().consentCoordinator())
        for (const auto stage : models::allModelStages)
            consent->retireValidations(profileID, stage);
}

std::optional<models::ProfileDraft> ProfileBridges::editableDraft(const ModelProfileID& profileID) const
{
    const auto* store = checks().store();
    const auto profile = store ? store->profile(profileID) : std::nullopt;
    if (!profile || profile->isBuiltIn)
        return std::nullopt;
    return models::ProfileDraft::editing(*profile);
}

models::ModelProfile ProfileBridges::commitProfileDraft(const models::ProfileDraft& draft)
{
    auto& store = requireStore();
    const auto previous = storedReferences(draft.profileID);
    resetStatusLine();
    dependencies_.capture->resetStallRecovery(false);
    retireValidations(draft.profileID);
    auto committed = store.commit(draft);
    model().incrementModelSelectionRevision();
    releaseUnusedCredentials(previous, committed.credentialReferences);
    return committed;
}

void ProfileBridges::releaseUnusedCredentials(const models::CredentialReferences& previous,
                                              const models::CredentialReferences& current)
{
    releaseCredentialsLater(checks().coordinator(), model().mainExecutor(),
                            droppedCredentialReferences(previous, current));
}

consent::LANHTTPConsent ProfileBridges::recordLANHTTPConsent(const providers::ValidatedProviderOrigin& origin,
                                                             const std::string& policyVersion)
{
    consent::LANHTTPConsent record{platform::randomUuid(), origin, dependencies_.now(), policyVersion, std::nullopt};
    const bool acceptable = origin.scheme == "http" && !platform::net::isLoopbackAddressLiteral(origin.host) &&
        platform::net::isPrivateNetworkAddressLiteral(origin.host) && record.isValid() && !record.id.is_nil() &&
        std::isfinite(record.acceptedAt.secondsSinceReference);
    if (!acceptable)
        throw consent::LANHTTPConsentStoreError(consent::LANHTTPConsentStoreErrorCode::invalidEndpoint);
    if (!dependencies_.lanConsentStore)
        throw consent::LANHTTPConsentStoreError(consent::LANHTTPConsentStoreErrorCode::persistenceFailure);
    dependencies_.lanConsentStore->recordConsent(record);
    return record;
}

std::optional<platform::Uuid> ProfileBridges::beginCloudValidationIntent(const ModelProfileID& profileID,
                                                                         const std::set<ModelStage>& stages)
{
    if (!model().cloudRequestAuthorityReady() || stages.empty())
        return std::nullopt;
    checks().advanceAvailabilityWorkGeneration(profileID, {ModelStage::transcription, ModelStage::translation});
    const auto intentID = platform::randomUuid();
    if (const auto& consent = checks().consentCoordinator();
        consent && !consent->beginValidationIntent(intentID, profileID, stages))
        return std::nullopt;
    model().setCloudValidationConsentIDs(intentID, std::set<platform::Uuid>{});
    return intentID;
}

void ProfileBridges::releaseCloudValidationConsents(const platform::Uuid& intentID)
{
    const auto& all = model().cloudValidationConsentIDs();
    const auto found = all.find(intentID);
    const auto ids = found == all.end() ? std::set<platform::Uuid>{} : found->second;
    model().setCloudValidationConsentIDs(intentID, std::nullopt);
    const auto& consent = checks().consentCoordinator();
    if (!consent)
        return;
    consent->retireValidationIntent(intentID);
    // Marks each identifier invalid (and its semantic probe) and removes its record, ignoring a
    // failed removal.
    consent->discardValidationConsents(std::vector<platform::Uuid>(ids.begin(), ids.end()));
}

void ProfileBridges::abandonCloudValidation(const platform::Uuid& intentID)
{
    model().setCloudValidationConsentIDs(intentID, std::nullopt);
    if (const auto& consent = checks().consentCoordinator())
        consent->abandonValidationIntent(intentID);
}

runtime::Awaitable<models::CloudProfileCommitOutcome>
ProfileBridges::commitCloudProfile(models::ProfileDraft draft, models::CloudStageCommitRequests requests,
                                   platform::Uuid validationIntentID)
{
    const auto self = shared_from_this();
    const auto coordinator = checks().coordinator();
    if (!coordinator)
        co_return models::CloudProfileCommitOutcome::coordinatorUnavailable();
    std::optional<platform::keychain::KeychainFailureCause> cleanupKeychainFailure;
    if (const auto consent = checks().consentCoordinator(); consent && !consent->startupCleanupCompleted()) {
        if (auto cleanup = dependencies_.startupCleanupTask ? dependencies_.startupCleanupTask() : std::nullopt) {
            try {
                auto waiting = cleanup->value();
                co_await std::move(waiting);
            } catch (...) {
                // A failed cleanup leaves the flag false: the commit is refused below.
            }
        }
        cleanupKeychainFailure = consent->startupCleanupKeychainFailure();
        model().setCloudCleanupKeyringProblem(keyringProblem(cleanupKeychainFailure));
        model().setCloudRequestAuthorityReady(consent->startupCleanupCompleted());
    }
    if (!model().cloudRequestAuthorityReady())
        co_return models::CloudProfileCommitOutcome::commitFailed(cleanupKeychainFailure);
    const auto previous = storedReferences(draft.profileID);
    auto committing = coordinator->commitCloudProfile(std::move(draft), std::move(requests), validationIntentID);
    auto outcome = co_await std::move(committing);
    if (outcome.kind == models::CloudProfileCommitOutcome::Case::committed && outcome.profile) {
        dependencies_.capture->resetStallRecovery(false);
        model().incrementModelSelectionRevision();
        resetStatusLine();
        releaseUnusedCredentials(previous, outcome.profile->credentialReferences);
    }
    co_return outcome;
}

bool ProfileBridges::isActiveCloudStage(const ModelProfileID& profileID, ModelStage stage) const
{
    const auto& snapshot = model().activeModelSnapshot();
    if (!model().isCapturing() || !snapshot)
        return false;
    const auto& assignment =
        (stage == ModelStage::transcription ? snapshot->transcription() : snapshot->translation()).assignment;
    return assignment.profileID == profileID && assignment.executionLocation == ExecutionLocation::cloudService;
}

bool ProfileBridges::isSelectedCloudProfile(const ModelProfileID& profileID, ModelStage stage) const
{
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document || document->stageSelections.profileID(stage) != profileID)
        return false;
    const auto* profile = document->profile(profileID);
    return profile && profile->executionLocation == ExecutionLocation::cloudService;
}

bool ProfileBridges::hasActiveCloudConsent(const ModelProfileID& profileID, ModelStage stage) const
{
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    const auto* profile = document ? document->profile(profileID) : nullptr;
    if (!profile || profile->executionLocation != ExecutionLocation::cloudService)
        return false;
    return std::ranges::any_of(document->consentRecords, [&](const consent::CloudProcessingConsent& record) {
        return record.profileID == profileID && record.profileRevision == profile->revision && record.stage == stage &&
            record.scope == consent::CloudConsentScope::active && record.decision == consent::ConsentDecision::accepted;
    });
}

std::set<ModelStage> ProfileBridges::selectedStages(const ModelProfileID& profileID) const
{
    std::set<ModelStage> stages;
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document)
        return stages;
    for (const auto stage : models::allModelStages)
        if (document->stageSelections.profileID(stage) == profileID)
            stages.insert(stage);
    return stages;
}

bool ProfileBridges::silenceStageInUse(const ModelProfileID& profileID, ModelStage stage)
{
    const bool active = isActiveCloudStage(profileID, stage);
    if (active || isSelectedCloudProfile(profileID, stage)) {
        model().setUserWantsCapture(false);
        dependencies_.capture->resetStallRecovery(false);
    }
    return active;
}

void ProfileBridges::prepareCloudConsentRevocation(const ModelProfileID& profileID, ModelStage stage)
{
    if (const auto& consent = checks().consentCoordinator())
        consent->beginConsentRevocation(profileID, stage);
    silenceStageInUse(profileID, stage);
}

runtime::Awaitable<ConsentRevocationOutcome> ProfileBridges::revokeCloudConsent(ModelProfileID profileID,
                                                                                ModelStage stage)
{
    const auto self = shared_from_this();
    const auto consent = checks().consentCoordinator();
    prepareCloudConsentRevocation(profileID, stage);
    auto result = std::make_shared<ConsentRevocationOutcome>(ConsentRevocationOutcome::settingsUnavailable);
    std::weak_ptr<ProfileBridges> weak = self;
    auto task =
        dependencies_.capture->enqueueControlOperation([weak, result, profileID, stage]() -> runtime::Awaitable<void> {
            const auto self = weak.lock();
            if (!self || !self->checks().store())
                co_return;
            const bool active = self->silenceStageInUse(profileID, stage);
            if (active) {
                auto stopping = self->dependencies_.capture->stopCapture(true);
                co_await std::move(stopping);
            }
            if (const auto& consent = self->checks().consentCoordinator())
                consent->retireValidations(profileID, stage);
            try {
                self->checks().store()->revokeCloudConsent(profileID, stage);
                self->model().incrementModelSelectionRevision();
                *result = active ? ConsentRevocationOutcome::revokedAfterStop : ConsentRevocationOutcome::revoked;
            } catch (const models::ModelProfileStoreException& error) {
                *result = error.error() == models::ModelProfileStoreError::profileNotFound
                    ? ConsentRevocationOutcome::profileNotFound
                    : ConsentRevocationOutcome::failed;
            } catch (...) {
                *result = ConsentRevocationOutcome::failed;
            }
        });
    try {
        auto waiting = task.value();
        co_await std::move(waiting);
    } catch (...) {
        // The chain's operations never fail; a cancelled wait still ends the revocation.
    }
    if (consent)
        consent->endConsentRevocation(profileID, stage);
    co_return *result;
}

void ProfileBridges::deleteProfile(const ModelProfileID& id, const std::map<ModelStage, ModelProfileID>& replacements)
{
    auto& store = requireStore();
    const auto previous = storedReferences(id);
    resetStatusLine();
    dependencies_.capture->resetStallRecovery(false);
    retireValidations(id);
    store.deleteProfile(id, replacements);
    auto& selection = *dependencies_.selection;
    for (const auto stage : models::allModelStages) {
        if (const auto replacement = replacements.find(stage); replacement != replacements.end()) {
            selection.advanceStageSelectionGeneration(stage);
            model().setModelSelectionIntent(stage, selection.makeModelSelectionIntent(replacement->second));
            continue;
        }
        const auto& intents = model().modelSelectionIntentByStage();
        if (const auto intent = intents.find(stage); intent != intents.end() && intent->second.profileID == id)
            model().setModelSelectionIntent(stage, std::nullopt);
    }
    model().incrementModelSelectionRevision();
    releaseUnusedCredentials(previous, {});
}

}  // namespace velmora::state
