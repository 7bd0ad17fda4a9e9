// Locale languages and locales over ICU: parsing, likely subtags, language code, script and region.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::text {

// A language as the locale service sees it (language code, script, region, variants). Made from a
// BCP 47 tag or an ICU locale identifier ("_" or "-" separated); ICU's alias canonicalisation is
// applied. Construction never fails: text ICU cannot read gives a language without components.
class LocaleLanguage {
public:
    explicit LocaleLanguage(std::string_view identifier);

    // Lower-case language code ("zh"); absent for an undetermined language.
    std::optional<std::string> languageCode() const;
    // Title-case script code ("Hant").
    std::optional<std::string> script() const;
    // Upper-case region code or three-digit area ("TW", "419").
    std::optional<std::string> region() const;

    // BCP 47 text of this language, with likely subtags added or removed (CLDR, UTS #35).
    std::string identifier() const;
    std::string maximalIdentifier() const;
    std::string minimalIdentifier() const;

    // ICU's internal locale name; empty for an undetermined language.
    const std::string& icuName() const { return icuName_; }

    friend bool operator==(const LocaleLanguage&, const LocaleLanguage&) = default;

private:
    std::string icuName_;
};

// A locale named by its identifier as the platform services list them ("en_US", "zh_TW").
class Locale {
public:
    explicit Locale(std::string identifier);

    const std::string& identifier() const { return identifier_; }
    LocaleLanguage language() const { return LocaleLanguage(identifier_); }
    std::optional<std::string> region() const { return language().region(); }

    friend bool operator==(const Locale&, const Locale&) = default;

private:
    std::string identifier_;
};

}  // namespace velmora::platform::text
