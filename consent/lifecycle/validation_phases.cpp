// The validation phases of a target (metadata check, validation consent, semantic probe) and the
// commit that turns the validated consents into active ones stored with the profile. Every step
// re-checks the intent, the binding and the phase: callers hop to `main` for each call and may have
// been overtaken by a retirement in between.
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"

#include "platform/text/unicode_text.hpp"
#include "runtime/main_thread.hpp"

namespace velmora::consent {

using models::ModelProfile;
using models::ModelStage;
using platform::Uuid;
using Error = CloudConsentLifecycleError;

namespace {

[[noreturn]] void fail(CloudConsentLifecycleError error) { throw CloudConsentLifecycleException(error); }

bool hasVersion(std::string_view disclosureVersion) { return !platform::text::isBlank(disclosureVersion); }

}  // namespace

// ---- Metadata check

std::expected<DraftConsentAcceptance, CloudConsentLifecycleError>
CloudConsentLifecycleCoordinator::consumeDraftForMetadataCheck(const DraftConsentAcceptance& acceptance,
                                                               const ModelProfile& profile, ModelStage stage,
                                                               std::int64_t checkGeneration, Date at)
{
    runtime::MainThread::assertCurrent();
    const Uuid& draftID = acceptance.draftID;
    if (!startupCleanupCompleted_)
        return std::unexpected(Error::startupCleanupRequired);
    if (!requiresCloudConsent(profile, stage))
        return std::unexpected(Error::draftMismatch);
    if (invalidatedDraftIDs_.contains(draftID))
        return std::unexpected(Error::draftAlreadyConsumed);
    const auto stored = draftAcceptances_.find(draftID);
    if (stored == draftAcceptances_.end())
        return std::unexpected(Error::draftMismatch);
    const auto binding = validationIntentByDraftID_.find(draftID);
    if (binding == validationIntentByDraftID_.end())
        return std::unexpected(Error::draftMismatch);
    const Uuid intentID = binding->second;
    if (!isValidationTargetBound(intentID, profile.id, stage))
        return std::unexpected(Error::draftAlreadyConsumed);
    if (stored->second != acceptance)
        return std::unexpected(Error::draftMismatch);
    if (stored->second.consumedByCheckGeneration)
        return std::unexpected(Error::draftAlreadyConsumed);
    auto consumed = stored->second;
    if (consumed.metadataClasses != allMetadataClasses() || consumed.contentDataClasses != requiredDataClasses(stage) ||
        !hasVersion(consumed.disclosureVersion) || !consumed.consume(profile, stage, checkGeneration, at))
        return std::unexpected(Error::draftMismatch);
    auto* state = phaseState(intentID, {profile.id, stage});
    if (state == nullptr || state->phase != Phase::bound)
        return std::unexpected(Error::lifecyclePhaseMismatch);

    state->phase = Phase::metadataConsumed;
    state->draftID = draftID;
    state->acceptedAt = consumed.draftConsentAcceptedAt;
    state->consumedAt = consumed.consumedAt;
    stored->second = consumed;
    return consumed;
}

std::optional<CloudMetadataValidationReceipt>
CloudConsentLifecycleCoordinator::recordMetadataSucceeded(const DraftConsentAcceptance& acceptance,
                                                          const ModelProfile& profile, ModelStage stage, Date at)
{
    runtime::MainThread::assertCurrent();
    const auto stored = draftAcceptances_.find(acceptance.draftID);
    if (stored == draftAcceptances_.end() || stored->second != acceptance)
        return std::nullopt;
    if (acceptance.profileID != profile.id || acceptance.proposedRevision != profile.revision ||
        acceptance.providerID != profile.providerID || !profile.endpointOrigin ||
        acceptance.endpointOrigin != *profile.endpointOrigin || acceptance.stage != stage)
        return std::nullopt;
    const auto binding = validationIntentByDraftID_.find(acceptance.draftID);
    if (binding == validationIntentByDraftID_.end() || !isValidationTargetBound(binding->second, profile.id, stage))
        return std::nullopt;
    const Uuid intentID = binding->second;
    auto* state = phaseState(intentID, {profile.id, stage});
    if (state == nullptr || state->phase != Phase::metadataConsumed)
        return std::nullopt;
    if (state->draftID != acceptance.draftID || state->acceptedAt != acceptance.draftConsentAcceptedAt ||
        !state->consumedAt || state->consumedAt != acceptance.consumedAt || at < *state->consumedAt)
        return std::nullopt;

    state->phase = Phase::metadataSucceeded;
    state->metadataSucceededAt = at;
    return CloudMetadataValidationReceipt{
        .validationIntentID = intentID,
        .draftID = acceptance.draftID,
        .profileID = profile.id,
        .profileRevision = acceptance.proposedRevision,
        .stage = stage,
        .acceptedAt = acceptance.draftConsentAcceptedAt,
        .consumedAt = *state->consumedAt,
        .succeededAt = at,
    };
}

// ---- Validation consent

CloudProcessingConsent CloudConsentLifecycleCoordinator::persistValidationConsents(
    const ModelProfile& profile, ModelStage stage, std::string_view disclosureVersion, const Uuid& validationIntentID,
    const Uuid& semanticProbeOperationID, const std::optional<CloudMetadataValidationReceipt>& metadataReceipt, Date at,
    const Uuid& consentID)
{
    runtime::MainThread::assertCurrent();
    const CloudValidationTarget target{profile.id, stage};
    if (!startupCleanupCompleted_)
        fail(Error::startupCleanupRequired);
    if (!isValidationTargetBound(validationIntentID, profile.id, stage))
        fail(Error::validationMismatch);
    if (invalidatedValidationIDs_.contains(consentID) ||
        invalidatedSemanticOperationIDs_.contains(semanticProbeOperationID) || !metadataReceipt)
        fail(Error::lifecyclePhaseMismatch);
    const auto& receipt = *metadataReceipt;
    if (receipt.validationIntentID != validationIntentID || receipt.profileID != profile.id ||
        receipt.profileRevision != profile.revision || receipt.stage != stage || at < receipt.succeededAt)
        fail(Error::lifecyclePhaseMismatch);
    const auto* state = phaseState(validationIntentID, target);
    if (state == nullptr || state->phase != Phase::metadataSucceeded)
        fail(Error::lifecyclePhaseMismatch);
    if (state->draftID != receipt.draftID || state->acceptedAt != receipt.acceptedAt ||
        state->consumedAt != receipt.consumedAt || state->metadataSucceededAt != receipt.succeededAt)
        fail(Error::lifecyclePhaseMismatch);
    if (!requiresCloudConsent(profile, stage) || !profile.endpointOrigin)
        fail(Error::persistenceFailed);
    const auto* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr || !hasVersion(disclosureVersion) || consentID == platform::nilUuid)
        fail(Error::persistenceFailed);

