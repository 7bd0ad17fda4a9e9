#include "consent/evidence/capability_consent_evidence.hpp"

#include "platform/hash/member_hash.hpp"

namespace velmora::consent {

using Phase = CapabilityConsentEvidence::Phase;

CapabilityConsentEvidence CapabilityConsentEvidence::fromDraftAcceptance(const DraftConsentAcceptance& acceptance)
{
    CapabilityConsentEvidence evidence;
    evidence.phase = Phase::metadataAvailability;
    evidence.consentID = acceptance.draftID;
    evidence.profileID = acceptance.profileID;
    evidence.profileRevision = acceptance.proposedRevision;
    evidence.providerID = acceptance.providerID;
    evidence.endpointOrigin = acceptance.endpointOrigin;
    evidence.stage = acceptance.stage;
    evidence.metadataClasses = acceptance.metadataClasses;
    evidence.contentDataClasses = acceptance.contentDataClasses;
    evidence.disclosureVersion = acceptance.disclosureVersion;
    evidence.acceptedAt = acceptance.draftConsentAcceptedAt;
    evidence.consumedAt = acceptance.consumedAt;
    return evidence;
}

CapabilityConsentEvidence CapabilityConsentEvidence::fromActiveConsent(const CloudProcessingConsent& consent)
{
    const bool active = consent.scope == CloudConsentScope::active;
    CapabilityConsentEvidence evidence;
    evidence.phase = active ? Phase::activeRuntime : Phase::semanticContent;
    evidence.consentID = consent.id;
    evidence.profileID = consent.profileID;
    evidence.profileRevision = consent.profileRevision;
    evidence.providerID = consent.providerID;
    evidence.endpointOrigin = consent.endpointOrigin;
    evidence.stage = consent.stage;
    evidence.metadataClasses = allMetadataClasses();
    evidence.contentDataClasses = consent.dataClasses;
    evidence.disclosureVersion = consent.disclosureVersion;
    evidence.validationIntentID = consent.validationIntentID;
    evidence.semanticProbeOperationID = consent.semanticProbeOperationID;
    evidence.decision = consent.decision;
    evidence.acceptedAt = consent.acceptedAt;
    evidence.validationConsentCommittedAt = consent.validationConsentCommittedAt;
    if (active)
        evidence.consentCommittedAt = consent.consentCommittedAt;
    return evidence;
}

CapabilityConsentEvidence
CapabilityConsentEvidence::fromSemanticValidationConsent(const CloudValidationConsentIdentity& identity)
{
    CapabilityConsentEvidence evidence;
    evidence.phase = Phase::semanticContent;
    evidence.consentID = identity.consentID;
    evidence.profileID = identity.profileID;
    evidence.profileRevision = identity.profileRevision;
    evidence.providerID = identity.providerID;
    evidence.endpointOrigin = identity.endpointOrigin;
    evidence.stage = identity.stage;
    evidence.metadataClasses = allMetadataClasses();
    evidence.contentDataClasses = identity.dataClasses;
    evidence.disclosureVersion = identity.disclosureVersion;
    evidence.validationIntentID = identity.validationIntentID;
    evidence.semanticProbeOperationID = identity.semanticProbeOperationID;
    evidence.decision = ConsentDecision::accepted;
    evidence.acceptedAt = identity.acceptedAt;
    evidence.validationConsentCommittedAt = identity.committedAt;
    return evidence;
}

std::string_view toString(Phase phase) { return json::enumToString(phase); }

std::optional<Phase> evidencePhaseFromString(std::string_view text) { return json::enumFromString<Phase>(text); }

}  // namespace velmora::consent

std::size_t std::hash<velmora::consent::CapabilityConsentEvidence>::operator()(
    const velmora::consent::CapabilityConsentEvidence& evidence) const noexcept
{
    return velmora::platform::hashMembers(evidence.tie());
}

std::size_t std::hash<velmora::consent::CloudMetadataValidationReceipt>::operator()(
    const velmora::consent::CloudMetadataValidationReceipt& receipt) const noexcept
{
    return velmora::platform::hashMembers(receipt.tie());
}

std::size_t std::hash<velmora::consent::CloudSemanticValidationReceipt>::operator()(
    const velmora::consent::CloudSemanticValidationReceipt& receipt) const noexcept
{
    return velmora::platform::hashMembers(receipt.tie());
}
