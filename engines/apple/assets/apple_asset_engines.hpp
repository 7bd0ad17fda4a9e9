// The on-device engine pair of one language direction, made only to prepare that direction's
// assets; caption sessions get their engines from the provider registry instead.
#pragma once

#include "core/language/language_direction.hpp"
#include "core/transcription/transcription_engine.hpp"
#include "core/translation/translation_engine.hpp"
#include "platform/text/locale_language.hpp"
#include "runtime/executors.hpp"

#include <memory>
#include <utility>

namespace velmora::engines::apple {

// Whoever holds the value owns both engines.
struct AppleAssetEngines {
    std::shared_ptr<core::TranscriptionEngine> transcription;
    std::shared_ptr<core::TranslationEngine> translation;
};

// The languages of the direction's translation engine: each tag's language, English for a source
// and Traditional Chinese for a target that names none.
std::pair<platform::text::LocaleLanguage, platform::text::LocaleLanguage>
appleTranslationLanguages(const core::LanguageDirection& direction);

// The speech engine for the direction's speech locale with the installed speech models, and the
// translation engine for appleTranslationLanguages(); both run their work on `executor`. Only
// constructs objects.
AppleAssetEngines makeAppleAssetEngines(const core::LanguageDirection& direction, runtime::Executor executor);

}  // namespace velmora::engines::apple
