#include "models/document/direction_compatibility.hpp"

#include "core/language/language_keys.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::models {

using core::LanguageCatalogSnapshot;
using core::LanguageTag;
using core::SupportedLanguageEntry;

namespace {

const SupportedLanguageEntry* findEntry(const std::vector<SupportedLanguageEntry>& entries, const std::string& key)
{
    for (const auto& entry : entries) {
        if (entry.viaCustomModelOnly)
            continue;
        if (core::languageIdentityKey(entry.tag.rawValue) == key)
            return &entry;
    }
    return nullptr;
}

// The built-ins first, then the user profiles; the first profile of an identifier wins.
std::vector<const ModelProfile*> candidateTable(std::span<const ModelProfile> profiles)
{
    std::vector<const ModelProfile*> table;
    std::unordered_map<std::string, bool> seen;
    const auto add = [&](const ModelProfile& profile) {
        if (seen.emplace(profile.id.rawValue, true).second)
            table.push_back(&profile);
    };
    add(ModelProfile::builtInSpeechAnalyzer());
    add(ModelProfile::builtInTranslationSession());
    for (const auto& profile : profiles)
        add(profile);
    return table;
}

const ModelProfile* lookUp(const std::vector<const ModelProfile*>& table, const ModelProfileID& id)
{
    for (const auto* profile : table)
        if (profile->id == id)
            return profile;
    return nullptr;
}

}  // namespace

StageDirectionSupport stageDirectionSupport(const ModelProfile& profile, ModelStage stage, const LanguageTag& source,
                                            const LanguageTag& target, const LanguageCatalogSnapshot* catalog)
{
    if (profile.stageConfiguration(stage) == nullptr)
        return {false, false};
    if (!profile.isBuiltInOnDevice()) {
        const auto capability = effectiveLanguageCapability(profile, stage);
        if (!capability)
            return {false, false};
        return {capability->supports(source, target, stage), true};
    }
    // The on-device engines serve exactly what the installed language data offer; the catalog
    // decides for every direction, the default one included.
    if (catalog == nullptr || catalog->isStale)
        return {true, false};
    const SupportedLanguageEntry* entry = nullptr;
    if (stage == ModelStage::transcription) {
        entry = findEntry(catalog->sourceEntries, core::languageIdentityKey(source.rawValue));
    } else {
        const auto targets = catalog->targetsBySourceKey.find(core::languageIdentityKey(source.rawValue));
        if (targets != catalog->targetsBySourceKey.end())
            entry = findEntry(targets->second, core::languageIdentityKey(target.rawValue));
    }
    if (entry == nullptr)
        return {false, false};
    return {true, entry->assetState && entry->assetState->kind == core::LanguageAssetState::Kind::installed};
}

std::optional<DirectionCompatibilityIssue> evaluateDirectionCompatibility(const StageSelections& selections,
                                                                          std::span<const ModelProfile> profiles,
                                                                          const LanguageTag& source,
                                                                          const LanguageTag& target,
                                                                          const LanguageCatalogSnapshot* catalog)
{
    if (!LanguageTag::isWellFormed(source.rawValue) || !LanguageTag::isWellFormed(target.rawValue))
        return DirectionCompatibilityIssue::unsupportedByAllModels();
    if (core::languageIdentityKey(source.rawValue) == core::languageIdentityKey(target.rawValue))
        return DirectionCompatibilityIssue::unsupportedByAllModels();
    const auto table = candidateTable(profiles);
    const auto* transcriber = lookUp(table, selections.transcriptionProfileID);
    if (transcriber == nullptr)
        return std::nullopt;
    const auto transcription = stageDirectionSupport(*transcriber, ModelStage::transcription, source, target, catalog);
    const auto* translator = lookUp(table, selections.translationProfileID);
    if (translator == nullptr)
        return std::nullopt;
    const auto translation = stageDirectionSupport(*translator, ModelStage::translation, source, target, catalog);

    if (transcription.supported && translation.supported) {
        if (transcription.ready && translation.ready)
            return std::nullopt;
        return DirectionCompatibilityIssue::assetsNotReady();
    }
    const auto candidate = DirectionCompatibilityIssue::unsupportedBySelectedModel(
        transcription.supported ? ModelStage::translation : ModelStage::transcription);
    for (const auto stage : allModelStages) {
        const bool someProfileServes = std::any_of(table.begin(), table.end(), [&](const ModelProfile* profile) {
            return stageDirectionSupport(*profile, stage, source, target, catalog).supported;
        });
        if (!someProfileServes)
            return DirectionCompatibilityIssue::unsupportedByAllModels();
    }
    return candidate;
}

bool stageLanguagesAreCompatible(const ModelProfile& transcription, const ModelProfile& translation)
{
    if (transcription.isBuiltInOnDevice() || translation.isBuiltInOnDevice())
        return true;
    const auto output = effectiveLanguageCapability(transcription, ModelStage::transcription);
    const auto input = effectiveLanguageCapability(translation, ModelStage::translation);
    if (!output || !input)
        return false;
    using Capability = ModelLanguageCapability;
    if (std::holds_alternative<Capability::Universal>(output->value))
        return true;
    if (std::holds_alternative<Capability::EnumeratedSources>(input->value))
        return false;
    if (std::holds_alternative<Capability::Universal>(input->value))
        return true;
    const auto* sources = std::get_if<Capability::EnumeratedSources>(&output->value);
    if (sources == nullptr)
        return false;
    std::vector<std::string> outputKeys;
    for (const auto& tag : sources->tags)
        outputKeys.push_back(core::languageIdentityKey(tag.rawValue));
    const auto& pairs = std::get<Capability::EnumeratedPairs>(input->value).pairs;
    return std::any_of(pairs.begin(), pairs.end(), [&](const LanguagePair& pair) {
        return std::find(outputKeys.begin(), outputKeys.end(), core::languageIdentityKey(pair.source.rawValue)) !=
            outputKeys.end();
    });
}

}  // namespace velmora::models

size_t std::hash<velmora::models::DirectionCompatibilityIssue>::operator()(
    const velmora::models::DirectionCompatibilityIssue& issue) const noexcept
{
    using Issue = velmora::models::DirectionCompatibilityIssue;
    if (const auto* selected = std::get_if<Issue::UnsupportedBySelectedModel>(&issue.value))
        return std::hash<std::string_view>{}(velmora::models::toString(selected->stage));
    return issue.value.index();
}
