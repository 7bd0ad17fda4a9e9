// Names of languages in Traditional Chinese, for user texts.
#pragma once

#include "platform/text/locale_language.hpp"

#include <optional>
#include <string>

namespace velmora::platform::text {

// The Traditional Chinese name of a language ("英文", "繁體中文", "英文（美國）"), or nothing when
// the locale data has no name for part of it; codes are never substituted for missing names.
std::optional<std::string> traditionalChineseDisplayName(const LocaleLanguage& language);

}  // namespace velmora::platform::text
