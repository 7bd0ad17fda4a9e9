#include "platform/text/locale_language.hpp"

#include <unicode/locid.h>

#include <algorithm>

namespace velmora::platform::text {
namespace {

icu::Locale parse(std::string_view identifier)
{
    std::string tag(identifier);
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || locale.isBogus()) {
        // Not a BCP 47 tag: read it as an ICU locale name.
        locale = icu::Locale::createFromName(std::string(identifier).c_str());
        if (locale.isBogus())
            return icu::Locale::getRoot();
    }
    icu::Locale canonical = icu::Locale::createCanonical(locale.getName());
    return canonical.isBogus() ? locale : canonical;
}

std::optional<std::string> nonEmpty(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    return std::string(text);
}

std::string languageTag(const icu::Locale& locale)
{
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = locale.toLanguageTag<std::string>(status);
    return U_FAILURE(status) ? std::string("und") : tag;
}

}  // namespace

LocaleLanguage::LocaleLanguage(std::string_view identifier) : icuName_(parse(identifier).getName()) { }

std::optional<std::string> LocaleLanguage::languageCode() const
{
    return nonEmpty(icu::Locale(icuName_.c_str()).getLanguage());
}

std::optional<std::string> LocaleLanguage::script() const
{
    return nonEmpty(icu::Locale(icuName_.c_str()).getScript());
}

std::optional<std::string> LocaleLanguage::region() const
{
    return nonEmpty(icu::Locale(icuName_.c_str()).getCountry());
}

std::string LocaleLanguage::identifier() const { return languageTag(icu::Locale(icuName_.c_str())); }

std::string LocaleLanguage::maximalIdentifier() const
{
    icu::Locale locale(icuName_.c_str());
    UErrorCode status = U_ZERO_ERROR;
    locale.addLikelySubtags(status);
    return U_FAILURE(status) ? identifier() : languageTag(locale);
}

std::string LocaleLanguage::minimalIdentifier() const
{
    icu::Locale locale(icuName_.c_str());
    UErrorCode status = U_ZERO_ERROR;
    locale.minimizeSubtags(status);
    return U_FAILURE(status) ? identifier() : languageTag(locale);
}

Locale::Locale(std::string identifier) : identifier_(std::move(identifier)) { }

}  // namespace velmora::platform::text
