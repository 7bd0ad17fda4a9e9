// Language identity and base keys, canonical tags, and the mapping of tags to platform locales.
// Language comparisons anywhere in the system go through these keys, never the raw tag texts.
#pragma once

#include "platform/text/locale_language.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmora::core {

// The 26 grandfathered tags of RFC 5646, in lower case.
const std::unordered_set<std::string>& grandfatheredLanguageTags();
// The 21 grandfathered tags (lower case) that have a Preferred-Value, to that value.
const std::unordered_map<std::string, std::string>& grandfatheredPreferredValues();

// Our own canonicalisation, run before the locale service's: grandfathered tags to their
// preferred values and extended-language forms to their extended-language subtag
// (zh-yue-HK gives yue-HK). Anything else comes back with "_" turned into "-" only.
std::string canonicalLanguageTag(std::string_view tag);

// True when the first subtag is exactly four ASCII letters (reserved by RFC 5646).
bool hasFourLetterPrimarySubtag(std::string_view tag);

// "en-Latn", "zh-Hant", ...; "invalid:<tag>" for an ill-formed tag and "opaque:<tag>" for
// private-use, reserved and grandfathered tags without a preferred value (tag lower-cased).
// Two tags name the same language exactly when their keys are equal.
std::string languageIdentityKey(std::string_view tag);

// The base language ("zh" for zh-TW); "und" for an ill-formed tag; an opaque tag itself.
std::string languageBaseKey(std::string_view tag);

// Language code and likely script of a platform language ("zh-Hant" for zh-TW).
std::string languageScriptKey(const platform::text::LocaleLanguage& language);

// The script subtag written in the tag itself, in title case; never inferred.
std::optional<std::string> languageScriptSubtag(std::string_view tag);

// The platform language of a tag; nothing for ill-formed and opaque tags.
std::optional<platform::text::LocaleLanguage> localeLanguage(std::string_view tag);

// The locale of `locales` that serves the tag's language, preferring the region of `preferred`,
// then the likely region of the tag, then the smallest identifier.
std::optional<platform::text::Locale> bestLocale(std::string_view tag, std::span<const platform::text::Locale> locales,
                                                 const platform::text::Locale& preferred);

// The tag's language named in Traditional Chinese for user texts, or the tag itself when the
// locale data has no name for it.
std::string languageDisplayName(std::string_view tag);

}  // namespace velmora::core
