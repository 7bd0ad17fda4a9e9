#include "consent/records/cloud_processing_consent.hpp"

#include "consent/records/enum_set_json.hpp"

namespace velmora::consent {

using models::ModelStage;
using platform::nilUuid;

const std::set<CloudDataClass>& requiredDataClasses(ModelStage stage)
{
    static const std::set<CloudDataClass> transcription{CloudDataClass::audio};
    static const std::set<CloudDataClass> translation{CloudDataClass::finalTranscript};
    return stage == ModelStage::transcription ? transcription : translation;
}

const std::set<MetadataClass>& allMetadataClasses()
{
    static const std::set<MetadataClass> all{MetadataClass::provider, MetadataClass::model, MetadataClass::stage,
                                             MetadataClass::accountAuthentication};
    return all;
}

CloudStageConfigurationFingerprint
CloudStageConfigurationFingerprint::of(const models::StageConfiguration& configuration)
{
    return {configuration.stage,
            configuration.modelID,
            configuration.sourceLanguage,
            configuration.targetLanguage,
            configuration.protocolVersion,
            configuration.capabilityFingerprint,
            configuration.languageCapability ? *configuration.languageCapability
                                             : models::derivedLanguageCapability(configuration)};
}

bool fingerprintMatches(const std::optional<CloudStageConfigurationFingerprint>& stored,
                        const models::StageConfiguration* configuration)
{
    if (!stored && configuration == nullptr)
        return true;
    if (!stored || configuration == nullptr)
        return false;
    return *stored == CloudStageConfigurationFingerprint::of(*configuration);
}

bool CloudProcessingConsent::hasValidationProvenance() const
{
    return validationIntentID && *validationIntentID != nilUuid && semanticProbeOperationID &&
        *semanticProbeOperationID != nilUuid && validationConsentCommittedAt;
}

bool CloudProcessingConsent::hasOrderedValidationDates() const
{
    if (!validationConsentCommittedAt)
        return true;
    if (!(*validationConsentCommittedAt <= consentCommittedAt))
        return false;
    return !acceptedAt || *acceptedAt <= *validationConsentCommittedAt;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CloudDataClass value)
{
    jv = json::enumValue(value);
}
CloudDataClass tag_invoke(const boost::json::value_to_tag<CloudDataClass>&, const boost::json::value& jv)
{
    return json::Decoder<CloudDataClass>::decode(jv);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, MetadataClass value)
{
    jv = json::enumValue(value);
}
MetadataClass tag_invoke(const boost::json::value_to_tag<MetadataClass>&, const boost::json::value& jv)
{
    return json::Decoder<MetadataClass>::decode(jv);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ConsentDecision value)
{
    jv = json::enumValue(value);
}
ConsentDecision tag_invoke(const boost::json::value_to_tag<ConsentDecision>&, const boost::json::value& jv)
{
    return json::Decoder<ConsentDecision>::decode(jv);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CloudConsentScope value)
{
    jv = json::enumValue(value);
}
CloudConsentScope tag_invoke(const boost::json::value_to_tag<CloudConsentScope>&, const boost::json::value& jv)
{
    return json::Decoder<CloudConsentScope>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const CloudStageConfigurationFingerprint& value)
{
    boost::json::object object{
        {"stage", json::enumValue(value.stage)},
        {"modelID", value.modelID},
        {"sourceLanguage", boost::json::value_from(value.sourceLanguage)},
        {"protocolVersion", value.protocolVersion},
        {"capabilityFingerprint", value.capabilityFingerprint},
    };
    json::putOptional(object, "targetLanguage", value.targetLanguage);
    json::putOptional(object, "languageCapability", value.languageCapability);
    jv = std::move(object);
}

CloudStageConfigurationFingerprint tag_invoke(const boost::json::value_to_tag<CloudStageConfigurationFingerprint>&,
                                              const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    CloudStageConfigurationFingerprint value;
    value.stage = json::required<ModelStage>(object, "stage");
    value.modelID = json::required<std::string>(object, "modelID");
    value.sourceLanguage = json::required<core::LanguageTag>(object, "sourceLanguage");
    value.targetLanguage = json::optional<core::LanguageTag>(object, "targetLanguage");
    value.protocolVersion = json::required<std::string>(object, "protocolVersion");
    value.capabilityFingerprint = json::required<std::string>(object, "capabilityFingerprint");
    value.languageCapability = json::optional<models::ModelLanguageCapability>(object, "languageCapability");
    return value;
}

namespace {

void putOptionalUuid(boost::json::object& object, std::string_view key, const std::optional<platform::Uuid>& value)
{
    if (value)
        object[key] = json::uuidValue(*value);
}

void putOptionalDate(boost::json::object& object, std::string_view key, const std::optional<Date>& value)
{
    if (value)
        object[key] = json::dateValue(*value);
}

std::set<CloudDataClass> decodeDataClasses(const boost::json::object& object)
{
    return detail::requiredEnumSet<CloudDataClass>(object, "dataClasses");
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CloudProcessingConsent& value)
{
    boost::json::object object{
        {"id", json::uuidValue(value.id)},
        {"profileID", boost::json::value_from(value.profileID)},
        {"profileRevision", value.profileRevision},
        {"providerID", boost::json::value_from(value.providerID)},
        {"endpointOrigin", boost::json::value_from(value.endpointOrigin)},
        {"stage", json::enumValue(value.stage)},
        {"dataClasses", detail::enumArray(value.dataClasses)},
        {"disclosureVersion", value.disclosureVersion},
        {"scope", json::enumValue(value.scope)},
        {"decision", json::enumValue(value.decision)},
        {"consentCommittedAt", json::dateValue(value.consentCommittedAt)},
    };
    json::putOptional(object, "modelID", value.modelID);
    json::putOptional(object, "configurationFingerprint", value.configurationFingerprint);
    putOptionalDate(object, "acceptedAt", value.acceptedAt);
    putOptionalUuid(object, "validationIntentID", value.validationIntentID);
    putOptionalUuid(object, "semanticProbeOperationID", value.semanticProbeOperationID);
    putOptionalDate(object, "validationConsentCommittedAt", value.validationConsentCommittedAt);
    jv = std::move(object);
}

CloudProcessingConsent tag_invoke(const boost::json::value_to_tag<CloudProcessingConsent>&,
                                  const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    CloudProcessingConsent value;
    value.id = json::required<platform::Uuid>(object, "id");
    value.profileID = json::required<models::ModelProfileID>(object, "profileID");
    value.profileRevision = json::required<std::int64_t>(object, "profileRevision");
    value.providerID = json::required<providers::ProviderID>(object, "providerID");
    value.endpointOrigin = json::required<providers::ValidatedProviderOrigin>(object, "endpointOrigin");
    value.stage = json::required<ModelStage>(object, "stage");
    value.modelID = json::optional<std::string>(object, "modelID");
    value.configurationFingerprint =
        json::optional<CloudStageConfigurationFingerprint>(object, "configurationFingerprint");
    value.dataClasses = decodeDataClasses(object);
    value.disclosureVersion = json::required<std::string>(object, "disclosureVersion");
    value.scope = json::optional<CloudConsentScope>(object, "scope").value_or(CloudConsentScope::active);
    value.decision = json::required<ConsentDecision>(object, "decision");
    value.acceptedAt = json::optional<Date>(object, "acceptedAt");
    value.consentCommittedAt = json::required<Date>(object, "consentCommittedAt");
    value.validationIntentID = json::optional<platform::Uuid>(object, "validationIntentID");
    value.semanticProbeOperationID = json::optional<platform::Uuid>(object, "semanticProbeOperationID");
    value.validationConsentCommittedAt = json::optional<Date>(object, "validationConsentCommittedAt");
    return value;
}

}  // namespace velmora::consent
