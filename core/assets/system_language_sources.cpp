#include "core/assets/system_language_sources.hpp"

#include <algorithm>
#include <set>

namespace velmora::core {

PocketsphinxSpeechLocales::PocketsphinxSpeechLocales(platform::speech::SpeechAssetInventory inventory)
    : inventory_(std::move(inventory))
{
}

std::vector<std::string> PocketsphinxSpeechLocales::supportedLocales()
{
    std::set<std::string> locales;
    for (auto& locale : inventory_.catalog().installedLocales())
        locales.insert(std::move(locale));
    for (auto& locale : platform::speech::packagedSpeechLocales())
        locales.insert(std::move(locale));
    return {locales.begin(), locales.end()};
}

std::vector<std::string> PocketsphinxSpeechLocales::installedLocales()
{
    return inventory_.catalog().installedLocales();
}

std::optional<std::string> PocketsphinxSpeechLocales::installationPackage(std::string_view locale)
{
    auto request = inventory_.assetInstallationRequest(locale);
    if (!request)
        return std::nullopt;
    return request->debianPackage;
}

ApertiumTranslationAvailability::ApertiumTranslationAvailability(
    platform::translation::LanguageAvailability availability)
    : availability_(std::move(availability))
{
}

std::vector<std::string> ApertiumTranslationAvailability::languages() { return availability_.supportedLanguages(); }

LanguageAssetState ApertiumTranslationAvailability::pairState(std::string_view sourceTag, std::string_view targetTag)
{
    using Status = platform::translation::LanguageAvailabilityStatus;
    switch (availability_.status(sourceTag, targetTag)) {
    case Status::installed: return LanguageAssetState::installed();
    case Status::supported: return LanguageAssetState::downloadable();
    case Status::unsupported: break;
    }
    return LanguageAssetState::unsupported();
}

TesseractRecognitionLanguages::TesseractRecognitionLanguages(platform::ocr::TextRecognitionLanguages languages)
    : languages_(std::move(languages))
{
}

std::vector<std::string> TesseractRecognitionLanguages::languages() { return languages_.languages(); }

}  // namespace velmora::core
