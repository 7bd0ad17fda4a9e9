// The targets a source may be translated into, as the language settings offer them: the catalog's
// own list with the default target always among them, widened when the translation model serves
// any language.
#pragma once

#include "core/catalog/catalog_values.hpp"

#include <vector>

namespace velmora::core {

// The catalog's targets of `source`, then the default target (Traditional Chinese) unless listed or
// the source itself: no asset state, not a custom model's, so that the default can always be chosen
// again. With `anyLanguageModel` (a checked custom model that serves any language translates),
// every other language the snapshot names, as a source or as any source's target, and the default
// direction's languages follow instead, each once by identity key, in tag order, and each as a
// custom model's target: no asset state, `viaCustomModelOnly`.
std::vector<SupportedLanguageEntry> offeredTargets(const LanguageCatalogSnapshot& snapshot, const LanguageTag& source,
                                                   bool anyLanguageModel);

}  // namespace velmora::core
