#include "engines/apple/speech/analyzer_core.hpp"

#include "engines/apple/speech/result_attribution.hpp"
#include "engines/apple/speech/transcription_error.hpp"
#include "platform/log/log.hpp"
#include "platform/speech/speech_error.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>
#include <utility>

namespace velmora::engines::apple {

namespace speech = platform::speech;
using Core = SpeechAnalyzerEngine::Core;

namespace {

// One analyzer result with the scope of the audio it was decoded from, as the analyzer's thread
// knew it when the result came.
struct DecodedResult {
    speech::SpeechTranscriberResult result;
    std::optional<SourceScope> scope;
};

// Hands the analyzer's results from its decode thread to the run's result loop.
class ResultStreamSink final : public speech::SpeechResultSink {
public:
    ResultStreamSink(runtime::AsyncThrowingStream<DecodedResult>::Continuation results,
                     std::shared_ptr<DecodedScope> decoded, std::shared_ptr<FedWatermark> watermark)
        : results_(std::move(results)), decoded_(std::move(decoded)), watermark_(std::move(watermark))
    {
    }

    void onResult(const speech::SpeechTranscriberResult& result) override
    {
        results_.yield(DecodedResult{result, decoded_->current()});
    }
    void onFinished(std::exception_ptr error) override { results_.finish(error); }
    void onDecoded(std::int64_t decodedSamples) override { watermark_->setAnalyzedFrames(decodedSamples); }

private:
    runtime::AsyncThrowingStream<DecodedResult>::Continuation results_;
    std::shared_ptr<DecodedScope> decoded_;
    std::shared_ptr<FedWatermark> watermark_;
};

// The error's type (and code) for a log line; never its message, which may hold a path.
std::string errorName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const speech::SpeechError& e) {
        return "SpeechError." + std::string(speech::toString(e.code()));
    } catch (const std::exception& e) {
        return boost::core::demangle(typeid(e).name());
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

Core::Core(runtime::Executor executor, platform::text::Locale locale, SpeechAnalyzerBackend backend)
    : Actor(executor), executor_(std::move(executor)), locale_(std::move(locale)), backend_(std::move(backend))
{
}

runtime::Awaitable<bool> Core::finalize(std::int64_t generation, std::optional<speech::AudioTime> through)
{
    return onStrand([this, self = shared_from_this(), generation, through]() -> runtime::Awaitable<bool> {
        if (generation != latestGeneration_ || !analyzer_)
            co_return true;
        // The analyzer may be replaced while this waits; finalize the one of this generation.
        auto analyzer = analyzer_;
        std::exception_ptr error;
        try {
            // A named operation: GCC 12 destroys the arguments of a co_await expression twice when the
            // awaited work throws.
            auto finalizing = asyncFinalize(analyzer, through, boost::asio::use_awaitable);
            co_await std::move(finalizing);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error)
            co_return true;
        log::info(log::Category::asr, "analyzer finalize threw generation={} error={}", generation, errorName(error));
        co_return false;
    });
}

runtime::Awaitable<void> Core::run(SpeechRun run)
{
    return onStrand(
        [self = shared_from_this(), run = std::move(run)]() mutable { return self->runOnStrand(std::move(run)); });
}

runtime::Awaitable<void> Core::runOnStrand(SpeechRun run)
{
    // A consumer that gives up cancels the run's task at any point: no await here may throw for that,
    // or the control would never retire and its callers would wait for ever. The result loop checks
    // for cancellation itself.
    co_await boost::asio::this_coro::throw_if_cancelled(false);

    const std::int64_t generation = run.generation;
    const auto control = run.control;
    if (latestGeneration_ >= generation) {
        // A newer run already started: this one never gets an analyzer.
        co_await control->retire();
        run.events.finish();
        co_return;
    }

    auto old = std::exchange(activeControl_, control);
    latestGeneration_ = generation;
    auto [results, resultSink] = runtime::AsyncThrowingStream<DecodedResult>::make();
    auto decoded = std::make_shared<DecodedScope>();
    const std::shared_ptr<RunAnalyzer> analyzer =
        backend_.makeAnalyzer(locale_, std::make_shared<ResultStreamSink>(resultSink, decoded, run.watermark));
    // A previous run's analyzer is no longer ours; its own run keeps using it.
    analyzer_ = analyzer;
    if (old)
        co_await old->retire();
    auto attaching = control->attach(shared_from_this());
    co_await std::move(attaching);

    const auto format = backend_.bestAvailableAudioFormat(locale_);
    if (!format) {
        run.events.finish(std::make_exception_ptr(TranscriptionError(TranscriptionErrorCode::noCompatibleAudioFormat)));
        // The analyzer runs from the moment it is made: stop it, it will never get audio.
        analyzer->cancelAndFinishNow();
        co_await control->retire();
        clearIfCurrent(analyzer, generation, control);
        co_return;
    }

    auto mapper = std::make_shared<TimelineMapper>();
    auto timeline = std::make_shared<SourceIdentityTimeline>();
    run.watermark->setSampleRate(format->sampleRate);
    AnalyzerFeed feed(*format, {run.watermark, run.admission, mapper, timeline, decoded}, analyzer);
    auto feeder = runtime::Task<void>::spawn(
        executor_, [feed = std::move(feed), audio = std::move(run.audio), analyzer, generation]() mutable {
            return feedAnalyzer(std::move(feed), std::move(audio), analyzer, generation);
        });

    std::exception_ptr failure;
    try {
        const ResultAttributionRecords records{*timeline, *mapper, *run.identities, *run.fence};
        for (;;) {
            if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                throw runtime::CancellationError{};
            auto result = co_await results.next();
            if (!result)
                break;
            if (auto event = attributeResult(result->result, records, result->scope))
                run.events.yield(std::move(*event));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = failure && runtime::isCancellation(failure);

    if (!failure) {
        // The feeder ends with the audio.
        run.events.finish();
    } else if (cancelled) {
        analyzer->cancelAndFinishNow();
        run.events.finish();
    } else {
        feeder.cancel();
        analyzer->cancelAndFinishNow();
        run.events.finish(failure);
    }
    co_await control->retire();
    clearIfCurrent(analyzer, generation, control);
}

void Core::clearIfCurrent(const std::shared_ptr<RunAnalyzer>& analyzer, std::int64_t generation,
                          const std::shared_ptr<RunControl>& control)
{
    if (latestGeneration_ != generation || analyzer_ != analyzer || activeControl_ != control)
        return;
    analyzer_.reset();
    activeControl_.reset();
}

runtime::Awaitable<void> feedAnalyzer(AnalyzerFeed feed, runtime::AsyncStream<core::AudioChunk> audio,
                                      std::shared_ptr<RunAnalyzer> analyzer, std::int64_t generation)
{
    try {
        while (auto chunk = co_await audio.next())
            feed.feed(*chunk);
    } catch (...) {
        // Cancelled: the run failed. The analyzer is told that the input ended all the same.
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    std::exception_ptr error;
    try {
        auto finishing = asyncFinalizeAndFinishThroughEndOfInput(analyzer, boost::asio::use_awaitable);
        co_await std::move(finishing);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        log::info(log::Category::asr, "finish-through-end threw generation={} error={}", generation, errorName(error));
}

}  // namespace velmora::engines::apple
