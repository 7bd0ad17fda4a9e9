// One build of the language catalog from the platform's answers and the custom models' languages.
// A build touches no state of the catalog: it works from its arguments only.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/catalog/language_capability_provider.hpp"
#include "models/language/model_language_capability.hpp"
#include "runtime/executors.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::core {

struct BuiltCatalog {
    std::vector<SupportedLanguageEntry> sourceEntries;
    std::map<std::string, std::vector<SupportedLanguageEntry>> targetsBySourceKey;

    friend bool operator==(const BuiltCatalog&, const BuiltCatalog&) = default;
};

// The tag that stands for each group of platform languages sharing a language-and-script key: the
// bare language code unless the script is needed to tell it apart (zh-Hant next to zh-Hans, or a
// script that is not the code's likely one).
std::map<std::string, std::string>
representativeTags(const std::map<std::string, std::vector<platform::text::LocaleLanguage>>& groups);

// Speech sources, then languages only text recognition offers, then custom-only sources, each with
// its targets; the target lists are asked for concurrently, as tasks on `executor`.
runtime::Awaitable<BuiltCatalog> buildCatalog(std::shared_ptr<LanguageCapabilityProviding> provider,
                                              platform::text::Locale systemLocale,
                                              std::vector<LanguageTag> customSources,
                                              std::vector<models::LanguagePair> customPairs,
                                              runtime::Executor executor);

}  // namespace velmora::core