    const auto& dataClasses = requiredDataClasses(stage);
    // What a record written for this attempt must agree on besides its identity.
    const auto agreesWithAttempt = [&](const CloudProcessingConsent& record) {
        return record.providerID == profile.providerID && record.endpointOrigin == *profile.endpointOrigin &&
            record.stage == stage && record.modelID && *record.modelID == configuration->modelID &&
            record.configurationFingerprint && fingerprintMatches(record.configurationFingerprint, configuration) &&
            record.dataClasses == dataClasses && record.disclosureVersion == disclosureVersion && record.acceptedAt &&
            *record.acceptedAt == receipt.acceptedAt && record.validationConsentCommittedAt &&
            *record.validationConsentCommittedAt == record.consentCommittedAt &&
            *record.validationConsentCommittedAt >= receipt.succeededAt && *record.validationConsentCommittedAt <= at;
    };

    if (auto existing = store_.validationConsentRecord(consentID)) {
        if (existing->profileID != profile.id || existing->profileRevision != profile.revision ||
            existing->validationIntentID != validationIntentID ||
            existing->semanticProbeOperationID != semanticProbeOperationID || !agreesWithAttempt(*existing))
            fail(Error::validationAlreadyExists);
        return acceptValidationRecord(validationIntentID, target, semanticProbeOperationID, std::move(*existing));
    }
    if (const auto* document = store_.document().document()) {
        for (const auto& record : document->consentRecords) {
            if (record.scope != CloudConsentScope::validationScoped || record.profileID != profile.id ||
                record.profileRevision != profile.revision || record.validationIntentID != validationIntentID ||
                record.semanticProbeOperationID != semanticProbeOperationID)
                continue;
            if (!agreesWithAttempt(record))
                fail(Error::validationAlreadyExists);
            return acceptValidationRecord(validationIntentID, target, semanticProbeOperationID, record);
        }
    }

