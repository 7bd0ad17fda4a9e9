// A scripted analyzer for the speech engine's tests: records what it is fed and asked, and emits
// exactly the results a test tells it to, on the test's thread.
#pragma once

#include "engines/apple/speech/run_analyzer.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::engines::apple::testing {

namespace speech = platform::speech;

inline speech::SpeechTranscriberResult result(const char* text, double startSeconds, double endSeconds, bool isFinal)
{
    const auto start = static_cast<std::int64_t>(startSeconds * 16000 + 0.5);
    const auto end = static_cast<std::int64_t>(endSeconds * 16000 + 0.5);
    return {text, {speech::AudioTime::samples(start, 16000), speech::AudioTime::samples(end - start, 16000)}, isFinal};
}

class FakeAnalyzer final : public RunAnalyzer {
public:
    explicit FakeAnalyzer(std::shared_ptr<speech::SpeechResultSink> sink = nullptr) : sink_(std::move(sink)) { }

    // What appendInput answers next (then `enqueued` again).
    std::deque<speech::InputYield> yields;
    // Emitted before a finalize completes; the argument is the finalize's `through`.
    std::function<std::vector<speech::SpeechTranscriberResult>(std::optional<speech::AudioTime>)> finalsOnFinalize;
    std::exception_ptr finalizeError;
    // When set, finalize completions wait for completeHeldFinalizes().
    bool holdFinalizes = false;

    speech::InputYield appendInput(speech::AnalyzerInput input) override
    {
        std::lock_guard lock(mutex_);
        inputs_.push_back(std::move(input));
        if (yields.empty())
            return {};
        auto next = yields.front();
        yields.pop_front();
        return next;
    }

    void finalize(std::optional<speech::AudioTime> through, speech::AnalyzerCompletion done) override
    {
        std::vector<speech::SpeechTranscriberResult> finals;
        {
            std::lock_guard lock(mutex_);
            finalizes_.push_back(through);
            inputsAtFinalizes_.push_back(inputs_.size());
            if (finalsOnFinalize)
                finals = finalsOnFinalize(through);
            if (holdFinalizes) {
                held_.push_back({std::move(finals), std::move(done)});
                return;
            }
        }
        for (const auto& each : finals)
            emit(each);
        done(finalizeError);
    }

    void completeHeldFinalizes()
    {
        std::vector<Held> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& each : held) {
            for (const auto& r : each.finals)
                emit(r);
            each.done(finalizeError);
        }
    }

    void finalizeAndFinishThroughEndOfInput(speech::AnalyzerCompletion done) override
    {
        {
            std::lock_guard lock(mutex_);
            inputFinished_ = true;
        }
        end(nullptr);
        done(nullptr);
    }

    void cancelAndFinishNow() override
    {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        end(nullptr);
    }

    void emit(const speech::SpeechTranscriberResult& r)
    {
        if (sink_)
            sink_->onResult(r);
    }

    // Ends the results (once).
    void end(std::exception_ptr error)
    {
        {
            std::lock_guard lock(mutex_);
            if (ended_)
                return;
            ended_ = true;
        }
        if (sink_)
            sink_->onFinished(error);
    }

    std::vector<speech::AnalyzerInput> inputs() const
    {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    std::int64_t fedFrames() const
    {
        std::lock_guard lock(mutex_);
        std::int64_t frames = 0;
        for (const auto& input : inputs_)
            frames += input.frameLength();
        return frames;
    }
    std::vector<std::optional<speech::AudioTime>> finalizes() const
    {
        std::lock_guard lock(mutex_);
        return finalizes_;
    }
    // How many inputs had been appended when each finalize was asked for.
    std::vector<std::size_t> inputsAtFinalizes() const
    {
        std::lock_guard lock(mutex_);
        return inputsAtFinalizes_;
    }
    std::size_t heldFinalizes() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    bool cancelled() const
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool inputFinished() const
    {
        std::lock_guard lock(mutex_);
        return inputFinished_;
    }

private:
    struct Held {
        std::vector<speech::SpeechTranscriberResult> finals;
        speech::AnalyzerCompletion done;
    };

    std::shared_ptr<speech::SpeechResultSink> sink_;
    mutable std::mutex mutex_;
    std::vector<speech::AnalyzerInput> inputs_;
    std::vector<std::optional<speech::AudioTime>> finalizes_;
    std::vector<std::size_t> inputsAtFinalizes_;
    std::vector<Held> held_;
    bool inputFinished_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
};

// A backend whose analyzers are FakeAnalyzers the test can reach.
struct FakeBackend {
    std::optional<speech::AudioFormat> format = speech::analyzerAudioFormat;
    std::function<void(FakeAnalyzer&)> configure;
    std::vector<std::shared_ptr<FakeAnalyzer>> made;

    // Analyzers are handed out through a proxy so the test keeps its own reference.
    class Proxy final : public RunAnalyzer {
    public:
        explicit Proxy(std::shared_ptr<FakeAnalyzer> fake) : fake_(std::move(fake)) { }
        speech::InputYield appendInput(speech::AnalyzerInput input) override
        {
            return fake_->appendInput(std::move(input));
        }
        void finalize(std::optional<speech::AudioTime> through, speech::AnalyzerCompletion done) override
        {
            fake_->finalize(through, std::move(done));
        }
        void finalizeAndFinishThroughEndOfInput(speech::AnalyzerCompletion done) override
        {
            fake_->finalizeAndFinishThroughEndOfInput(std::move(done));
        }
        void cancelAndFinishNow() override { fake_->cancelAndFinishNow(); }

    private:
        std::shared_ptr<FakeAnalyzer> fake_;
    };

    SpeechAnalyzerBackend backend()
    {
        return {
            [this](const platform::text::Locale&) { return format; },
            [this](const platform::text::Locale&,
                   std::shared_ptr<speech::SpeechResultSink> sink) -> std::unique_ptr<RunAnalyzer> {
                auto fake = std::make_shared<FakeAnalyzer>(std::move(sink));
                if (configure)
                    configure(*fake);
                made.push_back(fake);
                return std::make_unique<Proxy>(fake);
            },
        };
    }
};

}  // namespace velmora::engines::apple::testing
