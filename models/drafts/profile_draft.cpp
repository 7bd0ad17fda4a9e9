#include "models/drafts/profile_draft.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/descriptors/official_origins.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>

namespace velmora::models {

using core::LanguageTag;
using providers::ModelProviderDescriptor;
using providers::ProviderDescriptorCatalog;
using Mode = ProfileDraft::LanguageCapabilityEditingMode;

namespace {

constexpr std::string_view arrow = "\u2192";

// The trimmed, non-empty entries of a comma-separated text.
std::vector<std::string> entries(std::string_view text)
{
    std::vector<std::string_view> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","));
    std::vector<std::string> result;
    for (const auto piece : pieces) {
        const auto trimmed = platform::text::trimmedWhitespace(piece);
        if (!trimmed.empty())
            result.emplace_back(trimmed);
    }
    return result;
}

StageConfiguration unregisteredProviderConfiguration(ModelStage stage)
{
    const bool translation = stage == ModelStage::translation;
    return StageConfiguration{stage,
                              "",
                              {translation ? "en" : "en-US"},
                              translation ? std::optional<LanguageTag>(LanguageTag{"zh-Hant"}) : std::nullopt,
                              "1.0",
                              std::string(draftCapabilityFingerprint),
                              ModelLanguageCapability::universal()};
}

StageConfiguration editorDefault(ModelStage stage, const ModelProviderDescriptor& descriptor)
{
    if (auto suggested = descriptor.defaultStageConfiguration(stage))
        return *suggested;
    return ProfileDraft::fallbackStageConfiguration(stage, descriptor);
}

}  // namespace

ProfileDraft ProfileDraft::makeNew()
{
    ProfileDraft draft;
    draft.id = platform::randomUuid();
    draft.profileID = ModelProfileID{platform::lowercaseUuidString(platform::randomUuid())};
    draft.providerID = providers::ProviderID{"velmora.external-compatible.v1"};
    draft.executionLocation = ExecutionLocation::localService;
    draft.endpointOriginText = "http://127.0.0.1:8080";
    draft.stageConfigurations.emplace(ModelStage::transcription,
                                      StageConfiguration{ModelStage::transcription,
                                                         "",
                                                         {"en-US"},
                                                         std::nullopt,
                                                         "1.0",
                                                         std::string(draftCapabilityFingerprint),
                                                         ModelLanguageCapability::universal()});
    return draft;
}

ProfileDraft ProfileDraft::editing(const ModelProfile& profile)
{
    ProfileDraft draft;
    draft.id = platform::randomUuid();
    draft.profileID = profile.id;
    draft.baseRevision = profile.revision;
    draft.createdAt = profile.createdAt;
    draft.displayName = profile.displayName;
    draft.providerID = profile.providerID;
    draft.executionLocation = profile.executionLocation;
    draft.endpointOriginText = profile.endpointOrigin ? profile.endpointOrigin->url() : std::string();
    draft.stageConfigurations = profile.stageConfigurations;
    draft.credentialReferences = profile.credentialReferences;
    return draft;
}

ModelProfile profileFromDraft(const ProfileDraft& draft, Date updatedAt)
{
    ModelProfile profile;
    profile.id = draft.profileID;
    profile.revision = draft.baseRevision.value_or(1);
    profile.displayName = std::string(platform::text::trimmedWhitespace(draft.displayName));
    profile.providerID = draft.providerID;
    profile.executionLocation = draft.executionLocation;
    profile.endpointOrigin = draft.validatedEndpointOrigin();
    profile.stageConfigurations = draft.stageConfigurations;
    profile.credentialReferences = draft.credentialReferences;
    profile.isBuiltIn = false;
    profile.createdAt = draft.createdAt.value_or(updatedAt);
    profile.updatedAt = updatedAt;
    return profile;
}

