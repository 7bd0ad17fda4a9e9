// The default transcription engine: recognises speech on this computer with the speech layer's
// analyzer, attributes every result to exactly one audio source scope and keeps the run's
// producer fence up to date, so that the caption pipeline can prove a source switch transcribed.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "engines/apple/speech/run_analyzer.hpp"
#include "engines/apple/speech/run_control.hpp"
#include "platform/speech/speech_models.hpp"
#include "platform/text/locale_language.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora::engines::apple {

// The provider identifier under which profiles and selections name this engine.
inline constexpr std::string_view speechAnalyzerProviderID = "apple.speech-analyzer.v1";

// How installed speech locales are listed and their assets installed; callable from any task.
struct TranscriptionAssetGateway {
    std::function<runtime::Awaitable<std::vector<platform::text::Locale>>()> installedLocales;
    // Installs the assets of a locale, reporting progress fractions through the callback.
    std::function<runtime::Awaitable<void>(platform::text::Locale, std::function<void(double)> progress)> installAssets;

    // The installed pocketsphinx models of `catalog`. Installing never downloads here: a model that
    // a Debian package provides fails with SpeechAssetError naming the package.
    static TranscriptionAssetGateway
    live(platform::speech::SpeechModelCatalog catalog = platform::speech::SpeechModelCatalog{});
};

// Whether an installed speech locale serves the wanted one: same language and script, same region
// (two absent regions are the same).
bool localeMatches(const platform::text::Locale& installed, const platform::text::Locale& wanted);

class SpeechAnalyzerEngine final : public core::TranscriptionEngine {
public:
    // Holds the analyzer of the engine's newest run and runs each run's analyzer session.
    class Core;

    // Runs, actors and tasks live on `executor` (a pool: decoding itself has its own thread).
    SpeechAnalyzerEngine(runtime::Executor executor, platform::text::Locale locale,
                         TranscriptionAssetGateway assetGateway,
                         SpeechAnalyzerBackend backend = SpeechAnalyzerBackend::live());
    ~SpeechAnalyzerEngine() override;

    const platform::text::Locale& locale() const { return locale_; }

    // Progress of making sure the locale's model is installed: fractions, then 1.0. Ending the
    // stream early cancels the preparation.
    runtime::AsyncThrowingStream<double> prepareAssets() override;

    // `sessionEpoch` must not be negative; a negative `sourceEpoch` counts as 0.
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk> audio, boost::uuids::uuid sessionID,
                                    std::int64_t sessionEpoch, std::int64_t sourceEpoch) override;

private:
    runtime::Executor executor_;
    platform::text::Locale locale_;
    TranscriptionAssetGateway assetGateway_;
    std::shared_ptr<Core> core_;
    std::unique_ptr<RunSequence> runSequence_;
};

// Raised by the live asset gateway when a locale's model must be installed from a package.
class SpeechAssetError : public std::exception {
public:
    explicit SpeechAssetError(std::string debianPackage);
    const std::string& debianPackage() const { return debianPackage_; }
    // The user text, naming the package to install.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string debianPackage_;
    std::string message_;
};

}  // namespace velmora::engines::apple
