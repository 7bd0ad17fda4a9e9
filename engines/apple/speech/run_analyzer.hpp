// The analyzer of one speech run as the engine drives it, and how an engine makes one. The live
// backend is the speech layer's pocketsphinx analyzer; tests script their own.
#pragma once

#include "platform/speech/analyzer_input.hpp"
#include "platform/speech/audio_time.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_models.hpp"
#include "platform/text/locale_language.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::engines::apple {

// Results go to the sink given when the analyzer was made, on the analyzer's own thread.
class RunAnalyzer {
public:
    virtual ~RunAnalyzer() = default;

    // Never blocks; a full queue drops its oldest input.
    virtual platform::speech::InputYield appendInput(platform::speech::AnalyzerInput input) = 0;
    // Ends the current utterance once the audio through `through` was analyzed (absent: all input
    // appended so far); the finals come before the completion.
    virtual void finalize(std::optional<platform::speech::AudioTime> through,
                          platform::speech::AnalyzerCompletion done) = 0;
    // Ends the input, analyzes what is queued and ends the results.
    virtual void finalizeAndFinishThroughEndOfInput(platform::speech::AnalyzerCompletion done) = 0;
    // Stops at once; queued input is not analyzed and the results end.
    virtual void cancelAndFinishNow() = 0;
};

// What an engine needs of the speech layer for its locale.
struct SpeechAnalyzerBackend {
    // The audio format the locale's analyzer takes; nothing when it has none.
    std::function<std::optional<platform::speech::AudioFormat>(const platform::text::Locale&)> bestAvailableAudioFormat;
    // A new analyzer for the locale, reporting to `sink`. Never throws: a locale it cannot serve
    // gives an analyzer whose results end with that failure.
    std::function<std::unique_ptr<RunAnalyzer>(const platform::text::Locale&,
                                               std::shared_ptr<platform::speech::SpeechResultSink>)>
        makeAnalyzer;

    // pocketsphinx with the models of `catalog`.
    static SpeechAnalyzerBackend
    live(platform::speech::SpeechModelCatalog catalog = platform::speech::SpeechModelCatalog{});
};

namespace detail {

// An analyzer completion that resumes `handler` on its associated executor.
template <class Handler>
platform::speech::AnalyzerCompletion analyzerCompletion(Handler handler)
{
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](std::exception_ptr error) mutable {
        auto executor = work.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        work.reset();
    };
}

}  // namespace detail

// The analyzer's requests as Asio operations completing with the analyzer's error, if any.
template <class Token>
auto asyncFinalize(std::shared_ptr<RunAnalyzer> analyzer, std::optional<platform::speech::AudioTime> through,
                   Token&& token)
{
    return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
        [analyzer = std::move(analyzer), through](auto handler) {
            analyzer->finalize(through, detail::analyzerCompletion(std::move(handler)));
        },
        token);
}

template <class Token>
auto asyncFinalizeAndFinishThroughEndOfInput(std::shared_ptr<RunAnalyzer> analyzer, Token&& token)
{
    return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
        [analyzer = std::move(analyzer)](auto handler) {
            analyzer->finalizeAndFinishThroughEndOfInput(detail::analyzerCompletion(std::move(handler)));
        },
        token);
}

}  // namespace velmora::engines::apple
