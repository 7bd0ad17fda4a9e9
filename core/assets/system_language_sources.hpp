// The language sources of this machine: pocketsphinx models, Apertium modes and Tesseract data.
#pragma once

#include "core/assets/language_sources.hpp"
#include "platform/ocr/text_recognition_languages.hpp"
#include "platform/speech/speech_assets.hpp"
#include "platform/translation/language_availability.hpp"

namespace velmora::core {

class PocketsphinxSpeechLocales final : public SpeechLocaleSource {
public:
    explicit PocketsphinxSpeechLocales(
        platform::speech::SpeechAssetInventory inventory = platform::speech::SpeechAssetInventory{});
    std::vector<std::string> supportedLocales() override;
    std::vector<std::string> installedLocales() override;
    std::optional<std::string> installationPackage(std::string_view locale) override;

private:
    platform::speech::SpeechAssetInventory inventory_;
};

class ApertiumTranslationAvailability final : public TranslationAvailabilitySource {
public:
    explicit ApertiumTranslationAvailability(
        platform::translation::LanguageAvailability availability = platform::translation::LanguageAvailability{});
    std::vector<std::string> languages() override;
    LanguageAssetState pairState(std::string_view sourceTag, std::string_view targetTag) override;

private:
    platform::translation::LanguageAvailability availability_;
};

class TesseractRecognitionLanguages final : public TextRecognitionLanguageSource {
public:
    explicit TesseractRecognitionLanguages(
        platform::ocr::TextRecognitionLanguages languages = platform::ocr::TextRecognitionLanguages{});
    std::vector<std::string> languages() override;

private:
    platform::ocr::TextRecognitionLanguages languages_;
};

}  // namespace velmora::core
