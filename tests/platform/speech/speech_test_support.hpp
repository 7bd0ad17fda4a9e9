// Test helpers for the speech analyzer: a recording result sink and a scripted decoder.
#pragma once

#include "platform/speech/decoder.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_error.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::speech {

inline void PrintTo(const SpeechTranscriberResult& result, std::ostream* os)
{
    *os << (result.isFinal ? "final" : "volatile") << " \"" << result.text << "\" [" << result.range.start.value << ", "
        << result.range.end().value << ")/" << result.range.start.timescale;
}

}  // namespace velmora::platform::speech

namespace velmora::platform::speech::testing {

// Past a model load and a decode on a machine with every core busy several times over.
inline constexpr auto waitLimit = std::chrono::seconds(90);

// Records results and completions in the order they happen.
class RecordingSink final : public SpeechResultSink {
public:
    void onResult(const SpeechTranscriberResult& result) override
    {
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        log_.push_back((result.isFinal ? "final:" : "volatile:") + result.text);
    }

    void onFinished(std::exception_ptr error) override
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            error_ = error;
            log_.push_back("finished");
        }
        changed_.notify_all();
    }

    void onDecoded(std::int64_t decodedSamples) override
    {
        std::lock_guard lock(mutex_);
        decoded_ = decodedSamples;
    }
    std::int64_t decoded() const
    {
        std::lock_guard lock(mutex_);
        return decoded_;
    }

    void note(std::string entry)
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
    }

    bool waitFinished()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, waitLimit, [&] { return finished_; });
    }

    std::vector<SpeechTranscriberResult> results() const
    {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::string> log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::exception_ptr error() const
    {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SpeechTranscriberResult> results_;
    std::vector<std::string> log_;
    bool finished_ = false;
    std::int64_t decoded_ = 0;
    std::exception_ptr error_;
};

// A completion that can be waited for; it notes itself in the sink's log when it runs.
struct Completion {
    std::shared_ptr<std::promise<std::exception_ptr>> promise = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> future = promise->get_future();

    AnalyzerCompletion callback(RecordingSink& sink, std::string name)
    {
        return [promise = promise, &sink, name = std::move(name)](std::exception_ptr error) {
            sink.note(name);
            promise->set_value(error);
        };
    }

    bool ready() { return future.wait_for(waitLimit) == std::future_status::ready; }
};

inline std::optional<SpeechErrorCode> errorCode(std::exception_ptr error)
{
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const SpeechError& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

// What the scripted decoder answers, by the number of samples it has received so far.
struct DecoderScript {
    std::function<bool(std::int64_t)> inSpeech = [](std::int64_t) { return false; };
    std::function<DecoderHypothesis(std::int64_t)> partial = [](std::int64_t) { return DecoderHypothesis{}; };
    std::function<DecoderHypothesis(std::int64_t)> final = [](std::int64_t) { return DecoderHypothesis{}; };
    std::function<void(std::int64_t)> beforeProcess = [](std::int64_t) {};
    bool failLoad = false;

    // What happened, for the test to read after the analyzer finished.
    std::mutex mutex;
    std::vector<std::int16_t> received;
    std::vector<std::int64_t> utteranceEnds;
    std::vector<std::pair<bool, std::int64_t>> hurries;  // setHurried calls and the samples decoded then

    // Holds the decoder's load until opened, so a test can queue work before decoding starts.
    std::promise<void> loadGate;
    std::shared_future<void> loadOpened = loadGate.get_future().share();
    bool gated = false;
    void openLoad() { loadGate.set_value(); }
};

class ScriptedDecoder final : public Decoder {
public:
    explicit ScriptedDecoder(std::shared_ptr<DecoderScript> script) : script_(std::move(script)) { }

    std::int64_t samplesPerFrame() const override { return 160; }
    void startUtterance() override { }
    void process(std::span<const std::int16_t> samples) override
    {
        script_->beforeProcess(decoded_);
        decoded_ += static_cast<std::int64_t>(samples.size());
        std::lock_guard lock(script_->mutex);
        script_->received.insert(script_->received.end(), samples.begin(), samples.end());
    }
    bool inSpeech() const override { return script_->inSpeech(decoded_); }
    DecoderHypothesis partialHypothesis() override { return script_->partial(decoded_); }
    DecoderHypothesis endUtterance() override
    {
        {
            std::lock_guard lock(script_->mutex);
            script_->utteranceEnds.push_back(decoded_);
        }
        return script_->final(decoded_);
    }

    void setHurried(bool hurried) override
    {
        std::lock_guard lock(script_->mutex);
        script_->hurries.emplace_back(hurried, decoded_);
    }

private:
    std::shared_ptr<DecoderScript> script_;
    std::int64_t decoded_ = 0;
};

inline DecoderFactory scriptedFactory(std::shared_ptr<DecoderScript> script)
{
    return [script]() -> std::unique_ptr<Decoder> {
        if (script->gated) {
            script->loadOpened.wait();
        }
        if (script->failLoad) {
            throw SpeechError(SpeechErrorCode::modelLoadFailed);
        }
        return std::make_unique<ScriptedDecoder>(script);
    };
}

inline AudioTimeRange sampleRange(std::int64_t start, std::int64_t end)
{
    return {AudioTime::samples(start, 16000), AudioTime::samples(end - start, 16000)};
}

inline AnalyzerInput samplesOf(std::size_t count, std::int16_t value = 1)
{
    return AnalyzerInput{std::vector<std::int16_t>(count, value)};
}

}  // namespace velmora::platform::speech::testing