std::optional<providers::ValidatedProviderOrigin> ProfileDraft::validatedEndpointOrigin() const
{
    if (executionLocation == ExecutionLocation::appleOnDevice)
        return std::nullopt;
    const auto origin = providers::ProviderEndpointValidator::validateOrigin(
        platform::text::trimmedWhitespace(endpointOriginText), executionLocation);
    return origin ? std::optional(*origin) : std::nullopt;
}

std::vector<ModelValidationIssue> ProfileDraft::validationIssues(const ProviderDescriptorCatalog& descriptors) const
{
    std::vector<ModelValidationIssue> issues;
    if (!isDiscarded && executionLocation != ExecutionLocation::appleOnDevice &&
        !platform::text::isBlank(endpointOriginText) && !validatedEndpointOrigin())
        issues.emplace_back(ModelValidationIssueCode::malformedProfile, std::nullopt,
                            "服務 origin 必須符合所選執行位置的安全限制。");
    auto catalogIssues = descriptors.validate(profileFromDraft(*this, Date::now()));
    issues.insert(issues.end(), catalogIssues.begin(), catalogIssues.end());
    return issues;
}

ProfileDraft ProfileDraft::applyingProvider(const ModelProviderDescriptor& descriptor) const
{
    ProfileDraft draft = *this;
    draft.providerID = descriptor.providerID;
    const auto& locations = descriptor.supportedLocations;
    if (!locations.empty() && !locations.contains(executionLocation)) {
        if (locations.contains(ExecutionLocation::cloudService))
            draft.executionLocation = ExecutionLocation::cloudService;
        else if (locations.contains(ExecutionLocation::localService))
            draft.executionLocation = ExecutionLocation::localService;
    }
    const std::string& id = descriptor.providerID.rawValue;
    if (id == "openai.official.v1")
        draft.endpointOriginText = std::string(providers::publicOpenAIOrigin);
    else if (id == "google.gemini.official.v1")
        draft.endpointOriginText = std::string(providers::publicGeminiOrigin);
    else if (id == "ollama.native.v1")
        draft.endpointOriginText = "http://localhost:11434";
    else
        draft.endpointOriginText.clear();

    std::set<ModelStage> kept;
    for (const auto& [stage, configuration] : stageConfigurations)
        if (descriptor.supportsStage(stage))
            kept.insert(stage);
    if (kept.empty()) {
        if (descriptor.supportsStage(ModelStage::transcription))
            kept.insert(ModelStage::transcription);
        else if (descriptor.supportsStage(ModelStage::translation))
            kept.insert(ModelStage::translation);
    }
    draft.stageConfigurations.clear();
    for (auto& [stage, configuration] : defaultStageConfigurations(kept, descriptor))
        draft.stageConfigurations.emplace(stage, std::move(configuration));
    draft.credentialReferences.clear();
    return draft;
}

void ProfileDraft::setStage(ModelStage stage, bool enabled)
{
    if (!enabled) {
        stageConfigurations.erase(stage);
        credentialReferences.erase(stage);
        return;
    }
    if (stageConfigurations.contains(stage))
        return;
    const auto descriptors = ProviderDescriptorCatalog::builtIn();
    const auto* descriptor = descriptors.descriptor(providerID);
    stageConfigurations.emplace(
        stage, descriptor != nullptr ? editorDefault(stage, *descriptor) : unregisteredProviderConfiguration(stage));
}

StageConfiguration ProfileDraft::fallbackStageConfiguration(ModelStage stage, const ModelProviderDescriptor& descriptor)
{
    StageConfiguration configuration = unregisteredProviderConfiguration(stage);
    if (const auto policy = descriptor.stageRuntimeRoutePolicy(stage))
        configuration.protocolVersion = policy->protocolVersion;
    return configuration;
}

std::vector<std::pair<ModelStage, StageConfiguration>>
ProfileDraft::defaultStageConfigurations(const std::set<ModelStage>& stages, const ModelProviderDescriptor& descriptor)
{
    std::vector<std::pair<ModelStage, StageConfiguration>> configurations;
    for (const auto stage : stages)
        configurations.emplace_back(stage, editorDefault(stage, descriptor));
    return configurations;
}

