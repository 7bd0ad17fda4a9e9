// The speech asset inventory: whether a locale's model is installed, can be installed from a
// Debian package, or is not available. Installing is the package installer's job; a request here
// only names the package to install.
#pragma once

#include "platform/speech/speech_models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::speech {

enum class AssetStatus { unsupported, supported, installed };

std::string_view toString(AssetStatus status);
std::optional<AssetStatus> assetStatusFromString(std::string_view text);

struct AssetInstallationRequest {
    std::string locale;
    std::string debianPackage;
    bool operator==(const AssetInstallationRequest&) const = default;
};

// The Debian package that installs a locale's model, when there is one.
std::optional<std::string> speechModelPackage(std::string_view locale);
// The locales a known Debian package provides a model for, sorted.
std::vector<std::string> packagedSpeechLocales();

class SpeechAssetInventory {
public:
    explicit SpeechAssetInventory(SpeechModelCatalog catalog = SpeechModelCatalog{});

    AssetStatus status(std::string_view locale) const;
    // Nothing when the model is already installed (nothing to install); the package to install when
    // one provides the model. Throws SpeechError(unsupportedLocale) otherwise.
    std::optional<AssetInstallationRequest> assetInstallationRequest(std::string_view locale) const;

    const SpeechModelCatalog& catalog() const { return catalog_; }

private:
    SpeechModelCatalog catalog_;
};

}  // namespace velmora::platform::speech
