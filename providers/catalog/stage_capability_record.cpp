#include "providers/catalog/stage_capability_record.hpp"

namespace velmora::providers {

using models::ModelStage;

CapabilityProbeKind semanticProbeKind(const ProviderID& providerID, ModelStage stage)
{
    const std::string& id = providerID.rawValue;
    if (id == providerIDs::externalCompatible)
        return CapabilityProbeKind::externalCompatibleCapabilities;
    if (stage == ModelStage::translation)
        return id == providerIDs::openAICompatible ? CapabilityProbeKind::openAICompatibleChatCompletions
                                                   : CapabilityProbeKind::finalizedTextTranslation;
    if (id == providerIDs::openAIOfficial)
        return CapabilityProbeKind::officialRealtimeTranscription;
    if (id == providerIDs::openAICompatible)
        return CapabilityProbeKind::openAICompatibleRealtime;
    return CapabilityProbeKind::finalizedTextTranslation;
}

ProviderStageCapabilityRecord ProviderStageCapabilityRecord::verified(const models::ModelProfile& profile,
                                                                      ModelStage stage,
                                                                      const ValidatedProviderRoute& route,
                                                                      const core::LanguageDirection& direction,
                                                                      Date verifiedAt)
{
    const auto* configuration = profile.stageConfiguration(stage);
    ProviderStageCapabilityRecord record;
    record.providerID = profile.providerID;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.stage = stage;
    record.modelID = configuration != nullptr ? configuration->modelID : std::string();
    record.route = route;
    record.protocolVersion = route.protocolVersion;
    record.semanticProbeKind = providers::semanticProbeKind(profile.providerID, stage);
    record.capabilityFingerprint = route.capabilityFingerprint;
    record.languagePair = ProviderLanguagePair{direction.source, direction.target};
    record.limits = CapabilityLimits::translationBatch();
    record.verifiedAt = verifiedAt;
    record.status = ProviderCapabilityStatus::available;
    return record;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CapabilityLimits& limits)
{
    jv = {{"maxSegmentsPerRequest", limits.maxSegmentsPerRequest},
          {"maxUTF8BytesPerRequest", limits.maxUTF8BytesPerRequest}};
}

CapabilityLimits tag_invoke(const boost::json::value_to_tag<CapabilityLimits>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<std::int64_t>(object, "maxSegmentsPerRequest"),
            json::required<std::int64_t>(object, "maxUTF8BytesPerRequest")};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderLanguagePair& pair)
{
    boost::json::object object{{"source", boost::json::value_from(pair.source)}};
    json::putOptional(object, "target", pair.target);
    jv = std::move(object);
}

ProviderLanguagePair tag_invoke(const boost::json::value_to_tag<ProviderLanguagePair>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<core::LanguageTag>(object, "source"), json::optional<core::LanguageTag>(object, "target")};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CapabilityProbeKind kind)
{
    jv = json::enumValue(kind);
}

CapabilityProbeKind tag_invoke(const boost::json::value_to_tag<CapabilityProbeKind>&, const boost::json::value& jv)
{
    return json::Decoder<CapabilityProbeKind>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderCapabilityStatus status)
{
    jv = json::enumValue(status);
}

ProviderCapabilityStatus tag_invoke(const boost::json::value_to_tag<ProviderCapabilityStatus>&,
                                    const boost::json::value& jv)
{
    return json::Decoder<ProviderCapabilityStatus>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderStageCapabilityRecord& record)
{
    boost::json::object object{
        {"providerID", boost::json::value_from(record.providerID)},
        {"profileID", boost::json::value_from(record.profileID)},
        {"profileRevision", record.profileRevision},
        {"stage", json::enumValue(record.stage)},
        {"modelID", record.modelID},
        {"protocolVersion", record.protocolVersion},
        {"languagePair", boost::json::value_from(record.languagePair)},
        {"limits", boost::json::value_from(record.limits)},
        {"status", json::enumValue(record.status)},
    };
    json::putOptional(object, "route", record.route);
    json::putOptional(object, "semanticProbeKind", record.semanticProbeKind);
    json::putOptional(object, "capabilityFingerprint", record.capabilityFingerprint);
    if (record.verifiedAt)
        object["verifiedAt"] = json::dateValue(*record.verifiedAt);
    json::putOptional(object, "failure", record.failure);
    json::putOptional(object, "supersededFingerprint", record.supersededFingerprint);
    jv = std::move(object);
}

ProviderStageCapabilityRecord tag_invoke(const boost::json::value_to_tag<ProviderStageCapabilityRecord>&,
                                         const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderStageCapabilityRecord record;
    record.providerID = json::required<ProviderID>(object, "providerID");
    record.profileID = json::required<models::ModelProfileID>(object, "profileID");
    record.profileRevision = json::required<std::int64_t>(object, "profileRevision");
    record.stage = json::required<ModelStage>(object, "stage");
    record.modelID = json::required<std::string>(object, "modelID");
    record.route = json::optional<ValidatedProviderRoute>(object, "route");
    record.protocolVersion = json::required<std::string>(object, "protocolVersion");
    record.semanticProbeKind = json::optional<CapabilityProbeKind>(object, "semanticProbeKind");
    record.capabilityFingerprint = json::optional<std::string>(object, "capabilityFingerprint");
    record.languagePair = json::required<ProviderLanguagePair>(object, "languagePair");
    record.limits = json::required<CapabilityLimits>(object, "limits");
    record.verifiedAt = json::optional<Date>(object, "verifiedAt");
    record.status = json::required<ProviderCapabilityStatus>(object, "status");
    record.failure = json::optional<ModelProviderFailure>(object, "failure");
    record.supersededFingerprint = json::optional<std::string>(object, "supersededFingerprint");
    return record;
}

}  // namespace velmora::providers
