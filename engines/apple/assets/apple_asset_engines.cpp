#include "engines/apple/assets/apple_asset_engines.hpp"

#include "core/language/language_keys.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"

namespace velmora::engines::apple {

using platform::text::LocaleLanguage;

std::pair<LocaleLanguage, LocaleLanguage> appleTranslationLanguages(const core::LanguageDirection& direction)
{
    return {core::localeLanguage(direction.source.rawValue).value_or(LocaleLanguage("en")),
            core::localeLanguage(direction.target.rawValue).value_or(LocaleLanguage("zh-Hant"))};
}

AppleAssetEngines makeAppleAssetEngines(const core::LanguageDirection& direction, runtime::Executor executor)
{
    auto [source, target] = appleTranslationLanguages(direction);
    return {
        std::make_shared<SpeechAnalyzerEngine>(executor, direction.speechLocale(), TranscriptionAssetGateway::live()),
        std::make_shared<AppleTranslationEngine>(executor, std::move(source), std::move(target)),
    };
}

}  // namespace velmora::engines::apple
