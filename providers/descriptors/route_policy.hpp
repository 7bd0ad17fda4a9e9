// What a provider's protocol allows for one stage's route: protocol family and version, how the
// request path is formed, where it may run, and the fixed origin where the provider has one.
#pragma once

#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "providers/descriptors/provider_vocabulary.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/identity/provider_id.hpp"

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

namespace velmora::providers {

// How the request path of a stage is formed.
struct ProviderRuntimePathPolicy {
    // Always this path.
    struct Fixed {
        std::string path;
        auto tie() const { return std::tie(path); }
        friend bool operator==(const Fixed& a, const Fixed& b) { return a.tie() == b.tie(); }
    };
    // prefix + model identifier + suffix.
    struct ModelDerived {
        std::string prefix;
        std::string suffix;
        auto tie() const { return std::tie(prefix, suffix); }
        friend bool operator==(const ModelDerived& a, const ModelDerived& b) { return a.tie() == b.tie(); }
    };
    // The path the service announced during capability negotiation.
    struct Negotiated {
        auto tie() const { return std::tie(); }
        friend bool operator==(const Negotiated&, const Negotiated&) = default;
    };
    std::variant<Fixed, ModelDerived, Negotiated> value;
    auto tie() const { return std::tie(value); }
    friend bool operator==(const ProviderRuntimePathPolicy& a, const ProviderRuntimePathPolicy& b)
    {
        return a.tie() == b.tie();
    }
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
    // capability fingerprint and origin. String comparisons are exact. A path derived from the
    // model also needs a model identifier that cannot change the path (isPathSafeModelID).
    bool admits(const ValidatedProviderRoute& route, models::ExecutionLocation executionLocation,
                std::string_view modelID, std::string_view capabilityFingerprint,
                const ValidatedProviderOrigin& origin) const;

    auto tie() const
    {
        return std::tie(providerID, stage, protocolFamily, protocolVersion, pathPolicy, allowedLocations, fixedOrigin,
                        excludedNegotiatedPaths);
    }
    friend bool operator==(const ProviderStageRuntimeRoutePolicy& a, const ProviderStageRuntimeRoutePolicy& b)
    {
        return a.tie() == b.tie();
    }
};

// Whether a model identifier may stand inside a request path as it is: non-empty, of ASCII letters,
// digits, ".", "-" and "_" only, so that it can add no path segment, query, fragment, escape or
// method of its own to the path around it.
bool isPathSafeModelID(std::string_view modelID);

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderRuntimePathPolicy> {
    size_t operator()(const velmora::providers::ProviderRuntimePathPolicy& policy) const noexcept;
};

template <>
struct std::hash<velmora::providers::ProviderStageRuntimeRoutePolicy> {
    size_t operator()(const velmora::providers::ProviderStageRuntimeRoutePolicy& policy) const noexcept;
};
