// What a provider's protocol allows for one stage's route: protocol family and version, how the
// request path is formed, where it may run, and the fixed origin where the provider has one.
#pragma once

#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/identity/provider_id.hpp"

#include <optional>
#include <set>
#include <string>
#include <variant>

namespace velmora::providers {

enum class ProviderProtocolFamily {
    appleNative,
    openAIRealtimeTranscriptionV1,
    openAIResponsesV1,
    geminiGenerateContentV1Beta,
    ollamaNativeV1,
    openAICompatibleFixedV1,
    velmoraCompatibleV1,
};

struct ProviderRuntimePathPolicy {
    struct Fixed {
        std::string path;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    struct ModelDerived {
        std::string prefix;
        std::string suffix;
        friend bool operator==(const ModelDerived&, const ModelDerived&) = default;
    };
    // The path the service announced during capability negotiation.
    struct Negotiated {
        friend bool operator==(const Negotiated&, const Negotiated&) = default;
    };
    std::variant<Fixed, ModelDerived, Negotiated> value;
    friend bool operator==(const ProviderRuntimePathPolicy&, const ProviderRuntimePathPolicy&) = default;
};

struct ProviderStageRuntimeRoutePolicy {
    ProviderID providerID;
    models::ModelStage stage = models::ModelStage::transcription;
    ProviderProtocolFamily protocolFamily = ProviderProtocolFamily::appleNative;
    std::string protocolVersion;
    ProviderRuntimePathPolicy pathPolicy;
    std::set<models::ExecutionLocation> allowedLocations;
    std::optional<ValidatedProviderOrigin> fixedOrigin;
    std::set<std::string> excludedNegotiatedPaths;

    // Whether the route fits this policy when used under the location for the expected model,
    // capability fingerprint and origin. String comparisons are exact.
    bool admits(const ValidatedProviderRoute& route, models::ExecutionLocation executionLocation, std::string_view modelID,
                std::string_view capabilityFingerprint, const ValidatedProviderOrigin& origin) const;

    friend bool operator==(const ProviderStageRuntimeRoutePolicy&, const ProviderStageRuntimeRoutePolicy&) = default;
};

} // namespace velmora::providers
