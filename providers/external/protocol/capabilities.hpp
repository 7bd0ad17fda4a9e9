// The capabilities document of an external-compatible service: what it offers per stage and model,
// the fingerprint that pins a profile stage to exactly that offer, and the route derived from it.
#pragma once

#include "core/language/language_tag.hpp"
#include "models/language/model_stage.hpp"
#include "providers/asr_stream/asr_stream_configuration.hpp"
#include "models/location/execution_location.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/endpoint/validated_provider_route.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::external {

inline constexpr std::string_view externalProtocolVersion = "1.0";
inline constexpr std::string_view externalProviderID = "velmora.external-compatible.v1";

struct ExternalTranslationLanguagePair {
    core::LanguageTag source;
    core::LanguageTag target;

    friend bool operator==(const ExternalTranslationLanguagePair&, const ExternalTranslationLanguagePair&) = default;
};

struct ExternalProviderModelCapabilities {
    bool volatileResults = false;
    bool finalResults = false;
    bool sequenceAcknowledgement = false;
    bool snapshotFinalize = false;
    bool finalizeThroughSequence = false;
    bool batch = false;
    bool segmentIdentity = false;
    bool idempotency = false;
    bool cancellation = false;

    friend bool operator==(const ExternalProviderModelCapabilities&,
                           const ExternalProviderModelCapabilities&) = default;
};

struct ExternalProviderRequestLimits {
    std::int64_t maxSegmentsPerRequest = 0;
    std::int64_t maxUTF8BytesPerRequest = 0;

    friend bool operator==(const ExternalProviderRequestLimits&, const ExternalProviderRequestLimits&) = default;
};

struct ExternalProviderCapabilityModel {
    std::string modelID;
    std::vector<core::LanguageTag> languages;
    std::vector<ExternalTranslationLanguagePair> languagePairs;
    std::optional<ExternalASRAudioFormat> audio;
    ExternalProviderModelCapabilities capabilities;
    std::optional<ExternalProviderRequestLimits> limits;

    friend bool operator==(const ExternalProviderCapabilityModel&, const ExternalProviderCapabilityModel&) = default;
};

struct ExternalProviderCapabilityStage {
    models::ModelStage stage = models::ModelStage::transcription;
    std::string path;
    std::vector<ExternalProviderCapabilityModel> models;

    friend bool operator==(const ExternalProviderCapabilityStage&, const ExternalProviderCapabilityStage&) = default;
};

struct ProviderCapabilitiesResponse {
    std::string protocolVersion;
    std::optional<std::string> serviceID;
    std::vector<ExternalProviderCapabilityStage> stages;

    friend bool operator==(const ProviderCapabilitiesResponse&, const ProviderCapabilitiesResponse&) = default;

    // The first entry of the stage, in document order.
    const ExternalProviderCapabilityStage* stageEntry(models::ModelStage stage) const;

    // 64 lower-case hexadecimal digits of SHA-256 over everything the service announced for the
    // model except its limits; nothing unless the stage has exactly one entry holding the model.
    std::optional<std::string> capabilityFingerprint(models::ModelStage stage, std::string_view modelID) const;

    // Throws ExternalProviderProtocolViolation: malformedCapabilities for a version other than
    // "1.0" or a missing stage or model, stageRouteUnavailable when the route rules refuse it.
    // Absent expectations take what the origin classifies as.
    ValidatedProviderRoute validatedRoute(models::ModelStage stage, std::string_view modelID,
                                          const ValidatedProviderOrigin& origin, std::string_view capabilityFingerprint,
                                          std::optional<models::ExecutionLocation> executionLocation,
                                          std::optional<EndpointBoundaryClassification> classification) const;
};

// Reads the document; throws json::DecodeError for invalid JSON, a member named twice, a missing
// required member or one of the wrong type. Members the document types do not name are ignored.
ProviderCapabilitiesResponse decodeProviderCapabilities(std::string_view text);

// The JSON of the encodable parts, every member written (the audio format has its own).
boost::json::object encodeLanguagePair(const ExternalTranslationLanguagePair& pair);
boost::json::object encodeRequestLimits(const ExternalProviderRequestLimits& limits);

}  // namespace velmora::providers::external
