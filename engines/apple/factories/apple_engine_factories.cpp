#include "engines/apple/factories/apple_engine_factories.hpp"

#include "core/assets/system_language_capability_provider.hpp"
#include "core/assets/system_language_sources.hpp"
#include "core/language/language_keys.hpp"

#include <utility>

namespace velmora::engines::apple {

namespace {

using models::ModelStage;
using platform::text::Locale;
using providers::ModelProviderFailureCategory;
using providers::providerFailure;

runtime::Awaitable<std::vector<Locale>> installableSpeechLocales()
{
    std::vector<Locale> locales;
    for (auto& name : core::PocketsphinxSpeechLocales().supportedLocales())
        locales.emplace_back(std::move(name));
    co_return locales;
}

}  // namespace

AppleEngineEnvironment AppleEngineEnvironment::live(runtime::Executor executor)
{
    return {std::move(executor), installableSpeechLocales, core::systemLocaleFromEnvironment(),
            TranscriptionAssetGateway::live(), TranslationFramework::live()};
}

runtime::Awaitable<std::optional<Locale>> appleSpeechLocale(const core::LanguageDirection& direction,
                                                            const AppleEngineEnvironment& environment)
{
    if (direction.source.rawValue == "en" && direction.target.rawValue == "zh-Hant")
        co_return Locale("en_US");
    auto listing = environment.supportedSpeechLocales();
    const auto supported = co_await std::move(listing);
    co_return core::bestLocale(direction.source.rawValue, supported, environment.currentLocale);
}

runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>>
makeAppleSpeechTranscriptionEngine(providers::ResolvedProviderContext context, AppleEngineEnvironment environment)
{
    if (context.consentGate)
        throw providerFailure(ModelProviderFailureCategory::protocolViolation, ModelStage::transcription, context);
    auto choosing = appleSpeechLocale(context.direction, environment);
    auto locale = co_await std::move(choosing);
    if (!locale)
        throw providerFailure(ModelProviderFailureCategory::serviceUnavailable, ModelStage::transcription, context);
    co_return std::make_shared<SpeechAnalyzerEngine>(environment.executor, std::move(*locale),
                                                     environment.speechAssets);
}

runtime::Awaitable<std::shared_ptr<core::TranslationEngine>>
makeAppleTranslationEngine(providers::ResolvedProviderContext context, AppleEngineEnvironment environment)
{
    const auto refuse = [&] {
        return providerFailure(ModelProviderFailureCategory::protocolViolation, ModelStage::translation, context);
    };
    if (context.consentGate)
        throw refuse();
    auto source = core::localeLanguage(context.direction.source.rawValue);
    if (!source)
        throw refuse();
    auto target = core::localeLanguage(context.direction.target.rawValue);
    if (!target)
        throw refuse();
    co_return std::make_shared<AppleTranslationEngine>(environment.executor, std::move(*source), std::move(*target),
                                                       environment.translation);
}

providers::TranscriptionEngineFactories appleTranscriptionFactories(AppleEngineEnvironment environment)
{
    return {{providers::ProviderID{std::string(speechAnalyzerProviderID)},
             [environment](providers::ResolvedProviderContext context) {
                 return makeAppleSpeechTranscriptionEngine(std::move(context), environment);
             }}};
}

providers::TranslationEngineFactories appleTranslationFactories(AppleEngineEnvironment environment)
{
    return {{providers::ProviderID{std::string(translationSessionProviderID)},
             [environment](providers::ResolvedProviderContext context) {
                 return makeAppleTranslationEngine(std::move(context), environment);
             }}};
}

}  // namespace velmora::engines::apple
