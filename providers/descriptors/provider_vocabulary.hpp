// The words a provider descriptor is written in: the wire protocol of a stage, how requests
// authenticate, where the origin, the model list and the processing boundary come from, and the
// key of the provider's engine factory. Each enumeration's raw string is its case name.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::providers {

enum class ProviderProtocolFamily {
    appleNative,  // the on-device engines; no network
    openAIRealtimeTranscriptionV1,  // OpenAI realtime transcription over WebSocket
    openAIResponsesV1,  // OpenAI Responses interface
    geminiGenerateContentV1Beta,  // Gemini generateContent of the v1beta interface
    ollamaNativeV1,  // Ollama's native chat interface
    openAICompatibleFixedV1,  // OpenAI-compatible realtime and chat completions at fixed paths
    velmoraCompatibleV1,  // this application's own external-compatible protocol
};

enum class ProviderAuthenticationMode { none, bearer, providerOwnedHeader };

// Where the endpoint origin comes from: none on the device, the provider's fixed official one, or
// one the profile supplies (normalised by the origin parser).
enum class ProviderOriginPolicy { onDevice, fixedOfficial, customNormalized };

// How the provider's model list is obtained.
enum class ProviderCatalogPolicy { builtIn, officialDiscovery, ollamaNative, openAICompatibleModelsHint, none };

// How the processing boundary is decided: always on this computer, always the public cloud, or
// classified from the profile's endpoint.
enum class ProviderBoundaryPolicy { onDevice, fixedCloud, derivedFromEndpoint };

// Names a provider's engine factory; the registry keys its factories by provider instead.
struct ProviderFactoryKey {
    std::string rawValue;
    friend bool operator==(const ProviderFactoryKey&, const ProviderFactoryKey&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderProtocolFamily value);
ProviderProtocolFamily tag_invoke(const boost::json::value_to_tag<ProviderProtocolFamily>&,
                                  const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderAuthenticationMode value);
ProviderAuthenticationMode tag_invoke(const boost::json::value_to_tag<ProviderAuthenticationMode>&,
                                      const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOriginPolicy value);
ProviderOriginPolicy tag_invoke(const boost::json::value_to_tag<ProviderOriginPolicy>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderCatalogPolicy value);
ProviderCatalogPolicy tag_invoke(const boost::json::value_to_tag<ProviderCatalogPolicy>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderBoundaryPolicy value);
ProviderBoundaryPolicy tag_invoke(const boost::json::value_to_tag<ProviderBoundaryPolicy>&,
                                  const boost::json::value& jv);
// JSON: the bare key text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderFactoryKey& key);
ProviderFactoryKey tag_invoke(const boost::json::value_to_tag<ProviderFactoryKey>&, const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderProtocolFamily> {
    using E = velmora::providers::ProviderProtocolFamily;
    static constexpr std::array values{
        std::pair{E::appleNative, std::string_view{"appleNative"}},
        std::pair{E::openAIRealtimeTranscriptionV1, std::string_view{"openAIRealtimeTranscriptionV1"}},
        std::pair{E::openAIResponsesV1, std::string_view{"openAIResponsesV1"}},
        std::pair{E::geminiGenerateContentV1Beta, std::string_view{"geminiGenerateContentV1Beta"}},
        std::pair{E::ollamaNativeV1, std::string_view{"ollamaNativeV1"}},
        std::pair{E::openAICompatibleFixedV1, std::string_view{"openAICompatibleFixedV1"}},
        std::pair{E::velmoraCompatibleV1, std::string_view{"velmoraCompatibleV1"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderAuthenticationMode> {
    using E = velmora::providers::ProviderAuthenticationMode;
    static constexpr std::array values{
        std::pair{E::none, std::string_view{"none"}},
        std::pair{E::bearer, std::string_view{"bearer"}},
        std::pair{E::providerOwnedHeader, std::string_view{"providerOwnedHeader"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderOriginPolicy> {
    using E = velmora::providers::ProviderOriginPolicy;
    static constexpr std::array values{
        std::pair{E::onDevice, std::string_view{"onDevice"}},
        std::pair{E::fixedOfficial, std::string_view{"fixedOfficial"}},
        std::pair{E::customNormalized, std::string_view{"customNormalized"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderCatalogPolicy> {
    using E = velmora::providers::ProviderCatalogPolicy;
    static constexpr std::array values{
        std::pair{E::builtIn, std::string_view{"builtIn"}},
        std::pair{E::officialDiscovery, std::string_view{"officialDiscovery"}},
        std::pair{E::ollamaNative, std::string_view{"ollamaNative"}},
        std::pair{E::openAICompatibleModelsHint, std::string_view{"openAICompatibleModelsHint"}},
        std::pair{E::none, std::string_view{"none"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderBoundaryPolicy> {
    using E = velmora::providers::ProviderBoundaryPolicy;
    static constexpr std::array values{
        std::pair{E::onDevice, std::string_view{"onDevice"}},
        std::pair{E::fixedCloud, std::string_view{"fixedCloud"}},
        std::pair{E::derivedFromEndpoint, std::string_view{"derivedFromEndpoint"}},
    };
};

namespace velmora::providers {

// The case name of any of the enumerations above (their raw value).
template <class E>
requires requires { json::EnumStrings<E>::values; }
std::string_view toString(E value) { return json::enumToString(value); }

// Every case of one of the enumerations above, in declaration order.
template <class E>
constexpr auto allCases()
{
    constexpr auto& values = json::EnumStrings<E>::values;
    std::array<E, values.size()> cases{};
    for (std::size_t i = 0; i < values.size(); ++i)
        cases[i] = values[i].first;
    return cases;
}

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderFactoryKey> {
    size_t operator()(const velmora::providers::ProviderFactoryKey& key) const noexcept
    {
        return std::hash<std::string>{}(key.rawValue);
    }
};
