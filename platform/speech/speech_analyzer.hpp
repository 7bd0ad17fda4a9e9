// A speech analyzer for one run: audio is queued from any thread and decoded on the analyzer's
// own thread, which reports volatile results while an utterance is heard and a final result when
// it ends (a long silence, a finalize request or the end of input). Result times count the audio
// the decoder received, at 16 kHz.
#pragma once

#include "platform/speech/analyzer_input.hpp"
#include "platform/speech/audio_time.hpp"
#include "platform/speech/decoder.hpp"
#include "platform/speech/speech_models.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::speech {

namespace detail {
struct AnalyzerState;
}

struct SpeechTranscriberResult {
    std::string text;
    AudioTimeRange range;  // timescale 16000: sample positions of the decoded audio
    bool isFinal = false;
    bool operator==(const SpeechTranscriberResult&) const = default;
};

class SpeechResultSink {
public:
    virtual ~SpeechResultSink() = default;
    // On the decode thread, in order. Must not block on the analyzer; an exception ends the
    // analysis with that error.
    virtual void onResult(const SpeechTranscriberResult& result) = 0;
    // Once, after the last result: null when the results ended (end of input or cancellation),
    // otherwise the failure (a SpeechError of the decoder, or the sink's own exception).
    virtual void onFinished(std::exception_ptr error) = 0;
    // On the decode thread after each step of decoding: the samples the decoder has received so
    // far. Progress where no result comes (silence, or audio queued behind a slow decoder).
    virtual void onDecoded(std::int64_t decodedSamples) { (void)decodedSamples; }
};

enum class InputYieldOutcome { enqueued, dropped, terminated };

struct InputYield {
    InputYieldOutcome outcome = InputYieldOutcome::enqueued;
    std::int64_t droppedFrames = 0;  // frames of the oldest input dropped to make room
    bool operator==(const InputYield&) const = default;
};

struct DecodeTimes {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

struct SpeechAnalyzerOptions {
    // Queued inputs; the oldest is dropped beyond this. Capture delivers chunks of 10 to 100 ms, so
    // this holds one to ten minutes of audio: a decoder behind the audio catches up long before.
    std::size_t inputCapacity = 6000;
    // Decoded samples between two looks at the partial result: five a second keeps captions live,
    // while each look costs a walk back over the whole utterance so far.
    std::int64_t partialInterval = 3200;
    // Queued samples from which the decoder searches faster, until a quarter of it is left: the
    // utterance under way ends there, so that the faster search takes over at once.
    std::int64_t hurryBacklog = 3 * 16000 / 2;
    // Below this share of a core while it decodes (a computer whose cores all run something else),
    // the decoder searches faster from the next utterance on, before it falls behind: the steady
    // search's end of an utterance alone then takes seconds. It searches steadily again from
    // `steadyCoreShare` on, once the queue is short. 0 never hurries for the share.
    double hurryCoreShare = 0.6;
    double steadyCoreShare = 0.8;
    // CPU and wall seconds the decode thread has used, read on it around each step; empty: its CPU
    // clock and the monotonic clock.
    std::function<DecodeTimes()> decodeTimes;
};

// Completes a request on the decode thread, or at once on the caller's thread when the analyzer
// has already finished. Null on success.
using AnalyzerCompletion = std::move_only_function<void(std::exception_ptr)>;

class SpeechAnalyzer {
public:
    // Starts the decode thread, which makes the decoder (loading the model) and then decodes.
    SpeechAnalyzer(DecoderFactory decoder, std::shared_ptr<SpeechResultSink> sink, SpeechAnalyzerOptions options = {});
    SpeechAnalyzer(const SpeechModel& model, std::shared_ptr<SpeechResultSink> sink,
                   SpeechAnalyzerOptions options = {});
    // Cancels; the decode thread winds down on its own and never blocks the caller.
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // Decode threads of the process that have not ended yet, each counted until it has let go of
    // everything it held (its sink among it): once none is left, none can post anywhere any more.
    static std::size_t decodeThreadsRunning();

    // Never blocks. A full queue drops its oldest input, whose frames then never reach the decoder
    // and never count on its clock. After the end of input or cancellation: `terminated`.
    InputYield appendInput(AnalyzerInput input);

    // Ends the current utterance once the decoder has received audio through `through` (absent:
    // every input appended before this call), or as soon as nothing is left queued, so dropped
    // input cannot hold it up; and never after a later request's place. The final result comes
    // before the completion.
    void finalize(std::optional<AudioTime> through, AnalyzerCompletion done);
    // Decodes what is queued, ends the utterance, ends the results; later input is refused.
    void finalizeAndFinishThroughEndOfInput(AnalyzerCompletion done);
    // Stops at the next step without decoding what is queued; pending requests fail with
    // SpeechError(cancelled) and the results end.
    void cancelAndFinishNow();

    // The same requests for Asio: the handler runs on its associated executor.
    template <class Token>
    auto asyncFinalize(std::optional<AudioTime> through, Token&& token);
    template <class Token>
    auto asyncFinalizeAndFinishThroughEndOfInput(Token&& token);

private:
    template <class Handler>
    static AnalyzerCompletion completionFor(Handler handler);

    std::shared_ptr<detail::AnalyzerState> state_;
};

template <class Handler>
AnalyzerCompletion SpeechAnalyzer::completionFor(Handler handler)
{
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](std::exception_ptr error) mutable {
        auto executor = work.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        work.reset();
    };
}

template <class Token>
auto SpeechAnalyzer::asyncFinalize(std::optional<AudioTime> through, Token&& token)
{
    return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
        [this, through](auto handler) { finalize(through, completionFor(std::move(handler))); }, token);
}

template <class Token>
auto SpeechAnalyzer::asyncFinalizeAndFinishThroughEndOfInput(Token&& token)
{
    return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
        [this](auto handler) { finalizeAndFinishThroughEndOfInput(completionFor(std::move(handler))); }, token);
}

}  // namespace velmora::platform::speech
