// The recorded consent of one cloud profile stage: which profile revision, provider, origin and
// stage configuration it covers, which content may leave, which disclosure the user read, and
// whether it only lets a validation run or authorizes sessions.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/profiles/model_profile.hpp"
#include "models/profiles/stage_configuration.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/identity/provider_id.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora::consent {

enum class CloudDataClass { audio, partialTranscript, finalTranscript };
enum class MetadataClass { provider, model, stage, accountAuthentication };
enum class ConsentDecision { accepted, revoked };
enum class CloudConsentScope { validationScoped, active };

// The content a stage sends: {audio} for transcription, {finalTranscript} for translation.
const std::set<CloudDataClass>& requiredDataClasses(models::ModelStage stage);
// The metadata every cloud stage sends: provider, model, stage and account authentication.
const std::set<MetadataClass>& allMetadataClasses();

// The snapshot of a stage configuration that a consent covers; any later change of model,
// languages, protocol, capability fingerprint or language capability voids the consent.
struct CloudStageConfigurationFingerprint {
    models::ModelStage stage = models::ModelStage::transcription;
    std::string modelID;
    core::LanguageTag sourceLanguage;
    std::optional<core::LanguageTag> targetLanguage;
    std::string protocolVersion;
    std::string capabilityFingerprint;
    // Always present in a fingerprint made from a configuration; absent only in older records.
    std::optional<models::ModelLanguageCapability> languageCapability;

    // Copies the configuration, filling an absent capability with the one its languages describe.
    static CloudStageConfigurationFingerprint of(const models::StageConfiguration& configuration);

    friend bool operator==(const CloudStageConfigurationFingerprint&,
                           const CloudStageConfigurationFingerprint&) = default;
};

// Both absent: true; one absent: false; otherwise equal to the fingerprint of the configuration
// over all seven fields.
bool fingerprintMatches(const std::optional<CloudStageConfigurationFingerprint>& stored,
                        const models::StageConfiguration* configuration);
// The same comparison without the capability fingerprint, which an availability check may have
// changed since the consent was made. A stored fingerprint without a language capability never
// matches; no configuration never matches.
bool fingerprintMatchesIgnoringCapabilityFingerprint(const CloudStageConfigurationFingerprint& stored,
                                                     const models::StageConfiguration* configuration);

struct CloudProcessingConsent {
    platform::Uuid id{};
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    providers::ProviderID providerID;
    providers::ValidatedProviderOrigin endpointOrigin;
    models::ModelStage stage = models::ModelStage::transcription;
    std::optional<std::string> modelID;
    std::optional<CloudStageConfigurationFingerprint> configurationFingerprint;
    std::set<CloudDataClass> dataClasses;
    std::string disclosureVersion;
    CloudConsentScope scope = CloudConsentScope::active;
    ConsentDecision decision = ConsentDecision::accepted;
    std::optional<Date> acceptedAt;
    Date consentCommittedAt;
    std::optional<platform::Uuid> validationIntentID;
    std::optional<platform::Uuid> semanticProbeOperationID;
    std::optional<Date> validationConsentCommittedAt;

    // Both validation identifiers present and not nil, and the validation commit time present.
    bool hasValidationProvenance() const;
    // acceptedAt <= validationConsentCommittedAt <= consentCommittedAt where present.
    bool hasOrderedValidationDates() const;

    // Whether this active, accepted record lets a session use the profile's stage at the given
    // time, for the given content and the disclosure version the provider now requires.
    bool authorizes(const models::ModelProfile& profile, models::ModelStage stage,
                    const std::set<CloudDataClass>& dataClasses, std::string_view disclosureVersion, Date at) const;
    // Whether this validation-scoped record lets the semantic probe of the given validation send
    // the stage's content at the given time.
    bool authorizesSemanticValidation(const models::ModelProfile& profile, models::ModelStage stage,
                                      const std::set<CloudDataClass>& dataClasses, std::string_view disclosureVersion,
                                      const platform::Uuid& validationIntentID,
                                      const platform::Uuid& semanticProbeOperationID, Date at) const;
    // Whether this validation-scoped record still covers the profile about to be committed, for the
    // record's own stage; the capability fingerprint is not compared.
    bool coversValidatedCommit(const models::ModelProfile& profile, const platform::Uuid& validationIntentID,
                               const platform::Uuid& semanticProbeOperationID, Date at) const;
    // The active form of this record, committed at the given time; with a configuration, its model
    // and fingerprint replace the record's.
    CloudProcessingConsent activated(const models::StageConfiguration* configuration, Date committedAt) const;

    friend bool operator==(const CloudProcessingConsent&, const CloudProcessingConsent&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CloudDataClass value);
CloudDataClass tag_invoke(const boost::json::value_to_tag<CloudDataClass>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, MetadataClass value);
MetadataClass tag_invoke(const boost::json::value_to_tag<MetadataClass>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ConsentDecision value);
ConsentDecision tag_invoke(const boost::json::value_to_tag<ConsentDecision>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CloudConsentScope value);
CloudConsentScope tag_invoke(const boost::json::value_to_tag<CloudConsentScope>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const CloudStageConfigurationFingerprint& value);
CloudStageConfigurationFingerprint tag_invoke(const boost::json::value_to_tag<CloudStageConfigurationFingerprint>&,
                                              const boost::json::value& jv);
// JSON: the members named as the fields, optional ones left out when absent; a missing "scope"
// reads as active, duplicate data classes collapse.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CloudProcessingConsent& value);
CloudProcessingConsent tag_invoke(const boost::json::value_to_tag<CloudProcessingConsent>&,
                                  const boost::json::value& jv);

}  // namespace velmora::consent

template <>
struct velmora::json::EnumStrings<velmora::consent::CloudDataClass> {
    using C = velmora::consent::CloudDataClass;
    static constexpr std::array values{
        std::pair{C::audio, std::string_view{"audio"}},
        std::pair{C::partialTranscript, std::string_view{"partialTranscript"}},
        std::pair{C::finalTranscript, std::string_view{"finalTranscript"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::consent::MetadataClass> {
    using M = velmora::consent::MetadataClass;
    static constexpr std::array values{
        std::pair{M::provider, std::string_view{"provider"}},
        std::pair{M::model, std::string_view{"model"}},
        std::pair{M::stage, std::string_view{"stage"}},
        std::pair{M::accountAuthentication, std::string_view{"accountAuthentication"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::consent::ConsentDecision> {
    using D = velmora::consent::ConsentDecision;
    static constexpr std::array values{
        std::pair{D::accepted, std::string_view{"accepted"}},
        std::pair{D::revoked, std::string_view{"revoked"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::consent::CloudConsentScope> {
    using S = velmora::consent::CloudConsentScope;
    static constexpr std::array values{
        std::pair{S::validationScoped, std::string_view{"validationScoped"}},
        std::pair{S::active, std::string_view{"active"}},
    };
};
