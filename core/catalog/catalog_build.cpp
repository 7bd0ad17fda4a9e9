#include "core/catalog/catalog_build.hpp"

#include "core/language/language_keys.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace velmora::core {

using platform::text::Locale;
using platform::text::LocaleLanguage;

namespace {

using KeyedTags = std::vector<std::pair<std::string, std::string>>;  // (key, tag), sorted by tag

std::optional<std::string> languageCodeWithScript(const LocaleLanguage& language, std::string* script)
{
    const LocaleLanguage maximal(language.maximalIdentifier());
    auto code = maximal.languageCode();
    auto maximalScript = maximal.script();
    if (!code || !maximalScript)
        return std::nullopt;
    *script = *maximalScript;
    return code;
}

// Groups by language-and-script key, keeping the platform's order inside each group.
template <class T, class LanguageOf>
std::map<std::string, std::vector<LocaleLanguage>> groupByKey(const std::vector<T>& items, LanguageOf languageOf)
{
    std::map<std::string, std::vector<LocaleLanguage>> groups;
    for (const auto& item : items) {
        LocaleLanguage language = languageOf(item);
        groups[languageScriptKey(language)].push_back(std::move(language));
    }
    return groups;
}

KeyedTags sortedRepresentatives(const std::map<std::string, std::vector<LocaleLanguage>>& groups)
{
    KeyedTags keyed;
    for (auto& [key, tag] : representativeTags(groups))
        keyed.emplace_back(key, tag);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return keyed;
}

SupportedLanguageEntry sourceEntry(const std::string& tag, std::optional<LanguageAssetState> state, bool customOnly,
                                   std::set<LanguageSourceCapability> capabilities)
{
    return {{tag}, languageDisplayName(tag), {LanguageRole::source}, state, customOnly, std::move(capabilities)};
}

using TargetList = std::pair<std::string, std::vector<SupportedLanguageEntry>>;

runtime::Awaitable<TargetList> targetList(std::shared_ptr<LanguageCapabilityProviding> provider, std::string sourceKey,
                                          LanguageTag source, KeyedTags candidates)
{
    std::vector<SupportedLanguageEntry> targets;
    const auto sourceLanguage = localeLanguage(source.rawValue);
    if (!sourceLanguage)
        co_return TargetList{std::move(sourceKey), std::move(targets)};

    std::vector<std::string> keptTags;
    std::vector<LocaleLanguage> keptLanguages;
    for (const auto& [key, tag] : candidates) {
        if (auto language = localeLanguage(tag)) {
            keptTags.push_back(tag);
            keptLanguages.push_back(std::move(*language));
        }
    }
    const auto states = co_await provider->translationStates(*sourceLanguage, keptLanguages);
    for (size_t i = 0; i < keptTags.size() && i < states.size(); ++i) {
        if (states[i].kind == LanguageAssetState::Kind::unsupported)
            continue;
        targets.push_back(
            {{keptTags[i]}, languageDisplayName(keptTags[i]), {LanguageRole::target}, states[i], false, {}});
    }
    co_return TargetList{std::move(sourceKey), std::move(targets)};
}

}  // namespace

std::map<std::string, std::string> representativeTags(const std::map<std::string, std::vector<LocaleLanguage>>& groups)
{
    struct Recorded {
        std::string code;
        std::string script;
    };
    std::map<std::string, Recorded> recorded;
    std::map<std::string, std::set<std::string>> scriptsByCode;
    for (const auto& [key, languages] : groups) {
        if (languages.empty())
            continue;
        std::string script;
        if (auto code = languageCodeWithScript(languages.front(), &script)) {
            scriptsByCode[*code].insert(script);
            recorded[key] = {*code, script};
        } else {
            recorded[key] = {key, ""};
        }
    }

    std::map<std::string, std::string> tags;
    for (const auto& [key, entry] : recorded) {
        const bool ambiguous = scriptsByCode[entry.code].size() > 1;
        const bool needsScript = !entry.script.empty() && (ambiguous || languageIdentityKey(entry.code) != key);
        tags[key] = needsScript ? entry.code + "-" + entry.script : entry.code;
    }
    return tags;
}

