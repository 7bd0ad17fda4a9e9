// The consent values of a profile that is not saved yet: the user's acceptance of a stage's
// disclosure, the draft acceptance an availability check consumes once, and the identity of the
// validation-scoped consent under which a semantic probe runs. None is persisted.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velmora::consent {

// Exactly what one disclosure covers; any edit of the draft that changes one field withdraws an
// acceptance made for it.
struct CloudDisclosureIdentity {
    models::ModelProfileID profileID;
    std::int64_t proposedRevision = 0;
    providers::ProviderID providerID;
    providers::ValidatedProviderOrigin endpointOrigin;
    models::ModelStage stage = models::ModelStage::transcription;
    CloudStageConfigurationFingerprint configurationFingerprint;
    std::string disclosureVersion;
    std::set<MetadataClass> metadataClasses;
    std::set<CloudDataClass> contentDataClasses;

    // Every field equal.
    bool matches(const CloudDisclosureIdentity& other) const { return *this == other; }

    friend bool operator==(const CloudDisclosureIdentity&, const CloudDisclosureIdentity&) = default;
};

// JSON: every field a member of the same name, all required; a set is an array whose duplicates
// collapse when read.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CloudDisclosureIdentity& value);
CloudDisclosureIdentity tag_invoke(const boost::json::value_to_tag<CloudDisclosureIdentity>&,
                                   const boost::json::value& jv);

struct CloudDisclosureAcceptance {
    CloudDisclosureIdentity identity;
    Date acceptedAt;

    friend bool operator==(const CloudDisclosureAcceptance&, const CloudDisclosureAcceptance&) = default;
};

struct DraftConsentAcceptance {
    platform::Uuid draftID{};
    models::ModelProfileID profileID;
    std::int64_t proposedRevision = 0;  // the base revision plus one, or 1 for a new profile
    providers::ProviderID providerID;
    providers::ValidatedProviderOrigin endpointOrigin;
    models::ModelStage stage = models::ModelStage::transcription;
    std::optional<std::string> modelID;
    std::optional<CloudStageConfigurationFingerprint> configurationFingerprint;
    std::set<MetadataClass> metadataClasses;
    std::set<CloudDataClass> contentDataClasses;
    std::string disclosureVersion;
    Date draftConsentAcceptedAt;
    std::optional<std::int64_t> consumedByCheckGeneration;
    std::optional<Date> consumedAt;

    // Lets one availability check of the profile's stage send metadata: records the check's
    // generation and the time and returns true, at most once. Returns false and changes nothing
    // when the acceptance no longer covers the profile's stage.
    bool consume(const models::ModelProfile& profile, models::ModelStage stage, std::int64_t checkGeneration, Date at);

    friend bool operator==(const DraftConsentAcceptance&, const DraftConsentAcceptance&) = default;
};

// The validation-scoped consent under which one semantic probe runs.
struct CloudValidationConsentIdentity {
    platform::Uuid consentID{};
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    providers::ProviderID providerID;
    providers::ValidatedProviderOrigin endpointOrigin;
    models::ModelStage stage = models::ModelStage::transcription;
    std::set<CloudDataClass> dataClasses;
    std::string disclosureVersion;
    platform::Uuid validationIntentID{};
    platform::Uuid semanticProbeOperationID{};
    Date acceptedAt;
    Date committedAt;  // when the validation-scoped record was written

    friend bool operator==(const CloudValidationConsentIdentity&, const CloudValidationConsentIdentity&) = default;
};

}  // namespace velmora::consent
