#include "providers/descriptors/provider_descriptor.hpp"

#include "platform/hash/member_hash.hpp"
#include "providers/descriptors/official_origins.hpp"
#include "providers/suggestions/official_model_suggestions.hpp"

namespace velmora::providers {

using models::ExecutionLocation;
using models::ModelStage;
using models::StageConfiguration;

namespace {

constexpr auto transcription = ModelStage::transcription;
constexpr auto translation = ModelStage::translation;

std::vector<ModelProviderDescriptor> makeBuiltIn()
{
    using F = ProviderProtocolFamily;
    using L = ExecutionLocation;
    using O = ProviderOriginPolicy;
    using C = ProviderCatalogPolicy;
    using B = ProviderBoundaryPolicy;
    using A = ProviderAuthenticationMode;
    using K = models::CredentialKind;
    using namespace providerIDs;
    const auto id = [](std::string_view raw) { return ProviderID{std::string(raw)}; };
    return {
        {.providerID = id(appleSpeechAnalyzer),
         .displayName = "PocketSphinx 語音辨識",
         .supportedLocations = {L::appleOnDevice},
         .supportedStages = {transcription},
         .protocolVersions = {"apple-v1"},
         .protocolFamilies = {{transcription, F::appleNative}},
         .credentialKind = K::none,
         .authenticationModes = {A::none},
         .originPolicy = O::onDevice,
         .catalogPolicy = C::builtIn,
         .boundaryPolicy = B::onDevice,
         .pricingNamespace = std::nullopt,
         .retryPolicyVersion = "none-v1",
         .privacyDisclosureVersion = std::nullopt,
         .factoryKey = {"apple-speech-analyzer"}},
        {.providerID = id(appleTranslationSession),
         .displayName = "Apertium 翻譯",
         .supportedLocations = {L::appleOnDevice},
         .supportedStages = {translation},
         .protocolVersions = {"apple-v1"},
         .protocolFamilies = {{translation, F::appleNative}},
         .credentialKind = K::none,
         .authenticationModes = {A::none},
         .originPolicy = O::onDevice,
         .catalogPolicy = C::builtIn,
         .boundaryPolicy = B::onDevice,
         .pricingNamespace = std::nullopt,
         .retryPolicyVersion = "none-v1",
         .privacyDisclosureVersion = std::nullopt,
         .factoryKey = {"apple-translation-session"}},
        {.providerID = id(openAIOfficial),
         .displayName = "OpenAI",
         .supportedLocations = {L::cloudService},
         .supportedStages = {transcription, translation},
         .protocolVersions = {"1.0", "openai-realtime-v1", "openai-responses-v1"},
         .protocolFamilies = {{transcription, F::openAIRealtimeTranscriptionV1}, {translation, F::openAIResponsesV1}},
         .credentialKind = K::bearerToken,
         .authenticationModes = {A::bearer},
         .originPolicy = O::fixedOfficial,
         .catalogPolicy = C::officialDiscovery,
         .boundaryPolicy = B::fixedCloud,
         .pricingNamespace = "openai",
         .retryPolicyVersion = "openai-v1",
         .privacyDisclosureVersion = "v1",
         .factoryKey = {"openai-official-v1"}},
        {.providerID = id(geminiOfficial),
         .displayName = "Google Gemini",
         .supportedLocations = {L::cloudService},
         .supportedStages = {translation},
         .protocolVersions = {"1.0", "gemini-generate-content-v1beta"},
         .protocolFamilies = {{translation, F::geminiGenerateContentV1Beta}},
         .credentialKind = K::providerOwnedHeader,
         .authenticationModes = {A::providerOwnedHeader},
         .originPolicy = O::fixedOfficial,
         .catalogPolicy = C::officialDiscovery,
         .boundaryPolicy = B::fixedCloud,
         .pricingNamespace = "gemini",
         .retryPolicyVersion = "gemini-v1",
         .privacyDisclosureVersion = "v1",
         .factoryKey = {"google-gemini-official-v1"}},
        {.providerID = id(ollamaNative),
         .displayName = "Ollama",
         .supportedLocations = {L::localService},
         .supportedStages = {translation},
         .protocolVersions = {"1.0", "ollama-native-v1"},
         .protocolFamilies = {{translation, F::ollamaNativeV1}},
         .credentialKind = K::none,
         .authenticationModes = {A::none},
         .originPolicy = O::customNormalized,
         .catalogPolicy = C::ollamaNative,
         .boundaryPolicy = B::derivedFromEndpoint,
         .pricingNamespace = std::nullopt,
         .retryPolicyVersion = "none-v1",
         .privacyDisclosureVersion = std::nullopt,
         .factoryKey = {"ollama-native-v1"}},
        {.providerID = id(openAICompatible),
         .displayName = "OpenAI-compatible 自訂服務",
         .supportedLocations = {L::localService, L::cloudService},
         .supportedStages = {transcription, translation},
         .protocolVersions = {"1.0", "openai-compatible-v1"},
         .protocolFamilies = {{transcription, F::openAICompatibleFixedV1}, {translation, F::openAICompatibleFixedV1}},
         .credentialKind = K::bearerToken,
         .authenticationModes = {A::bearer},
         .originPolicy = O::customNormalized,
         .catalogPolicy = C::openAICompatibleModelsHint,
         .boundaryPolicy = B::derivedFromEndpoint,
         .pricingNamespace = std::nullopt,
         .retryPolicyVersion = "openai-compatible-v1",
         .privacyDisclosureVersion = "v1",
         .factoryKey = {"openai-compatible-v1"}},
        {.providerID = id(externalCompatible),
         .displayName = "Velmora 相容服務",
         .supportedLocations = {L::localService, L::cloudService},
         .supportedStages = {transcription, translation},
         .protocolVersions = {"1.0"},
         .protocolFamilies = {{transcription, F::velmoraCompatibleV1}, {translation, F::velmoraCompatibleV1}},
         .credentialKind = K::bearerToken,
         .authenticationModes = {A::bearer},
         .originPolicy = O::customNormalized,
         .catalogPolicy = C::none,
         .boundaryPolicy = B::derivedFromEndpoint,
         .pricingNamespace = std::nullopt,
         .retryPolicyVersion = "external-compatible-v1",
         .privacyDisclosureVersion = "v1",
         .factoryKey = {"external-compatible-v1"}},
    };
}

std::optional<ValidatedProviderOrigin> officialOrigin(std::string_view url)
{
    auto origin = ValidatedProviderOrigin::fromURL(url);
    return origin ? std::optional(*origin) : std::nullopt;
}

}  // namespace

const std::vector<ModelProviderDescriptor>& ModelProviderDescriptor::builtIn()
{
    static const std::vector<ModelProviderDescriptor> descriptors = makeBuiltIn();
    return descriptors;
}

std::optional<ProviderProtocolFamily> ModelProviderDescriptor::protocolFamily(ModelStage stage) const
{
    const auto found = protocolFamilies.find(stage);
    return found == protocolFamilies.end() ? std::nullopt : std::optional(found->second);
}

bool ModelProviderDescriptor::supportsStage(ModelStage stage) const
{
    return supportedStages.contains(stage) && protocolFamily(stage).has_value();
}

std::optional<StageConfiguration> ModelProviderDescriptor::defaultStageConfiguration(ModelStage stage) const
{
    if (!supportsStage(stage))
        return std::nullopt;
    const auto suggestions = officialModelSuggestions(providerID, stage);
    if (suggestions.empty())
        return std::nullopt;
    const std::string model(suggestions.front().modelID);
    const auto configuration = [&](core::LanguageTag source, std::optional<core::LanguageTag> target,
                                   std::string version) {
        return StageConfiguration{stage,
                                  model,
                                  std::move(source),
                                  std::move(target),
                                  std::move(version),
                                  std::string(models::draftCapabilityFingerprint),
                                  models::ModelLanguageCapability::universal()};
    };
    if (providerID.rawValue == providerIDs::openAIOfficial && stage == transcription)
        return configuration({"en-US"}, std::nullopt, "openai-realtime-v1");
    if (providerID.rawValue == providerIDs::openAIOfficial && stage == translation)
        return configuration({"en"}, core::LanguageTag{"zh-Hant"}, "openai-responses-v1");
    if (providerID.rawValue == providerIDs::geminiOfficial && stage == translation)
        return configuration({"en"}, core::LanguageTag{"zh-Hant"}, "gemini-generate-content-v1beta");
    return std::nullopt;
}

std::optional<ProviderStageRuntimeRoutePolicy> ModelProviderDescriptor::stageRuntimeRoutePolicy(ModelStage stage) const
{
    using F = ProviderProtocolFamily;
    using L = ExecutionLocation;
    using Path = ProviderRuntimePathPolicy;
    std::optional<ProviderStageRuntimeRoutePolicy> row;
    const std::string& id = providerID.rawValue;
    const auto make = [&](F family, std::string version, Path path, std::set<L> locations,
                          std::optional<ValidatedProviderOrigin> origin = std::nullopt,
                          std::set<std::string> excluded = {}) {
        row = ProviderStageRuntimeRoutePolicy{providerID,
                                              stage,
                                              family,
                                              std::move(version),
                                              std::move(path),
                                              std::move(locations),
                                              std::move(origin),
                                              std::move(excluded)};
    };
    using namespace providerIDs;
    if (id == appleSpeechAnalyzer && stage == transcription)
        make(F::appleNative, "apple-v1", {Path::Fixed{"/"}}, {L::appleOnDevice});
    else if (id == appleTranslationSession && stage == translation)
        make(F::appleNative, "apple-v1", {Path::Fixed{"/"}}, {L::appleOnDevice});
    else if (id == openAIOfficial && stage == transcription)
        make(F::openAIRealtimeTranscriptionV1, "openai-realtime-v1", {Path::Fixed{"/v1/realtime"}}, {L::cloudService},
             officialOrigin(publicOpenAIOrigin));
    else if (id == openAIOfficial && stage == translation)
        make(F::openAIResponsesV1, "openai-responses-v1", {Path::Fixed{"/v1/responses"}}, {L::cloudService},
             officialOrigin(publicOpenAIOrigin));
    else if (id == geminiOfficial && stage == translation)
        make(F::geminiGenerateContentV1Beta, "gemini-generate-content-v1beta",
             {Path::ModelDerived{"/v1beta/models/", ":generateContent"}}, {L::cloudService},
             officialOrigin(publicGeminiOrigin));
    else if (id == ollamaNative && stage == translation)
        make(F::ollamaNativeV1, "ollama-native-v1", {Path::Fixed{"/api/chat"}}, {L::localService});
    else if (id == openAICompatible)
        make(F::openAICompatibleFixedV1, "openai-compatible-v1",
             {Path::Fixed{stage == transcription ? "/v1/realtime" : "/v1/chat/completions"}},
             {L::localService, L::cloudService});
    else if (id == externalCompatible)
        make(F::velmoraCompatibleV1, "1.0", {Path::Negotiated{}}, {L::localService, L::cloudService}, std::nullopt,
             {"/v1/capabilities"});
    if (!row)
        return std::nullopt;
    if (protocolFamily(stage) != row->protocolFamily)
        return std::nullopt;
    if (originPolicy == ProviderOriginPolicy::fixedOfficial && !row->fixedOrigin)
        return std::nullopt;
    return row;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ModelProviderDescriptor>::operator()(
    const velmora::providers::ModelProviderDescriptor& descriptor) const noexcept
{
    return velmora::platform::hashMembers(descriptor.tie());
}
