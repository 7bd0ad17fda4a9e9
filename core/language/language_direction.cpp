#include "core/language/language_direction.hpp"

#include "core/language/language_keys.hpp"

namespace velmora::core {

platform::text::Locale LanguageDirection::speechLocale() const
{
    const platform::text::Locale fallback("en_US");
    if (source.rawValue == "en" && target.rawValue == "zh-Hant")
        return fallback;
    const auto language = localeLanguage(source.rawValue);
    if (!language)
        return fallback;
    const platform::text::LocaleLanguage maximised(language->maximalIdentifier());
    const auto code = maximised.languageCode();
    const auto region = maximised.region();
    if (!code || !region)
        return fallback;
    return platform::text::Locale(*code + "_" + *region);
}

} // namespace velmora::core
