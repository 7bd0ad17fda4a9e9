// Whether a consent record or a draft acceptance still covers a profile stage. Pure functions of
// the values given: the caller passes the time to judge at.
#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"

#include "platform/text/unicode_text.hpp"

namespace velmora::consent {

using models::ModelProfile;
using models::ModelStage;
using models::StageConfiguration;
using platform::nilUuid;

namespace {

bool sameProfile(const ModelProfile& profile, const models::ModelProfileID& id, std::int64_t revision,
                 const providers::ProviderID& providerID)
{
    return profile.id == id && profile.revision == revision && profile.providerID == providerID;
}

// A profile without an origin never matches.
bool sameOrigin(const ModelProfile& profile, const providers::ValidatedProviderOrigin& origin)
{
    return profile.endpointOrigin && *profile.endpointOrigin == origin;
}

// Without a configuration the record must name no model; with one, exactly its model.
bool sameModel(const std::optional<std::string>& modelID, const StageConfiguration* configuration)
{
    return configuration == nullptr ? !modelID.has_value() : modelID && *modelID == configuration->modelID;
}

bool hasVersion(std::string_view disclosureVersion) { return !platform::text::isBlank(disclosureVersion); }

bool isAssigned(const platform::Uuid& id) { return id != nilUuid; }

// Both validation identifiers present, assigned and equal to the running validation's, which must
// be assigned too.
bool sameValidation(const CloudProcessingConsent& record, const platform::Uuid& validationIntentID,
                    const platform::Uuid& semanticProbeOperationID)
{
    return record.validationIntentID && isAssigned(*record.validationIntentID) && record.semanticProbeOperationID &&
        isAssigned(*record.semanticProbeOperationID) && isAssigned(validationIntentID) &&
        isAssigned(semanticProbeOperationID) && *record.validationIntentID == validationIntentID &&
        *record.semanticProbeOperationID == semanticProbeOperationID;
}

// An accepted, validation-scoped record accepted no later than its validation commit.
bool isAcceptedValidationRecord(const CloudProcessingConsent& record)
{
    return record.scope == CloudConsentScope::validationScoped && record.decision == ConsentDecision::accepted &&
        record.acceptedAt && record.validationConsentCommittedAt &&
        *record.acceptedAt <= *record.validationConsentCommittedAt;
}

bool validationCommittedBy(const CloudProcessingConsent& record, Date at)
{
    return record.validationConsentCommittedAt && *record.validationConsentCommittedAt <= at;
}

}  // namespace

bool fingerprintMatchesIgnoringCapabilityFingerprint(const CloudStageConfigurationFingerprint& stored,
                                                     const StageConfiguration* configuration)
{
    if (configuration == nullptr)
        return false;
    const auto current = CloudStageConfigurationFingerprint::of(*configuration);
    return stored.stage == current.stage && stored.modelID == current.modelID &&
        stored.sourceLanguage == current.sourceLanguage && stored.targetLanguage == current.targetLanguage &&
        stored.protocolVersion == current.protocolVersion && stored.languageCapability &&
        stored.languageCapability == current.languageCapability;
}

bool CloudProcessingConsent::authorizes(const ModelProfile& profile, ModelStage requestedStage,
                                        const std::set<CloudDataClass>& requestedClasses,
                                        std::string_view requiredVersion, Date at) const
{
    if (scope != CloudConsentScope::active || decision != ConsentDecision::accepted)
        return false;
    if (!hasValidationProvenance() || !hasOrderedValidationDates())
        return false;
    if (!acceptedAt || !(*acceptedAt <= consentCommittedAt))
        return false;
    // A record written later than the time judged does not count yet.
    if (!(at >= consentCommittedAt) || !isAssigned(id))
        return false;
    if (!sameProfile(profile, profileID, profileRevision, providerID) || !sameOrigin(profile, endpointOrigin))
        return false;
    if (stage != requestedStage)
        return false;
    const StageConfiguration* configuration = profile.stageConfiguration(requestedStage);
    if (!sameModel(modelID, configuration) || !configurationFingerprint ||
        !fingerprintMatches(configurationFingerprint, configuration))
        return false;
    if (dataClasses != requiredDataClasses(stage) || requestedClasses != dataClasses)
        return false;
    return hasVersion(disclosureVersion) && requiredVersion == disclosureVersion;
}

bool CloudProcessingConsent::authorizesSemanticValidation(const ModelProfile& profile, ModelStage requestedStage,
                                                          const std::set<CloudDataClass>& requestedClasses,
                                                          std::string_view requiredVersion,
                                                          const platform::Uuid& runningIntentID,
                                                          const platform::Uuid& runningProbeID, Date at) const
{
    if (!isAcceptedValidationRecord(*this) || !isAssigned(id))
        return false;
    if (!sameProfile(profile, profileID, profileRevision, providerID) || !sameOrigin(profile, endpointOrigin) ||
        stage != requestedStage)
        return false;
    const StageConfiguration* configuration = profile.stageConfiguration(requestedStage);
    if (!sameModel(modelID, configuration) || !configurationFingerprint ||
        !fingerprintMatches(configurationFingerprint, configuration))
        return false;
    if (dataClasses != requiredDataClasses(stage) || requestedClasses != dataClasses)
        return false;
    if (!hasVersion(disclosureVersion) || requiredVersion != disclosureVersion)
        return false;
    return sameValidation(*this, runningIntentID, runningProbeID) && validationCommittedBy(*this, at);
}

bool CloudProcessingConsent::coversValidatedCommit(const ModelProfile& profile, const platform::Uuid& runningIntentID,
                                                   const platform::Uuid& runningProbeID, Date at) const
{
    if (!isAcceptedValidationRecord(*this) || !isAssigned(id))
        return false;
    if (!sameProfile(profile, profileID, profileRevision, providerID) || !sameOrigin(profile, endpointOrigin))
        return false;
    const StageConfiguration* configuration = profile.stageConfiguration(stage);
    if (!sameModel(modelID, configuration) || !configurationFingerprint ||
        !fingerprintMatchesIgnoringCapabilityFingerprint(*configurationFingerprint, configuration))
        return false;
    if (dataClasses != requiredDataClasses(stage) || !hasVersion(disclosureVersion))
        return false;
    return sameValidation(*this, runningIntentID, runningProbeID) && validationCommittedBy(*this, at);
}

CloudProcessingConsent CloudProcessingConsent::activated(const StageConfiguration* configuration,
                                                         Date committedAt) const
{
    CloudProcessingConsent active = *this;
    active.scope = CloudConsentScope::active;
    active.decision = ConsentDecision::accepted;
    active.consentCommittedAt = committedAt;
    if (configuration != nullptr) {
        // The active record carries the capability fingerprint the availability check confirmed.
        active.modelID = configuration->modelID;
        active.configurationFingerprint = CloudStageConfigurationFingerprint::of(*configuration);
    }
    return active;
}

bool DraftConsentAcceptance::consume(const ModelProfile& profile, ModelStage requestedStage,
                                     std::int64_t checkGeneration, Date at)
{
    if (consumedByCheckGeneration || !isAssigned(draftID) || !(at >= draftConsentAcceptedAt))
        return false;
    if (!sameProfile(profile, profileID, proposedRevision, providerID) || !sameOrigin(profile, endpointOrigin) ||
        stage != requestedStage)
        return false;
    const StageConfiguration* configuration = profile.stageConfiguration(requestedStage);
    // Unlike a consent record, an acceptance without a model never covers a stage.
    if (configuration == nullptr || !modelID || *modelID != configuration->modelID)
        return false;
    if (!configurationFingerprint || !fingerprintMatches(configurationFingerprint, configuration))
        return false;
    if (metadataClasses != allMetadataClasses() || contentDataClasses != requiredDataClasses(stage) ||
        !hasVersion(disclosureVersion))
        return false;
    consumedByCheckGeneration = checkGeneration;
    consumedAt = at;
    return true;
}

}  // namespace velmora::consent
