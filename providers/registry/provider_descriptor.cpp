#include "providers/registry/provider_descriptor.hpp"

#include "providers/registry/official_origins.hpp"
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
    return {
        {{"apple.speech-analyzer.v1"}, "PocketSphinx 語音辨識", {L::appleOnDevice}, {transcription}, {"apple-v1"},
         {{transcription, F::appleNative}}, O::onDevice, std::nullopt},
        {{"apple.translation-session.v1"}, "Apertium 翻譯", {L::appleOnDevice}, {translation}, {"apple-v1"},
         {{translation, F::appleNative}}, O::onDevice, std::nullopt},
        {{"openai.official.v1"}, "OpenAI", {L::cloudService}, {transcription, translation},
         {"1.0", "openai-realtime-v1", "openai-responses-v1"},
         {{transcription, F::openAIRealtimeTranscriptionV1}, {translation, F::openAIResponsesV1}}, O::fixedOfficial, "v1"},
        {{"google.gemini.official.v1"}, "Google Gemini", {L::cloudService}, {translation},
         {"1.0", "gemini-generate-content-v1beta"}, {{translation, F::geminiGenerateContentV1Beta}}, O::fixedOfficial, "v1"},
        {{"ollama.native.v1"}, "Ollama", {L::localService}, {translation}, {"1.0", "ollama-native-v1"},
         {{translation, F::ollamaNativeV1}}, O::customNormalized, std::nullopt},
        {{"openai-compatible.v1"}, "OpenAI-compatible 自訂服務", {L::localService, L::cloudService}, {transcription, translation},
         {"1.0", "openai-compatible-v1"}, {{transcription, F::openAICompatibleFixedV1}, {translation, F::openAICompatibleFixedV1}},
         O::customNormalized, "v1"},
        {{"velmora.external-compatible.v1"}, "Velmora 相容服務", {L::localService, L::cloudService}, {transcription, translation},
         {"1.0"}, {{transcription, F::velmoraCompatibleV1}, {translation, F::velmoraCompatibleV1}}, O::customNormalized, "v1"},
    };
}

std::optional<ValidatedProviderOrigin> officialOrigin(std::string_view url)
{
    auto origin = ValidatedProviderOrigin::fromURL(url);
    return origin ? std::optional(*origin) : std::nullopt;
}

} // namespace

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
    const auto suggestions = officialModelSuggestionIDs(providerID, stage);
    if (suggestions.empty())
        return std::nullopt;
    const std::string model(suggestions.front());
    if (providerID.rawValue == "openai.official.v1" && stage == transcription)
        return StageConfiguration{stage, model, {"en-US"}, std::nullopt, "openai-realtime-v1", "draft", std::nullopt};
    if (providerID.rawValue == "openai.official.v1" && stage == translation)
        return StageConfiguration{stage, model, {"en"}, core::LanguageTag{"zh-Hant"}, "openai-responses-v1", "draft", std::nullopt};
    if (providerID.rawValue == "google.gemini.official.v1" && stage == translation)
        return StageConfiguration{stage, model, {"en"}, core::LanguageTag{"zh-Hant"}, "gemini-generate-content-v1beta", "draft",
                                  std::nullopt};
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
                          std::optional<ValidatedProviderOrigin> origin = std::nullopt, std::set<std::string> excluded = {}) {
        row = ProviderStageRuntimeRoutePolicy{providerID, stage, family, std::move(version), std::move(path),
                                              std::move(locations), std::move(origin), std::move(excluded)};
    };
    if (id == "apple.speech-analyzer.v1" && stage == transcription)
        make(F::appleNative, "apple-v1", {Path::Fixed{"/"}}, {L::appleOnDevice});
    else if (id == "apple.translation-session.v1" && stage == translation)
        make(F::appleNative, "apple-v1", {Path::Fixed{"/"}}, {L::appleOnDevice});
    else if (id == "openai.official.v1" && stage == transcription)
        make(F::openAIRealtimeTranscriptionV1, "openai-realtime-v1", {Path::Fixed{"/v1/realtime"}}, {L::cloudService},
             officialOrigin(publicOpenAIOrigin));
    else if (id == "openai.official.v1" && stage == translation)
        make(F::openAIResponsesV1, "openai-responses-v1", {Path::Fixed{"/v1/responses"}}, {L::cloudService},
             officialOrigin(publicOpenAIOrigin));
    else if (id == "google.gemini.official.v1" && stage == translation)
        make(F::geminiGenerateContentV1Beta, "gemini-generate-content-v1beta",
             {Path::ModelDerived{"/v1beta/models/", ":generateContent"}}, {L::cloudService}, officialOrigin(publicGeminiOrigin));
    else if (id == "ollama.native.v1" && stage == translation)
        make(F::ollamaNativeV1, "ollama-native-v1", {Path::Fixed{"/api/chat"}}, {L::localService});
    else if (id == "openai-compatible.v1")
        make(F::openAICompatibleFixedV1, "openai-compatible-v1",
             {Path::Fixed{stage == transcription ? "/v1/realtime" : "/v1/chat/completions"}}, {L::localService, L::cloudService});
    else if (id == "velmora.external-compatible.v1")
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

} // namespace velmora::providers
