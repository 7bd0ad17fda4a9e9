// The capabilities document of one profile stage, per provider protocol: an external-compatible
// service's own document, or for the model-list protocols (OpenAI, Gemini, OpenAI-compatible,
// Ollama) a one-model document made once the list shows the configured model. Every transport a
// model-list fetch needs is made for that fetch, over the provider environment and the official
// origins of the host seam, and dropped when it ends.
#pragma once

#include "providers/availability/availability_values.hpp"
#include "providers/environment/provider_environment.hpp"
#include "providers/external/transport/transport_client.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

inline constexpr std::string_view ollamaProtocolVersion = "ollama-native-v1";
inline constexpr std::string_view metadataPendingFingerprint = "metadata-pending";

// Whether the checker asks this provider's service at all.
bool supportsCapabilityFetch(const ProviderID& providerID);
// The path the metadata-availability envelope names.
std::string_view metadataProbePath(const ProviderID& providerID);
// The protocol label a document of this provider must carry, or nothing for a provider that is
// never fetched.
std::vector<std::string_view> acceptedProtocolVersions(const ProviderID& providerID);

// One stage, one model: the request's model with the configuration's languages, the audio format
// and flags the checker requires for the stage.
external::ProviderCapabilitiesResponse makeSyntheticCapabilities(const ProviderCapabilityRequest& request,
                                                                 std::string_view protocolVersion,
                                                                 std::string_view serviceID, std::string_view path);

// Whether the model entry serves the direction at the stage for this profile.
bool languageFit(const external::ExternalProviderCapabilityModel& model, const models::ModelProfile& profile,
                 const core::LanguageTag& source, const core::LanguageTag& target, models::ModelStage stage);

// What the model entry serves at the stage, as the rule that decides its language fit reads it (a
// built-in capability, a local service's declared one, or the entry's own announcement): for
// translation its source-target pairs, for transcription its sources, each with `target`, which a
// transcription stage never reads. Nothing for a model of any language. Well-formed tags only, each
// direction once by identity keys, in the order announced.
std::vector<core::LanguageDirection> offeredDirections(const external::ExternalProviderCapabilityModel& model,
                                                       const models::ModelProfile& profile,
                                                       const core::LanguageTag& target, models::ModelStage stage);

// The boundary is not nearer than the security class allows.
bool isConsistentClassification(const EndpointBoundaryClassification& classification);

// An Ollama "/api/tags" answer: each entry's "name" and optional "model". Throws
// ProviderWireContractError for a malformed list, more than 1000 entries, an invalid or repeated
// name.
struct OllamaModelEntry {
    std::string name;
    std::optional<std::string> model;
};
std::vector<OllamaModelEntry> decodeOllamaModelList(std::string_view body);
// The configured identifier as written, or with ":latest" when it names no tag.
bool ollamaEntryMatches(const OllamaModelEntry& entry, std::string_view modelID);

// Where the official services are, and what every per-fetch transport is made over.
struct CapabilityFetchEnvironment {
    ProviderEnvironment environment;
    // The public origins in the application; a fake's through the host seam in tests.
    ValidatedProviderOrigin openAIOrigin;
    ValidatedProviderOrigin geminiOrigin;

    static CapabilityFetchEnvironment live(ProviderEnvironment environment);
};

class ExternalTransportCapabilityFetcher final : public ProviderCapabilityFetching {
public:
    ExternalTransportCapabilityFetcher(std::shared_ptr<external::ExternalProviderTransport> transport,
                                       CapabilityFetchEnvironment environment);

    runtime::Awaitable<external::ProviderCapabilitiesResponse>
    fetchCapabilities(ProviderCapabilityRequest request) override;

    const std::shared_ptr<external::ExternalProviderTransport>& transport() const { return transport_; }

private:
    runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchOpenAI(ProviderCapabilityRequest request) const;
    runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchGemini(ProviderCapabilityRequest request) const;
    runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchCompatible(ProviderCapabilityRequest request) const;
    runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchOllama(ProviderCapabilityRequest request) const;
    runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchExternal(ProviderCapabilityRequest request) const;

    std::shared_ptr<external::ExternalProviderTransport> transport_;
    CapabilityFetchEnvironment environment_;
};

}  // namespace velmora::providers
