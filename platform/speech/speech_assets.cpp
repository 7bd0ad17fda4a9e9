#include "platform/speech/speech_assets.hpp"

#include "platform/speech/speech_error.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::platform::speech {

namespace {

// Debian's pocketsphinx model packages, by the locale their model folder names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> modelPackages{{
    {"en_US", "pocketsphinx-en-us"},
}};

}  // namespace

std::string_view toString(AssetStatus status)
{
    switch (status) {
    case AssetStatus::unsupported: return "unsupported";
    case AssetStatus::supported: return "supported";
    case AssetStatus::installed: return "installed";
    }
    return "unsupported";
}

std::optional<AssetStatus> assetStatusFromString(std::string_view text)
{
    for (auto status : {AssetStatus::unsupported, AssetStatus::supported, AssetStatus::installed}) {
        if (toString(status) == text) {
            return status;
        }
    }
    return std::nullopt;
}

std::optional<std::string> speechModelPackage(std::string_view locale)
{
    const std::string wanted = canonicalSpeechLocale(locale);
    for (const auto& [packageLocale, package] : modelPackages) {
        if (packageLocale == wanted) {
            return std::string(package);
        }
    }
    return std::nullopt;
}

std::vector<std::string> packagedSpeechLocales()
{
    std::vector<std::string> locales;
    for (const auto& entry : modelPackages) {
        locales.emplace_back(entry.first);
    }
    std::sort(locales.begin(), locales.end());
    return locales;
}

SpeechAssetInventory::SpeechAssetInventory(SpeechModelCatalog catalog) : catalog_(std::move(catalog)) { }

AssetStatus SpeechAssetInventory::status(std::string_view locale) const
{
    if (catalog_.model(locale)) {
        return AssetStatus::installed;
    }
    return speechModelPackage(locale) ? AssetStatus::supported : AssetStatus::unsupported;
}

std::optional<AssetInstallationRequest> SpeechAssetInventory::assetInstallationRequest(std::string_view locale) const
{
    if (catalog_.model(locale)) {
        return std::nullopt;
    }
    if (auto package = speechModelPackage(locale)) {
        return AssetInstallationRequest{canonicalSpeechLocale(locale), *package};
    }
    throw SpeechError(SpeechErrorCode::unsupportedLocale);
}

}  // namespace velmora::platform::speech
