// The in-memory proof, carried by every egress gate, that the user let one stage of one profile
// send data to one endpoint, taken at one point of the consent lifecycle: a consumed draft
// acceptance (metadata only), a written validation consent (the semantic probe) or an active
// consent (live sessions). Never persisted.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora::consent {

struct CapabilityConsentEvidence {
    enum class Phase { metadataAvailability, semanticContent, activeRuntime };

    Phase phase = Phase::metadataAvailability;
    std::optional<platform::Uuid> consentID;  // for metadata evidence, the draft identifier
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;  // for a draft, the revision it is proposed to become
    providers::ProviderID providerID;
    providers::ValidatedProviderOrigin endpointOrigin;
    models::ModelStage stage = models::ModelStage::transcription;
    std::set<MetadataClass> metadataClasses;
    std::set<CloudDataClass> contentDataClasses;
    std::string disclosureVersion;
    std::optional<platform::Uuid> validationIntentID;
    std::optional<platform::Uuid> semanticProbeOperationID;
    std::optional<ConsentDecision> decision;
    std::optional<Date> acceptedAt;
    std::optional<Date> consumedAt;
    std::optional<Date> validationConsentCommittedAt;
    std::optional<Date> consentCommittedAt;
    // A plain-HTTP consent on the local network; no builder fills these and no gate reads them.
    std::optional<platform::Uuid> lanHTTPConsentID;
    std::optional<Date> lanHTTPConsentAcceptedAt;
    std::optional<std::string> lanHTTPConsentPolicyVersion;

    // The builders copy and never check: the gate refuses evidence that proves too little.

    // Metadata evidence of a draft acceptance that an availability check has consumed.
    static CapabilityConsentEvidence fromDraftAcceptance(const DraftConsentAcceptance& acceptance);
    // Evidence of a stored consent: active-runtime for an active record, semantic-content for a
    // validation-scoped one. Carries all four metadata classes.
    static CapabilityConsentEvidence fromActiveConsent(const CloudProcessingConsent& consent);
    // Semantic-content evidence of the validation consent a probe runs under; accepted, with all
    // four metadata classes.
    static CapabilityConsentEvidence fromSemanticValidationConsent(const CloudValidationConsentIdentity& identity);

    auto tie() const
    {
        return std::tie(phase, consentID, profileID, profileRevision, providerID, endpointOrigin, stage,
                        metadataClasses, contentDataClasses, disclosureVersion, validationIntentID,
                        semanticProbeOperationID, decision, acceptedAt, consumedAt, validationConsentCommittedAt,
                        consentCommittedAt, lanHTTPConsentID, lanHTTPConsentAcceptedAt, lanHTTPConsentPolicyVersion);
    }
    friend bool operator==(const CapabilityConsentEvidence& a, const CapabilityConsentEvidence& b)
    {
        return a.tie() == b.tie();
    }
};

std::string_view toString(CapabilityConsentEvidence::Phase phase);
// The raw text exactly (letter case included); nothing for any other text.
std::optional<CapabilityConsentEvidence::Phase> evidencePhaseFromString(std::string_view text);

// The coordinator's acknowledgement that an availability check of a consumed draft succeeded.
struct CloudMetadataValidationReceipt {
    platform::Uuid validationIntentID{};
    platform::Uuid draftID{};
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    Date acceptedAt;
    Date consumedAt;
    Date succeededAt;

    auto tie() const
    {
        return std::tie(validationIntentID, draftID, profileID, profileRevision, stage, acceptedAt, consumedAt,
                        succeededAt);
    }
    friend bool operator==(const CloudMetadataValidationReceipt& a, const CloudMetadataValidationReceipt& b)
    {
        return a.tie() == b.tie();
    }
};

// The coordinator's acknowledgement that a semantic probe under a written validation consent
// succeeded.
struct CloudSemanticValidationReceipt {
    platform::Uuid consentID{};
    platform::Uuid validationIntentID{};
    platform::Uuid semanticProbeOperationID{};
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    Date acceptedAt;
    Date validationConsentCommittedAt;
    Date succeededAt;

    auto tie() const
    {
        return std::tie(consentID, validationIntentID, semanticProbeOperationID, profileID, profileRevision, stage,
                        acceptedAt, validationConsentCommittedAt, succeededAt);
    }
    friend bool operator==(const CloudSemanticValidationReceipt& a, const CloudSemanticValidationReceipt& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::consent

template <>
struct velmora::json::EnumStrings<velmora::consent::CapabilityConsentEvidence::Phase> {
    using P = velmora::consent::CapabilityConsentEvidence::Phase;
    static constexpr std::array values{
        std::pair{P::metadataAvailability, std::string_view{"metadataAvailability"}},
        std::pair{P::semanticContent, std::string_view{"semanticContent"}},
        std::pair{P::activeRuntime, std::string_view{"activeRuntime"}},
    };
};

template <>
struct std::hash<velmora::consent::CapabilityConsentEvidence> {
    std::size_t operator()(const velmora::consent::CapabilityConsentEvidence& evidence) const noexcept;
};
template <>
struct std::hash<velmora::consent::CloudMetadataValidationReceipt> {
    std::size_t operator()(const velmora::consent::CloudMetadataValidationReceipt& receipt) const noexcept;
};
template <>
struct std::hash<velmora::consent::CloudSemanticValidationReceipt> {
    std::size_t operator()(const velmora::consent::CloudSemanticValidationReceipt& receipt) const noexcept;
};
