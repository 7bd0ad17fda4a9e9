#include "models/profiles/stage_configuration.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

#include <algorithm>

namespace velmora::models {

using core::LanguageTag;

bool StageConfiguration::hasUsableLanguageDeclaration(const providers::ProviderID& providerID) const
{
    if (providers::KnownModelCapabilityCatalog::builtIn().knownCapability(providerID, modelID, stage) != nullptr)
        return true;
    if (!languageCapability) {
        if (platform::text::isBlank(sourceLanguage.rawValue))
            return false;
        if (stage == ModelStage::transcription)
            return true;
        return targetLanguage && !platform::text::isBlank(targetLanguage->rawValue);
    }
    const auto& value = languageCapability->value;
    if (std::holds_alternative<ModelLanguageCapability::Universal>(value))
        return true;
    if (const auto* sources = std::get_if<ModelLanguageCapability::EnumeratedSources>(&value)) {
        if (stage == ModelStage::translation || sources->tags.empty())
            return false;
        return std::all_of(sources->tags.begin(), sources->tags.end(),
                           [](const LanguageTag& tag) { return LanguageTag::isWellFormed(tag.rawValue); });
    }
    const auto& pairs = std::get<ModelLanguageCapability::EnumeratedPairs>(value).pairs;
    if (stage == ModelStage::transcription || pairs.empty())
        return false;
    return std::all_of(pairs.begin(), pairs.end(), [](const LanguagePair& pair) {
        return LanguageTag::isWellFormed(pair.source.rawValue) && LanguageTag::isWellFormed(pair.target.rawValue) &&
            core::languageIdentityKey(pair.source.rawValue) != core::languageIdentityKey(pair.target.rawValue);
    });
}

ModelLanguageCapability derivedLanguageCapability(const StageConfiguration& configuration)
{
    if (configuration.stage != ModelStage::translation)
        return ModelLanguageCapability::enumeratedSources({configuration.sourceLanguage});
    if (configuration.targetLanguage)
        return ModelLanguageCapability::enumeratedPairs(
            {{configuration.sourceLanguage, *configuration.targetLanguage}});
    return ModelLanguageCapability::enumeratedPairs({});
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StageConfiguration& configuration)
{
    boost::json::object object{
        {"stage", boost::json::value_from(configuration.stage)},
        {"modelID", configuration.modelID},
        {"sourceLanguage", boost::json::value_from(configuration.sourceLanguage)},
        {"protocolVersion", configuration.protocolVersion},
        {"capabilityFingerprint", configuration.capabilityFingerprint},
    };
    json::putOptional(object, "targetLanguage", configuration.targetLanguage);
    json::putOptional(object, "languageCapability", configuration.languageCapability);
    jv = std::move(object);
}

StageConfiguration tag_invoke(const boost::json::value_to_tag<StageConfiguration>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    StageConfiguration configuration;
    configuration.stage = json::required<ModelStage>(object, "stage");
    configuration.modelID = json::required<std::string>(object, "modelID");
    configuration.sourceLanguage = json::required<LanguageTag>(object, "sourceLanguage");
    configuration.targetLanguage = json::optional<LanguageTag>(object, "targetLanguage");
    configuration.protocolVersion = json::required<std::string>(object, "protocolVersion");
    configuration.capabilityFingerprint = json::required<std::string>(object, "capabilityFingerprint");
    configuration.languageCapability = json::optional<ModelLanguageCapability>(object, "languageCapability");
    return configuration;
}

}  // namespace velmora::models
