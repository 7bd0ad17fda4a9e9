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
    if (!anyLanguageModel)
        return targets;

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

    std::set<std::string> taken{sourceKey};
    for (const auto& entry : targets)
        taken.insert(languageIdentityKey(entry.tag.rawValue));
    for (auto& [tag, displayName] : named) {
        if (!taken.insert(languageIdentityKey(tag.rawValue)).second)
            continue;
        SupportedLanguageEntry entry;
        entry.tag = tag;
        entry.displayName = displayName;
        entry.roles = {LanguageRole::target};
        entry.viaCustomModelOnly = true;
        targets.push_back(std::move(entry));
    }
    return targets;
}

}  // namespace velmora::core
