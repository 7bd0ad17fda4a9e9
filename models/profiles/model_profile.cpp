#include "models/profiles/model_profile.hpp"

#include "platform/text/collation.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

namespace velmora::models {

namespace {

ModelProfile makeBuiltIn(std::string_view id, std::string displayName, std::string providerID,
                         StageConfiguration configuration)
{
    ModelProfile profile;
    profile.id = ModelProfileID{std::string(id)};
    profile.revision = 1;
    profile.displayName = std::move(displayName);
    profile.providerID = providers::ProviderID{std::move(providerID)};
    profile.executionLocation = ExecutionLocation::appleOnDevice;
    profile.stageConfigurations.emplace(configuration.stage, std::move(configuration));
    profile.isBuiltIn = true;
    profile.createdAt = distantPast;
    profile.updatedAt = distantPast;
    return profile;
}

}  // namespace

const StageConfiguration* ModelProfile::stageConfiguration(ModelStage stage) const
{
    const auto found = stageConfigurations.find(stage);
    return found == stageConfigurations.end() ? nullptr : &found->second;
}

const ModelProfile& ModelProfile::builtInSpeechAnalyzer()
{
    static const ModelProfile profile =
        makeBuiltIn(builtInSpeechAnalyzerID, "PocketSphinx 語音辨識", "apple.speech-analyzer.v1",
                    StageConfiguration{ModelStage::transcription,
                                       "apple.speech-analyzer.en-US",
                                       {"en-US"},
                                       std::nullopt,
                                       "apple-v1",
                                       "apple-speech-analyzer-en-US-v1",
                                       std::nullopt});
    return profile;
}

const ModelProfile& ModelProfile::builtInTranslationSession()
{
    static const ModelProfile profile =
        makeBuiltIn(builtInTranslationSessionID, "Apertium 翻譯", "apple.translation-session.v1",
                    StageConfiguration{ModelStage::translation,
                                       "apple.translation-session.en-zh-Hant",
                                       {"en"},
                                       core::LanguageTag{"zh-Hant"},
                                       "apple-v1",
                                       "apple-translation-session-en-zh-Hant-v1",
                                       std::nullopt});
    return profile;
}

bool ModelProfile::isBuiltInAppleProfileID(const ModelProfileID& id)
{
    return id.rawValue == builtInSpeechAnalyzerID || id.rawValue == builtInTranslationSessionID;
}

std::optional<ModelLanguageCapability>
effectiveLanguageCapability(const ModelProfile& profile, ModelStage stage,
                            const providers::KnownModelCapabilityCatalog& catalog)
{
    const StageConfiguration* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr)
        return std::nullopt;
    if (const auto* known = catalog.knownCapability(profile.providerID, configuration->modelID, stage))
        return *known;
    if (configuration->languageCapability)
        return configuration->languageCapability;
    return derivedLanguageCapability(*configuration);
}

std::strong_ordering operator<=>(const ModelProfileID& a, const ModelProfileID& b)
{
    return platform::text::canonicalTextOrder(a.rawValue, b.rawValue);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfile& profile)
{
    boost::json::object object{
        {"id", boost::json::value_from(profile.id)},
        {"revision", profile.revision},
        {"displayName", profile.displayName},
        {"providerID", boost::json::value_from(profile.providerID)},
        {"executionLocation", json::enumValue(profile.executionLocation)},
        {"stageConfigurations", stageMapValue(profile.stageConfigurations)},
        {"credentialReferences", stageMapValue(profile.credentialReferences)},
        {"isBuiltIn", profile.isBuiltIn},
        {"createdAt", json::dateValue(profile.createdAt)},
        {"updatedAt", json::dateValue(profile.updatedAt)},
    };
    json::putOptional(object, "endpointOrigin", profile.endpointOrigin);
    jv = std::move(object);
}

ModelProfile tag_invoke(const boost::json::value_to_tag<ModelProfile>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ModelProfile profile;
    profile.id = json::required<ModelProfileID>(object, "id");
    profile.revision = json::required<std::int64_t>(object, "revision");
    profile.displayName = json::required<std::string>(object, "displayName");
    profile.providerID = json::required<providers::ProviderID>(object, "providerID");
    profile.executionLocation = json::required<ExecutionLocation>(object, "executionLocation");
    profile.endpointOrigin = json::optional<providers::ValidatedProviderOrigin>(object, "endpointOrigin");
    profile.stageConfigurations = json::required<StageConfigurations>(object, "stageConfigurations");
    profile.credentialReferences = json::required<CredentialReferences>(object, "credentialReferences");
    profile.isBuiltIn = json::required<bool>(object, "isBuiltIn");
    profile.createdAt = json::required<Date>(object, "createdAt");
    profile.updatedAt = json::required<Date>(object, "updatedAt");
    return profile;
}

}  // namespace velmora::models