    CloudProcessingConsent record;
    record.id = consentID;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = stage;
    record.modelID = configuration->modelID;
    record.configurationFingerprint = CloudStageConfigurationFingerprint::of(*configuration);
    record.dataClasses = dataClasses;
    record.disclosureVersion = std::string(disclosureVersion);
    record.scope = CloudConsentScope::validationScoped;
    record.decision = ConsentDecision::accepted;
    record.acceptedAt = receipt.acceptedAt;
    record.consentCommittedAt = at;
    record.validationIntentID = validationIntentID;
    record.semanticProbeOperationID = semanticProbeOperationID;
    record.validationConsentCommittedAt = at;
    CloudProcessingConsent written;
    try {
        written = store_.recordValidationConsent(record);
    } catch (const models::ModelProfileStoreException& error) {
        fail(error.error() == models::ModelProfileStoreError::profileRevisionConflict ? Error::profileRevisionConflict
                                                                                      : Error::persistenceFailed);
    } catch (const std::exception&) {
        fail(Error::persistenceFailed);
    }
    return acceptValidationRecord(validationIntentID, target, semanticProbeOperationID, std::move(written));
}

CloudProcessingConsent CloudConsentLifecycleCoordinator::acceptValidationRecord(const Uuid& intentID,
                                                                                const CloudValidationTarget& target,
                                                                                const Uuid& semanticProbeOperationID,
                                                                                CloudProcessingConsent record)
{
    // Looked up again: the store's write ran in between.
    if (auto* state = phaseState(intentID, target)) {
        state->phase = Phase::validationPersisted;
        state->consentID = record.id;
        state->semanticProbeOperationID = semanticProbeOperationID;
        state->validationConsentCommittedAt = record.validationConsentCommittedAt.value_or(record.consentCommittedAt);
    }
    return record;
}

// ---- Semantic probe

std::expected<CloudValidationConsentIdentity, CloudConsentLifecycleError>
CloudConsentLifecycleCoordinator::authorizeSemanticProbe(const Uuid& consentID, const ModelProfile& profile,
                                                         ModelStage stage, std::string_view disclosureVersion,
                                                         const Uuid& validationIntentID,
                                                         const Uuid& semanticProbeOperationID, Date at)
{
    runtime::MainThread::assertCurrent();
    if (!startupCleanupCompleted_)
        return std::unexpected(Error::startupCleanupRequired);
    if (invalidatedValidationIDs_.contains(consentID) ||
        invalidatedSemanticOperationIDs_.contains(semanticProbeOperationID) ||
        !isValidationTargetBound(validationIntentID, profile.id, stage))
        return std::unexpected(Error::validationMismatch);
    auto* state = phaseState(validationIntentID, {profile.id, stage});
    if (state == nullptr)
        return std::unexpected(Error::lifecyclePhaseMismatch);
    if (state->phase == Phase::semanticAuthorized || state->phase == Phase::semanticSucceeded)
        return std::unexpected(Error::semanticAlreadyConsumed);
    if (state->phase != Phase::validationPersisted)
        return std::unexpected(Error::lifecyclePhaseMismatch);
    if (state->consentID != consentID || state->semanticProbeOperationID != semanticProbeOperationID)
        return std::unexpected(Error::validationNotFound);
    const auto record = store_.validationConsentRecord(consentID);
    if (!record)
        return std::unexpected(Error::validationNotFound);
    if (!record->authorizesSemanticValidation(profile, stage, requiredDataClasses(stage), disclosureVersion,
                                              validationIntentID, semanticProbeOperationID, at))
        return std::unexpected(Error::validationMismatch);

    state->phase = Phase::semanticAuthorized;
    return CloudValidationConsentIdentity{
        .consentID = record->id,
        .profileID = record->profileID,
        .profileRevision = record->profileRevision,
        .providerID = record->providerID,
        .endpointOrigin = record->endpointOrigin,
        .stage = record->stage,
        .dataClasses = record->dataClasses,
        .disclosureVersion = record->disclosureVersion,
        .validationIntentID = validationIntentID,
        .semanticProbeOperationID = semanticProbeOperationID,
        // Present: the record passed its check above.
        .acceptedAt = *record->acceptedAt,
        .committedAt = *record->validationConsentCommittedAt,
    };
}

