#include "core/language/language_direction.hpp"

#include "core/language/language_keys.hpp"
#include "platform/json/json.hpp"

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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguageDirection& direction)
{
    jv = {{"source", boost::json::value_from(direction.source)}, {"target", boost::json::value_from(direction.target)}};
}

LanguageDirection tag_invoke(const boost::json::value_to_tag<LanguageDirection>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    LanguageDirection direction;
    direction.source = json::required<LanguageTag>(object, "source");
    direction.target = json::required<LanguageTag>(object, "target");
    return direction;
}

}  // namespace velmora::core
