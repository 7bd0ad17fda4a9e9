// The platform services behind the language catalog, one small interface each: on-device speech
// locales, on-device translation availability and text-recognition languages. Every call may
// block (folder listings, the package database); the capability provider runs them off the
// catalog's strand.
#pragma once

#include "core/catalog/catalog_values.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

class SpeechLocaleSource {
public:
    virtual ~SpeechLocaleSource() = default;
    // Locale identifiers ("en_US") with an installed model or a package that installs one.
    virtual std::vector<std::string> supportedLocales() = 0;
    virtual std::vector<std::string> installedLocales() = 0;
    // The package to install for the locale; nothing when its model is installed. Throws when no
    // package provides it.
    virtual std::optional<std::string> installationPackage(std::string_view locale) = 0;
};

class TranslationAvailabilitySource {
public:
    virtual ~TranslationAvailabilitySource() = default;
    // BCP 47 tags of every language some direction is known for.
    virtual std::vector<std::string> languages() = 0;
    // installed, downloadable (a known package is not installed) or unsupported.
    virtual LanguageAssetState pairState(std::string_view sourceTag, std::string_view targetTag) = 0;
};

class TextRecognitionLanguageSource {
public:
    virtual ~TextRecognitionLanguageSource() = default;
    // BCP 47 tags of the installed recognition languages.
    virtual std::vector<std::string> languages() = 0;
};

}  // namespace velmora::core
