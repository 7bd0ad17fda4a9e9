#include "providers/suggestions/known_model_capability_catalog.hpp"

#include "platform/text/unicode_text.hpp"

namespace velmora::providers {

using models::ModelLanguageCapability;
using models::ModelStage;

namespace {

KnownModelCapabilityCatalog makeBuiltIn()
{
    // The source languages of OpenAI's realtime transcription.
    static constexpr const char* openAITranscriptionSources[] = {
        "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca",  "cs",      "cy",     "da", "de",
        "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he",      "hi",     "hr", "ht",
        "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "la",  "lb",      "ln",     "lo", "lt",
        "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn",  "no",      "oc",     "pa", "pl",
        "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr",  "su",      "sv",     "sw", "ta",
        "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo",  "zh-Hant", "zh-Hans"};
    std::vector<core::LanguageTag> sources;
    for (const char* tag : openAITranscriptionSources)
        sources.push_back({tag});

    KnownModelCapabilityCatalog catalog;
    catalog.providerDefaults.emplace(
        KnownModelCapabilityCatalog::DefaultKey{{"openai.official.v1"}, ModelStage::transcription},
        ModelLanguageCapability::enumeratedSources(std::move(sources)));
    catalog.providerDefaults.emplace(
        KnownModelCapabilityCatalog::DefaultKey{{"openai.official.v1"}, ModelStage::translation},
        ModelLanguageCapability::universal());
    catalog.providerDefaults.emplace(
        KnownModelCapabilityCatalog::DefaultKey{{"google.gemini.official.v1"}, ModelStage::translation},
        ModelLanguageCapability::universal());
    return catalog;
}

}  // namespace

const KnownModelCapabilityCatalog& KnownModelCapabilityCatalog::builtIn()
{
    static const KnownModelCapabilityCatalog catalog = makeBuiltIn();
    return catalog;
}

std::string KnownModelCapabilityCatalog::normalizedModelID(std::string_view modelID)
{
    return platform::text::lowercased(platform::text::trimmedWhitespace(modelID));
}

const ModelLanguageCapability* KnownModelCapabilityCatalog::knownCapability(const ProviderID& providerID,
                                                                            std::string_view modelID,
                                                                            ModelStage stage) const
{
    if (!modelOverrides.empty()) {
        const auto found = modelOverrides.find(OverrideKey{providerID, normalizedModelID(modelID), stage});
        if (found != modelOverrides.end())
            return &found->second;
    }
    const auto found = providerDefaults.find(DefaultKey{providerID, stage});
    return found == providerDefaults.end() ? nullptr : &found->second;
}

}  // namespace velmora::providers
