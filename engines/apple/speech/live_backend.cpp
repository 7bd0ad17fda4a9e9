#include "engines/apple/speech/run_analyzer.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "platform/speech/pocketsphinx_decoder.hpp"
#include "platform/speech/speech_assets.hpp"
#include "platform/speech/speech_error.hpp"

#include <utility>

namespace velmora::engines::apple {

namespace speech = platform::speech;
using platform::text::Locale;

namespace {

class LiveRunAnalyzer final : public RunAnalyzer {
public:
    LiveRunAnalyzer(speech::DecoderFactory decoder, std::shared_ptr<speech::SpeechResultSink> sink)
        : analyzer_(std::move(decoder), std::move(sink))
    {
    }

    speech::InputYield appendInput(speech::AnalyzerInput input) override
    {
        return analyzer_.appendInput(std::move(input));
    }
    void finalize(std::optional<speech::AudioTime> through, speech::AnalyzerCompletion done) override
    {
        analyzer_.finalize(through, std::move(done));
    }
    void finalizeAndFinishThroughEndOfInput(speech::AnalyzerCompletion done) override
    {
        analyzer_.finalizeAndFinishThroughEndOfInput(std::move(done));
    }
    void cancelAndFinishNow() override { analyzer_.cancelAndFinishNow(); }

private:
    speech::SpeechAnalyzer analyzer_;
};

runtime::Awaitable<std::vector<Locale>> installedModelLocales(speech::SpeechModelCatalog catalog)
{
    std::vector<Locale> locales;
    for (auto& name : catalog.installedLocales())
        locales.emplace_back(std::move(name));
    co_return locales;
}

runtime::Awaitable<void> installModel(speech::SpeechModelCatalog catalog, Locale locale)
{
    // Throws SpeechError(unsupportedLocale) when no package provides the model.
    const auto request = speech::SpeechAssetInventory(std::move(catalog)).assetInstallationRequest(locale.identifier());
    if (!request)
        co_return;
    throw SpeechAssetError(request->debianPackage);
}

}  // namespace

SpeechAssetError::SpeechAssetError(std::string debianPackage)
    : debianPackage_(std::move(debianPackage)), message_("語音識別模型尚未安裝，請安裝套件 " + debianPackage_)
{
}

TranscriptionAssetGateway TranscriptionAssetGateway::live(speech::SpeechModelCatalog catalog)
{
    return {
        [catalog] { return installedModelLocales(catalog); },
        [catalog](Locale locale, std::function<void(double)>) { return installModel(catalog, std::move(locale)); },
    };
}

SpeechAnalyzerBackend SpeechAnalyzerBackend::live(speech::SpeechModelCatalog catalog)
{
    return {
        [catalog](const Locale& locale) { return catalog.bestAvailableAudioFormat(locale.identifier()); },
        [catalog](const Locale& locale,
                  std::shared_ptr<speech::SpeechResultSink> sink) -> std::unique_ptr<RunAnalyzer> {
            const auto model = catalog.model(locale.identifier());
            speech::DecoderFactory decoder = []() -> std::unique_ptr<speech::Decoder> {
                throw speech::SpeechError(speech::SpeechErrorCode::unsupportedLocale);
            };
            if (model)
                decoder = speech::pocketSphinxDecoderFactory(*model);
            return std::make_unique<LiveRunAnalyzer>(std::move(decoder), std::move(sink));
        },
    };
}

}  // namespace velmora::engines::apple
