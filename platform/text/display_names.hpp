// Names of languages in Traditional Chinese, for user texts.
#pragma once

#include "platform/text/locale_language.hpp"

#include <optional>
#include <string>

namespace velmora::platform::text {

// The Traditional Chinese name of a language ("英文", "繁體中文", "英文（美國）"), or nothing when
// the locale data has no name for part of it; codes are never substituted for missing names.
std::optional<std::string> traditionalChineseDisplayName(const LocaleLanguage& language);

// English names from the "en_US" locale data, for texts sent to language models: the whole
// language with its script and region ("Chinese (Traditional)"), or a language code alone
// ("English"). Nothing when the data have no name.
std::optional<std::string> englishDisplayName(const LocaleLanguage& language);
std::optional<std::string> englishLanguageCodeName(const std::string& languageCode);

}  // namespace velmora::platform::text