std::optional<CloudSemanticValidationReceipt>
CloudConsentLifecycleCoordinator::recordSemanticProbeSucceeded(const CloudValidationConsentIdentity& identity, Date at)
{
    runtime::MainThread::assertCurrent();
    if (invalidatedValidationIDs_.contains(identity.consentID) ||
        invalidatedSemanticOperationIDs_.contains(identity.semanticProbeOperationID) ||
        !isValidationTargetBound(identity.validationIntentID, identity.profileID, identity.stage))
        return std::nullopt;
    auto* state = phaseState(identity.validationIntentID, {identity.profileID, identity.stage});
    if (state == nullptr || state->phase != Phase::semanticAuthorized || state->consentID != identity.consentID ||
        state->semanticProbeOperationID != identity.semanticProbeOperationID ||
        state->acceptedAt != identity.acceptedAt || state->validationConsentCommittedAt != identity.committedAt ||
        at < identity.committedAt)
        return std::nullopt;

    state->phase = Phase::semanticSucceeded;
    state->semanticSucceededAt = at;
    return CloudSemanticValidationReceipt{
        .consentID = identity.consentID,
        .validationIntentID = identity.validationIntentID,
        .semanticProbeOperationID = identity.semanticProbeOperationID,
        .profileID = identity.profileID,
        .profileRevision = identity.profileRevision,
        .stage = identity.stage,
        .acceptedAt = identity.acceptedAt,
        .validationConsentCommittedAt = identity.committedAt,
        .succeededAt = at,
    };
}

// ---- Commit

CloudProcessingConsent CloudConsentLifecycleCoordinator::makeActiveConsent(const Uuid& validationConsentID,
                                                                           const ModelProfile& profile,
                                                                           const Uuid& validationIntentID,
                                                                           const Uuid& semanticProbeOperationID,
                                                                           Date at)
{
    runtime::MainThread::assertCurrent();
    if (invalidatedValidationIDs_.contains(validationConsentID) ||
        invalidatedSemanticOperationIDs_.contains(semanticProbeOperationID))
        fail(Error::validationMismatch);
    const auto record = store_.validationConsentRecord(validationConsentID);
    if (!record || !isValidationTargetBound(validationIntentID, profile.id, record->stage) ||
        !record->coversValidatedCommit(profile, validationIntentID, semanticProbeOperationID, at))
        fail(Error::validationMismatch);
    const auto* state = phaseState(validationIntentID, {profile.id, record->stage});
    if (state == nullptr || state->phase != Phase::semanticSucceeded || state->consentID != validationConsentID ||
        state->semanticProbeOperationID != semanticProbeOperationID || !state->semanticSucceededAt ||
        *state->semanticSucceededAt > at)
        fail(Error::lifecyclePhaseMismatch);
    // The active record keeps the validation record's ID.
    return record->activated(profile.stageConfiguration(record->stage), at);
}

models::ModelProfile CloudConsentLifecycleCoordinator::commitActiveConsents(
    const ModelProfile& profile, std::optional<std::int64_t> baseRevision,
    const std::vector<models::AvailabilityRecord>& availabilityRecords, const StageIDs& validationConsentIDs,
    const Uuid& validationIntentID, const StageIDs& semanticProbeOperationIDs, Date at)
{
    runtime::MainThread::assertCurrent();
    std::set<ModelStage> stages;
    for (const auto& [stage, configuration] : profile.stageConfigurations)
        stages.insert(stage);
    const auto keysOf = [](const StageIDs& ids) {
        std::set<ModelStage> keys;
        for (const auto& [stage, id] : ids)
            keys.insert(stage);
        return keys;
    };
    try {
        if (!validationTargetsMatch(validationIntentID, profile.id, stages) || keysOf(validationConsentIDs) != stages ||
            keysOf(semanticProbeOperationIDs) != stages)
            fail(Error::validationMismatch);
        // std::set keeps the stages in order: transcription first.
        std::vector<CloudProcessingConsent> activeConsents;
        for (const auto stage : stages)
            activeConsents.push_back(makeActiveConsent(validationConsentIDs.at(stage), profile, validationIntentID,
                                                       semanticProbeOperationIDs.at(stage), at));
        retireOverlappingValidationIntents(profile.id, {ModelStage::transcription, ModelStage::translation},
                                           validationIntentID);
        if (!validationTargetsMatch(validationIntentID, profile.id, stages))
            fail(Error::validationMismatch);
        return store_.commitValidatedCloudProfile(profile, baseRevision, availabilityRecords, activeConsents);
    } catch (...) {
        // Whatever failed, this attempt's temporary consents go first; the error is then passed on
        // as it was (a store error unchanged).
        std::vector<Uuid> named;
        for (const auto& [stage, consentID] : validationConsentIDs)
            named.push_back(consentID);
        discardValidationConsents(named);
        throw;
    }
}

}  // namespace velmora::consent
