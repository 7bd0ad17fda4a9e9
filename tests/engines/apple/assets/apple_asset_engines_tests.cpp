#include "engines/apple/assets/apple_asset_engines.hpp"

#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::engines::apple {
namespace {

TEST(AppleAssetEngines, languagesFallBackPerSideAndTheSpeechLocaleFollowsTheDirection)
{
    struct Case {
        core::LanguageDirection direction;
        std::string speechLocale;
        std::string source;
        std::string target;
    };
    const Case cases[] = {
        {{{"en"}, {"zh-Hant"}}, "en_US", "en", "zh-Hant"},
        {{{"fr"}, {"es"}}, "fr_FR", "fr", "es"},
        {{{"x-private"}, {"es"}}, "en_US", "en", "es"},
        {{{"de"}, {"not a tag"}}, "de_DE", "de", "zh-Hant"},
    };
    runtime::TestMainThread main;
    for (const auto& [direction, speechLocale, source, target] : cases) {
        const auto engines = makeAppleAssetEngines(direction, main.executor());
        const auto* speech = dynamic_cast<const SpeechAnalyzerEngine*>(engines.transcription.get());
        const auto* translation = dynamic_cast<const AppleTranslationEngine*>(engines.translation.get());
        ASSERT_NE(speech, nullptr);
        ASSERT_NE(translation, nullptr);
        EXPECT_EQ(speech->locale().identifier(), speechLocale) << direction.source.rawValue;
        EXPECT_EQ(translation->sourceLanguage().identifier(), source) << direction.source.rawValue;
        EXPECT_EQ(translation->targetLanguage().identifier(), target) << direction.target.rawValue;
    }
}

}  // namespace
}  // namespace velmora::engines::apple
