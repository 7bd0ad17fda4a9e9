// The proof, held in memory only, that one stage of one profile revision passed its semantic
// probe over one validated route: the provider, profile, stage and model, the route and protocol,
// the kind of probe, the language pair and request limits it holds for, when, and its standing.
#pragma once

#include "core/language/language_direction.hpp"
#include "core/language/language_tag.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/json/json.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/identity/provider_id.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora::providers {

struct CapabilityLimits {
    std::int64_t maxSegmentsPerRequest = 0;
    std::int64_t maxUTF8BytesPerRequest = 0;

    // The limits of one translation batch, which every record made here holds.
    static constexpr CapabilityLimits translationBatch() { return {200, 1048576}; }

    auto tie() const { return std::tie(maxSegmentsPerRequest, maxUTF8BytesPerRequest); }
    friend bool operator==(const CapabilityLimits& a, const CapabilityLimits& b) { return a.tie() == b.tie(); }
};

struct ProviderLanguagePair {
    core::LanguageTag source;
    std::optional<core::LanguageTag> target;

    auto tie() const { return std::tie(source, target); }
    friend bool operator==(const ProviderLanguagePair& a, const ProviderLanguagePair& b) { return a.tie() == b.tie(); }
};

// The kind of semantic probe that proved a stage.
enum class CapabilityProbeKind {
    officialRealtimeTranscription,
    finalizedTextTranslation,
    openAICompatibleChatCompletions,
    openAICompatibleRealtime,
    ollamaNativeChat,
    externalCompatibleCapabilities,
};

// Only `available` is ever made; the others are the standing a capability could take.
enum class ProviderCapabilityStatus { unvalidated, validating, available, unavailable, stale };

struct ProviderStageCapabilityRecord {
    ProviderID providerID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    std::string modelID;
    std::optional<ValidatedProviderRoute> route;
    std::string protocolVersion;
    std::optional<CapabilityProbeKind> semanticProbeKind;
    std::optional<std::string> capabilityFingerprint;
    ProviderLanguagePair languagePair;
    CapabilityLimits limits;
    std::optional<Date> verifiedAt;
    ProviderCapabilityStatus status = ProviderCapabilityStatus::unvalidated;
    std::optional<ModelProviderFailure> failure;
    std::optional<std::string> supersededFingerprint;

    // The record of a probe of the profile's stage that succeeded over `route` under `direction`
    // at `verifiedAt`: available, with the route's protocol and fingerprint, the probe kind of the
    // provider and stage and the translation-batch limits. The profile must configure the stage.
    static ProviderStageCapabilityRecord verified(const models::ModelProfile& profile, models::ModelStage stage,
                                                  const ValidatedProviderRoute& route,
                                                  const core::LanguageDirection& direction, Date verifiedAt);

    auto tie() const
    {
        return std::tie(providerID, profileID, profileRevision, stage, modelID, route, protocolVersion,
                        semanticProbeKind, capabilityFingerprint, languagePair, limits, verifiedAt, status, failure,
                        supersededFingerprint);
    }
    friend bool operator==(const ProviderStageCapabilityRecord& a, const ProviderStageCapabilityRecord& b)
    {
        return a.tie() == b.tie();
    }
};

// The probe that proves a provider's stage: the official OpenAI realtime or finished-text
// translation, the compatible services' chat completions or realtime, the external protocol's
// capability exchange; finished-text translation for every other provider.
CapabilityProbeKind semanticProbeKind(const ProviderID& providerID, models::ModelStage stage);

// JSON: objects keyed by the field names; optional fields are left out when empty, and on reading
// a missing key and null both mean none. Enumerations are their case names; `verifiedAt` is
// seconds since 2001. Reading judges shapes only, never values.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CapabilityLimits& limits);
CapabilityLimits tag_invoke(const boost::json::value_to_tag<CapabilityLimits>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderLanguagePair& pair);
ProviderLanguagePair tag_invoke(const boost::json::value_to_tag<ProviderLanguagePair>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, CapabilityProbeKind kind);
CapabilityProbeKind tag_invoke(const boost::json::value_to_tag<CapabilityProbeKind>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderCapabilityStatus status);
ProviderCapabilityStatus tag_invoke(const boost::json::value_to_tag<ProviderCapabilityStatus>&,
                                    const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ProviderStageCapabilityRecord& record);
ProviderStageCapabilityRecord tag_invoke(const boost::json::value_to_tag<ProviderStageCapabilityRecord>&,
                                         const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::CapabilityProbeKind> {
    using E = velmora::providers::CapabilityProbeKind;
    static constexpr std::array values{
        std::pair{E::officialRealtimeTranscription, std::string_view{"officialRealtimeTranscription"}},
        std::pair{E::finalizedTextTranslation, std::string_view{"finalizedTextTranslation"}},
        std::pair{E::openAICompatibleChatCompletions, std::string_view{"openAICompatibleChatCompletions"}},
        std::pair{E::openAICompatibleRealtime, std::string_view{"openAICompatibleRealtime"}},
        std::pair{E::ollamaNativeChat, std::string_view{"ollamaNativeChat"}},
        std::pair{E::externalCompatibleCapabilities, std::string_view{"externalCompatibleCapabilities"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderCapabilityStatus> {
    using E = velmora::providers::ProviderCapabilityStatus;
    static constexpr std::array values{
        std::pair{E::unvalidated, std::string_view{"unvalidated"}},
        std::pair{E::validating, std::string_view{"validating"}},
        std::pair{E::available, std::string_view{"available"}},
        std::pair{E::unavailable, std::string_view{"unavailable"}},
        std::pair{E::stale, std::string_view{"stale"}},
    };
};

template <>
struct std::hash<velmora::providers::CapabilityLimits> {
    size_t operator()(const velmora::providers::CapabilityLimits& limits) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderLanguagePair> {
    size_t operator()(const velmora::providers::ProviderLanguagePair& pair) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderStageCapabilityRecord> {
    size_t operator()(const velmora::providers::ProviderStageCapabilityRecord& record) const noexcept;
};
