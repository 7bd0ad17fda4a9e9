#include "core/catalog/offered_targets.hpp"

#include "core/language/language_direction.hpp"
#include "core/language/language_keys.hpp"

#include <algorithm>
#include <set>

namespace velmora::core {

std::vector<SupportedLanguageEntry> offeredTargets(const LanguageCatalogSnapshot& snapshot, const LanguageTag& source,
                                                   bool anyLanguageModel)
{
    const auto sourceKey = languageIdentityKey(source.rawValue);
    std::vector<SupportedLanguageEntry> targets;
    if (const auto listed = snapshot.targetsBySourceKey.find(sourceKey); listed != snapshot.targetsBySourceKey.end())
        targets = listed->second;

    // Every language named anywhere, with the catalog's name for it; the default direction's
    // languages too, so that the default can always be chosen again.
    std::vector<std::pair<LanguageTag, std::string>> named;
    for (const auto& entry : snapshot.sourceEntries)
        named.emplace_back(entry.tag, entry.displayName);
    for (const auto& [key, entries] : snapshot.targetsBySourceKey)
        for (const auto& entry : entries)
            named.emplace_back(entry.tag, entry.displayName);
    for (const auto& tag : {LanguageDirection::defaultDirection().source, LanguageDirection::defaultDirection().target})
        named.emplace_back(tag, languageDisplayName(tag.rawValue));
    std::ranges::stable_sort(named, {}, [](const auto& item) { return item.first.rawValue; });

    // Without a model of any language only the default target joins, as the first launch offers
    // it: no on-device pair, no custom model (one that serves it is among the catalog's targets).
    const auto defaultTargetKey = languageIdentityKey(LanguageDirection::defaultDirection().target.rawValue);
    std::set<std::string> taken{sourceKey};
    for (const auto& entry : targets)
        taken.insert(languageIdentityKey(entry.tag.rawValue));
    for (auto& [tag, displayName] : named) {
        const auto key = languageIdentityKey(tag.rawValue);
        if ((!anyLanguageModel && key != defaultTargetKey) || !taken.insert(key).second)
            continue;
        SupportedLanguageEntry entry;
        entry.tag = tag;
        entry.displayName = displayName;
        entry.roles = {LanguageRole::target};
        entry.viaCustomModelOnly = anyLanguageModel;
        targets.push_back(std::move(entry));
    }
    return targets;
}

}  // namespace velmora::core