Mode ProfileDraft::languageCapabilityEditingMode(ModelStage stage) const
{
    const auto* configuration = [&]() -> const StageConfiguration* {
        const auto found = stageConfigurations.find(stage);
        return found == stageConfigurations.end() ? nullptr : &found->second;
    }();
    if (configuration != nullptr && configuration->languageCapability &&
        std::holds_alternative<ModelLanguageCapability::Universal>(configuration->languageCapability->value))
        return Mode::universal;
    return Mode::enumerated;
}

void ProfileDraft::setLanguageCapabilityEditingMode(Mode mode, ModelStage stage)
{
    const auto found = stageConfigurations.find(stage);
    if (found == stageConfigurations.end())
        return;
    auto& configuration = found->second;
    if (mode == Mode::universal) {
        configuration.languageCapability = ModelLanguageCapability::universal();
        return;
    }
    if (!configuration.languageCapability ||
        std::holds_alternative<ModelLanguageCapability::Universal>(configuration.languageCapability->value))
        configuration.languageCapability = derivedLanguageCapability(configuration);
}

std::string ProfileDraft::enumeratedCapabilityText(ModelStage stage) const
{
    const auto found = stageConfigurations.find(stage);
    if (found == stageConfigurations.end() || !found->second.languageCapability)
        return {};
    std::string text;
    const auto append = [&](const std::string& entry) {
        if (!text.empty())
            text += ", ";
        text += entry;
    };
    const auto& value = found->second.languageCapability->value;
    if (const auto* sources = std::get_if<ModelLanguageCapability::EnumeratedSources>(&value)) {
        for (const auto& tag : sources->tags)
            append(tag.rawValue);
    } else if (const auto* pairs = std::get_if<ModelLanguageCapability::EnumeratedPairs>(&value)) {
        for (const auto& pair : pairs->pairs)
            append(pair.source.rawValue + std::string(arrow) + pair.target.rawValue);
    }
    return text;
}

void ProfileDraft::setEnumeratedCapabilityText(std::string_view text, ModelStage stage)
{
    const auto found = stageConfigurations.find(stage);
    if (found == stageConfigurations.end())
        return;
    const auto pieces = entries(boost::algorithm::replace_all_copy(std::string(text), "_", "-"));
    if (stage == ModelStage::translation) {
        std::vector<LanguagePair> pairs;
        for (const auto& piece : pieces)
            if (auto pair = parseLanguagePair(piece))
                pairs.push_back(std::move(*pair));
        found->second.languageCapability = ModelLanguageCapability::enumeratedPairs(std::move(pairs));
    } else {
        std::vector<LanguageTag> tags;
        for (const auto& piece : pieces)
            tags.push_back({piece});
        found->second.languageCapability = ModelLanguageCapability::enumeratedSources(std::move(tags));
    }
}

std::optional<LanguagePair> ProfileDraft::parseLanguagePair(std::string_view text)
{
    std::string normalized(text);
    boost::algorithm::replace_all(normalized, "_", "-");
    boost::algorithm::replace_all(normalized, "->", arrow);
    std::vector<std::string> pieces;
    boost::algorithm::iter_split(pieces, normalized, boost::algorithm::first_finder(arrow));
    if (pieces.size() != 2)
        return std::nullopt;
    const auto source = platform::text::trimmedWhitespace(pieces[0]);
    const auto target = platform::text::trimmedWhitespace(pieces[1]);
    if (source.empty() || target.empty())
        return std::nullopt;
    return LanguagePair{{std::string(source)}, {std::string(target)}};
}

std::vector<std::string> ProfileDraft::unparsedLanguagePairEntries(std::string_view text, ModelStage stage)
{
    if (stage == ModelStage::transcription)
        return {};
    std::vector<std::string> unparsed;
    for (auto& entry : entries(text))
        if (!parseLanguagePair(entry))
            unparsed.push_back(std::move(entry));
    return unparsed;
}

}  // namespace velmora::models
