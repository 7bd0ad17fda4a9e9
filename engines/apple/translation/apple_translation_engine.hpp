// The default translation engine: translates caption and screen batches on this computer between
// two fixed languages, keeping one idle session for the next batch.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "core/wait/exclusive_resource_slot.hpp"
#include "engines/apple/translation/translation_framework.hpp"
#include "platform/text/locale_language.hpp"
#include "runtime/executors.hpp"

#include <memory>
#include <string_view>

namespace velmora::engines::apple {

// The provider identifier under which profiles and selections name this engine.
inline constexpr std::string_view translationSessionProviderID = "apple.translation-session.v1";

class AppleTranslationEngine final : public core::TranslationEngine {
public:
    // The availability check of prepareAssets() runs on `executor`.
    AppleTranslationEngine(runtime::Executor executor, platform::text::LocaleLanguage sourceLanguage,
                           platform::text::LocaleLanguage targetLanguage,
                           TranslationFramework framework = TranslationFramework::live());
    ~AppleTranslationEngine() override;

    const platform::text::LocaleLanguage& sourceLanguage() const;
    const platform::text::LocaleLanguage& targetLanguage() const;

    // 1.0 and the end when the pair is installed; fails with TranslationEngineError pairNotInstalled
    // when a package would install it, pairUnsupported otherwise. Never installs anything.
    runtime::AsyncThrowingStream<double> prepareAssets() override;

    // Translates between the engine's own languages; the batch's language tags are not read.
    // Fails with invalidBatchIdentity before anything else for a batch that is not valid, with
    // missingResponse when the session left an item unanswered, with the session's own error, or
    // with CancellationError. A session that failed is dropped, never reused.
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    using TranslationEngine::translate;

    // The engine's shared state: its languages, the framework and the one-place session slot. Held
    // by running translations, so an engine released mid-batch leaves nothing dangling.
    struct State;

private:
    runtime::Executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::engines::apple
