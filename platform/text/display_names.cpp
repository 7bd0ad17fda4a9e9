#include "platform/text/display_names.hpp"

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace velmora::platform::text {

std::optional<std::string> traditionalChineseDisplayName(const LocaleLanguage& language)
{
    if (language.icuName().empty())
        return std::nullopt;
    // Dialect names give "繁體中文" rather than "中文（繁體）".
    UDisplayContext contexts[] = {UDISPCTX_DIALECT_NAMES, UDISPCTX_NO_SUBSTITUTE};
    std::unique_ptr<icu::LocaleDisplayNames> names(
        icu::LocaleDisplayNames::createInstance(icu::Locale("zh_Hant"), contexts, 2));
    if (!names)
        return std::nullopt;
    icu::UnicodeString name;
    names->localeDisplayName(icu::Locale(language.icuName().c_str()), name);
    if (name.isBogus() || name.isEmpty())
        return std::nullopt;
    std::string utf8;
    name.toUTF8String(utf8);
    return utf8;
}

}  // namespace velmora::platform::text