runtime::Awaitable<BuiltCatalog> buildCatalog(std::shared_ptr<LanguageCapabilityProviding> provider,
                                              Locale systemLocale, std::vector<LanguageTag> customSources,
                                              std::vector<models::LanguagePair> customPairs, runtime::Executor executor)
{
    const auto supportedSpeech = co_await provider->supportedSpeechLocales();
    const auto installedSpeech = co_await provider->installedSpeechLocales();
    const auto translation = co_await provider->translationLanguages();
    const auto recognition = co_await provider->textRecognitionLanguages();

    std::set<std::string> installedIdentifiers;
    for (const auto& locale : installedSpeech)
        installedIdentifiers.insert(locale.identifier());
    std::set<std::string> recognitionKeys;
    for (const auto& language : recognition)
        recognitionKeys.insert(languageScriptKey(language));

    BuiltCatalog built;
    std::set<std::string> knownKeys;

    // Languages of on-device speech recognition.
    const auto speechGroups = groupByKey(supportedSpeech, [](const Locale& locale) { return locale.language(); });
    for (const auto& [key, tag] : sortedRepresentatives(speechGroups)) {
        LanguageAssetState state = LanguageAssetState::unsupported();
        if (auto locale = bestLocale(tag, supportedSpeech, systemLocale))
            state = installedIdentifiers.contains(locale->identifier()) ? LanguageAssetState::installed()
                                                                        : LanguageAssetState::downloadable();
        std::set<LanguageSourceCapability> capabilities{LanguageSourceCapability::speechTranscription};
        if (recognitionKeys.contains(languageIdentityKey(tag)))
            capabilities.insert(LanguageSourceCapability::screenRecognition);
        built.sourceEntries.push_back(sourceEntry(tag, state, false, std::move(capabilities)));
        knownKeys.insert(languageIdentityKey(tag));
    }

    // Languages only text recognition offers: screen text, no speech.
    const std::set<std::string> speechKeys = knownKeys;
    const auto recognitionGroups = groupByKey(recognition, [](const LocaleLanguage& language) { return language; });
    for (const auto& [key, tag] : sortedRepresentatives(recognitionGroups)) {
        if (speechKeys.contains(key))
            continue;
        built.sourceEntries.push_back(
            sourceEntry(tag, LanguageAssetState::unsupported(), false, {LanguageSourceCapability::screenRecognition}));
        knownKeys.insert(languageIdentityKey(tag));
    }

    // Languages only custom models offer; of several tags with one key the first in sort order wins.
    std::vector<std::string> customTags;
    for (const auto& tag : customSources)
        customTags.push_back(tag.rawValue);
    for (const auto& pair : customPairs)
        customTags.push_back(pair.source.rawValue);
    std::stable_sort(customTags.begin(), customTags.end());
    std::set<std::string> customKeys;
    for (const auto& tag : customTags) {
        const auto key = languageIdentityKey(tag);
        if (knownKeys.contains(key) || !customKeys.insert(key).second)
            continue;
        built.sourceEntries.push_back(sourceEntry(tag, std::nullopt, true, {}));
    }

    // Platform targets of every source, asked for all sources at once.
    const auto candidates = sortedRepresentatives(groupByKey(translation, [](const LocaleLanguage& l) { return l; }));
    std::vector<runtime::Task<TargetList>> children;
    for (const auto& entry : built.sourceEntries) {
        auto sourceKey = languageIdentityKey(entry.tag.rawValue);
        KeyedTags others;
        for (const auto& candidate : candidates) {
            if (candidate.first != sourceKey)
                others.push_back(candidate);
        }
        children.push_back(runtime::Task<TargetList>::spawn(
            executor, [provider, sourceKey = std::move(sourceKey), tag = entry.tag, others = std::move(others)]() {
                return targetList(provider, sourceKey, tag, others);
            }));
    }
    for (auto& child : children) {
        auto [key, targets] = co_await child.value();
        built.targetsBySourceKey[key] = std::move(targets);
    }

    // Targets that only custom models offer.
    for (const auto& entry : built.sourceEntries) {
        const auto sourceKey = languageIdentityKey(entry.tag.rawValue);
        auto& targets = built.targetsBySourceKey[sourceKey];
        std::set<std::string> targetKeys;
        for (const auto& target : targets)
            targetKeys.insert(languageIdentityKey(target.tag.rawValue));
        for (const auto& pair : customPairs) {
            if (languageIdentityKey(pair.source.rawValue) != sourceKey)
                continue;
            const auto targetKey = languageIdentityKey(pair.target.rawValue);
            if (targetKey == sourceKey || !targetKeys.insert(targetKey).second)
                continue;
            targets.push_back({pair.target,
                               languageDisplayName(pair.target.rawValue),
                               {LanguageRole::target},
                               std::nullopt,
                               true,
                               {}});
        }
    }
    co_return built;
}

}  // namespace velmora::core
