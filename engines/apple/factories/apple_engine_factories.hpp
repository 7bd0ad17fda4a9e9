// The provider registry's factories for the two built-in on-device profiles: the speech engine
// for "apple.speech-analyzer.v1" and the translation engine for "apple.translation-session.v1",
// each made for the session's language direction. Nothing leaves the computer, so they check no
// route and no credential; a context carrying cloud consent is refused.
#pragma once

#include "core/language/language_direction.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/text/locale_language.hpp"
#include "providers/registry/engine_factory.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace velmora::engines::apple {

// What the on-device factories build with; the live one uses this computer's speech models,
// Apertium and the user's locale.
struct AppleEngineEnvironment {
    // Where the engines run their work.
    runtime::Executor executor;
    // The locales the speech engine can recognise, installed or installable.
    std::function<runtime::Awaitable<std::vector<platform::text::Locale>>()> supportedSpeechLocales;
    // The user's locale, which decides between regions of one language.
    platform::text::Locale currentLocale{"en_US"};
    TranscriptionAssetGateway speechAssets;
    TranslationFramework translation;

    static AppleEngineEnvironment live(runtime::Executor executor);
};

// The speech locale of a direction: en_US for English to Traditional Chinese without asking the
// speech engine; otherwise the supported locale that serves the source language, if any.
runtime::Awaitable<std::optional<platform::text::Locale>> appleSpeechLocale(const core::LanguageDirection& direction,
                                                                            const AppleEngineEnvironment& environment);

// Throws ModelProviderFailure: protocol violation (a consent gate), service unavailable (no speech
// locale for the direction's source), both for the transcription stage.
runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>>
makeAppleSpeechTranscriptionEngine(providers::ResolvedProviderContext context, AppleEngineEnvironment environment);

// Throws ModelProviderFailure protocol violation for the translation stage: a consent gate, or a
// source or target tag that names no language.
runtime::Awaitable<std::shared_ptr<core::TranslationEngine>>
makeAppleTranslationEngine(providers::ResolvedProviderContext context, AppleEngineEnvironment environment);

// The two factories under their provider identifiers, to register with the provider registry.
providers::TranscriptionEngineFactories appleTranscriptionFactories(AppleEngineEnvironment environment);
providers::TranslationEngineFactories appleTranslationFactories(AppleEngineEnvironment environment);

}  // namespace velmora::engines::apple
