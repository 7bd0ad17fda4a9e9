#include "platform/speech/speech_analyzer.hpp"

#include "platform/speech/pocketsphinx_decoder.hpp"
#include "platform/speech/speech_error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

namespace velmora::platform::speech {

namespace {

std::atomic<std::size_t> decodeThreads{0};

struct QueuedInput {
    std::vector<std::int16_t> samples;
    std::uint64_t sequence = 0;
};

struct FinalizeRequest {
    std::optional<std::int64_t> throughSample;  // absent: through input `lastSequence`
    std::uint64_t lastSequence = 0;
    AnalyzerCompletion done;
};

struct SampleSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Completions run on the decode thread, where an exception has nowhere to go: a completion that
// throws must not end the decoding of other requests.
void complete(AnalyzerCompletion& done, std::exception_ptr error) noexcept
{
    try {
        done(error);
    } catch (...) {
    }
}

DecodeTimes threadDecodeTimes()
{
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    return {static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9,
            std::chrono::duration<double>(wall).count()};
}

// The share of a core the decode thread got while it had work, over its last few seconds of work:
// on a computer whose cores are all busy it waits for a core for most of each step.
class CoreShare {
public:
    void add(double cpuSeconds, double wallSeconds)
    {
        if (!(wallSeconds > 0) || !(cpuSeconds >= 0)) {
            return;
        }
        const double kept = std::exp(-wallSeconds / window);
        cpu_ = cpu_ * kept + cpuSeconds;
        wall_ = wall_ * kept + wallSeconds;
    }
    // None until enough work was measured to tell.
    std::optional<double> share() const
    {
        if (wall_ < enough) {
            return std::nullopt;
        }
        return cpu_ / wall_;
    }

private:
    static constexpr double window = 3;
    static constexpr double enough = 0.3;
    double cpu_ = 0;
    double wall_ = 0;
};

}  // namespace

namespace detail {

struct AnalyzerState {
    AnalyzerState(DecoderFactory factory, std::shared_ptr<SpeechResultSink> sink, SpeechAnalyzerOptions options)
        : factory(std::move(factory)), sink(std::move(sink)), options(options)
    {
        this->options.inputCapacity = std::max<std::size_t>(this->options.inputCapacity, 1);
    }

    const DecoderFactory factory;
    const std::shared_ptr<SpeechResultSink> sink;
    SpeechAnalyzerOptions options;

    std::mutex mutex;
    // The decode thread is a plain thread that sleeps until there is work: a condition variable is
    // its wake-up, never used by callers to wait.
    std::condition_variable wake;
    std::deque<QueuedInput> queue;
    std::uint64_t nextSequence = 1;
    std::deque<FinalizeRequest> finalizes;
    std::vector<AnalyzerCompletion> finishes;
    std::int64_t processed = 0;  // samples the decoder has received
    std::int64_t queuedSamples = 0;  // samples in `queue`
    bool inputFinished = false;
    bool cancelled = false;
    bool finished = false;

    bool hasWork() const { return cancelled || !queue.empty() || !finalizes.empty() || inputFinished; }

    // The request that ends the utterance now, if any. The first is due once it is, or once a later
    // request at a place in the input is: after dropped input, a time reaches further on the
    // decoder's clock than the input appended before its request, and waiting for it would end the
    // utterance only within input appended later, past a later request's place (at a source
    // switch, within the new source's audio). A later request through a time already decoded is
    // due on its own, ahead of an earlier one whose place still lies ahead: serving the earlier one
    // there would end its utterance too soon and leave its own place (a source switch) without an
    // end, so that one utterance held the audio of both sources.
    std::optional<std::size_t> dueFinalize() const
    {
        if (finalizes.empty()) {
            return std::nullopt;
        }
        if (isDue(finalizes.front())) {
            return 0;
        }
        for (std::size_t i = 1; i < finalizes.size(); ++i) {
            if (!finalizes[i].throughSample && isDue(finalizes[i])) {
                return 0;
            }
        }
        for (std::size_t i = 1; i < finalizes.size(); ++i) {
            if (isDue(finalizes[i])) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Samples the decoder may take before the nearest pending time, so that its utterance ends
    // exactly there.
    std::optional<std::int64_t> samplesToNextTime() const
    {
        std::optional<std::int64_t> nearest;
        for (const auto& request : finalizes) {
            if (request.throughSample && *request.throughSample > processed) {
                nearest = std::min(nearest.value_or(*request.throughSample), *request.throughSample);
            }
        }
        if (!nearest) {
            return std::nullopt;
        }
        return *nearest - processed;
    }

    bool isDue(const FinalizeRequest& request) const
    {
        if (queue.empty()) {
            return true;
        }
        return request.throughSample ? processed >= *request.throughSample
                                     : queue.front().sequence > request.lastSequence;
    }
};

}  // namespace detail

namespace {

// Everything the decode thread owns; lives and dies on that thread.
class DecodeLoop {
public:
    explicit DecodeLoop(std::shared_ptr<detail::AnalyzerState> state) : state_(std::move(state)) { }

    void run()
    {
        try {
            decoder_ = state_->factory();
            samplesPerFrame_ = decoder_->samplesPerFrame();
            decoder_->startUtterance();
            loop();
        } catch (...) {
            finish(std::current_exception());
        }
    }

private:
    enum class StepKind { decode, finalize, endOfInput, cancel };

    struct Step {
        StepKind kind = StepKind::cancel;
        std::vector<std::int16_t> samples;
        AnalyzerCompletion done;
    };

    void loop()
    {
        for (;;) {
            Step step = nextStep();
            const DecodeTimes before = decodeTimes();
            switch (step.kind) {
            case StepKind::cancel: finish(nullptr); return;
            case StepKind::endOfInput:
                endUtterance(false);
                finish(nullptr);
                return;
            case StepKind::finalize: {
                endUtterance(true);
                const DecodeTimes after = decodeTimes();
                share_.add(after.cpuSeconds - before.cpuSeconds, after.wallSeconds - before.wallSeconds);
                complete(step.done, nullptr);
                break;
            }
            case StepKind::decode: {
                decode(step.samples);
                std::int64_t queued = 0;
                {
                    std::lock_guard lock(state_->mutex);
                    state_->processed = decoded_;
                    queued = state_->queuedSamples;
                }
                const DecodeTimes after = decodeTimes();
                share_.add(after.cpuSeconds - before.cpuSeconds, after.wallSeconds - before.wallSeconds);
                updateHurry(queued);
                state_->sink->onDecoded(decoded_);
                break;
            }
            }
        }
    }

    DecodeTimes decodeTimes() const
    {
        return state_->options.decodeTimes ? state_->options.decodeTimes() : threadDecodeTimes();
    }

    Step nextStep()
    {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.hasWork(); });
        Step step;
        if (s.cancelled) {
            return step;
        }
        if (const auto due = s.dueFinalize()) {
            step.kind = StepKind::finalize;
            const auto at = s.finalizes.begin() + static_cast<std::ptrdiff_t>(*due);
            step.done = std::move(at->done);
            s.finalizes.erase(at);
            return step;
        }
        if (!s.queue.empty()) {
            step.kind = StepKind::decode;
            QueuedInput& front = s.queue.front();
            auto take = static_cast<std::int64_t>(front.samples.size());
            // Stop exactly at a pending finalize's time, so its utterance ends there.
            if (const auto beforeTime = s.samplesToNextTime()) {
                take = std::min(take, *beforeTime);
            }
            s.queuedSamples -= take;
            if (take < static_cast<std::int64_t>(front.samples.size())) {
                step.samples.assign(front.samples.begin(), front.samples.begin() + take);
                front.samples.erase(front.samples.begin(), front.samples.begin() + take);
            } else {
                step.samples = std::move(front.samples);
                s.queue.pop_front();
            }
            return step;
        }
        step.kind = StepKind::endOfInput;  // hasWork() with nothing queued and nothing due
        return step;
    }

    // Behind the audio by more than a second or two, or on a core it gets only a small share of,
    // the decoder takes its faster search until the queue is short again and it gets most of a
    // core: captions keep up instead of falling behind and dropping audio on a busy computer.
    void updateHurry(std::int64_t queuedSamples)
    {
        const auto& options = state_->options;
        const std::optional<double> share = share_.share();
        const bool behind = queuedSamples >= options.hurryBacklog;
        const bool starved = share && *share < options.hurryCoreShare;
        const bool caughtUp =
            queuedSamples <= options.hurryBacklog / 4 && (!share || *share >= options.steadyCoreShare);
        if (!hurried_ && (behind || starved)) {
            hurried_ = true;
        } else if (hurried_ && caughtUp) {
            hurried_ = false;
        } else {
            return;
        }
        decoder_->setHurried(hurried_);
        // Behind, the utterance under way ends here rather than at its pause, so that the faster
        // search takes over at once and not only after the sentence. Not yet behind, the sentence
        // keeps its steady search to its end.
        if (hurried_ && behind && decoded_ > utteranceStart_) {
            endUtterance(true);
        }
    }

    void decode(std::span<const std::int16_t> samples)
    {
        decoder_->process(samples);
        decoded_ += static_cast<std::int64_t>(samples.size());
        sincePartial_ += static_cast<std::int64_t>(samples.size());
        const bool inSpeech = decoder_->inSpeech();
        if (wasInSpeech_ && !inSpeech) {
            wasInSpeech_ = false;
            endUtterance(true);
            return;
        }
        wasInSpeech_ = inSpeech;
        if (sincePartial_ < state_->options.partialInterval) {
            return;
        }
        sincePartial_ = 0;
        DecoderHypothesis partial = decoder_->partialHypothesis();
        if (partial.text.empty() || partial.text == volatileText_) {
            return;
        }
        volatileSpan_ = spanOf(partial.words);
        volatileText_ = partial.text;
        emit({partial.text, rangeOf(*volatileSpan_), false});
    }

    void endUtterance(bool startNext)
    {
        DecoderHypothesis final = decoder_->endUtterance();
        // A final must close what the last volatile result showed: when the decoder withdraws every
        // word at the end, that volatile text stands, and a final never ends before it.
        std::string text = final.text.empty() ? volatileText_ : final.text;
        if (!text.empty()) {
            SampleSpan span = final.text.empty() && volatileSpan_ ? *volatileSpan_ : spanOf(final.words);
            if (volatileSpan_) {
                span.end = std::max(span.end, volatileSpan_->end);
            }
            emit({std::move(text), rangeOf(span), true});
        }
        volatileText_.clear();
        volatileSpan_.reset();
        sincePartial_ = 0;
        if (startNext) {
            decoder_->startUtterance();
            utteranceStart_ = decoded_;
        }
    }

    // Word frames to decoded samples, kept inside this utterance's audio so that audio before the
    // utterance (a previous source's, or leading silence) is never part of a result.
    SampleSpan spanOf(const std::optional<FrameSpan>& words) const
    {
        if (!words) {
            return {utteranceStart_, decoded_};
        }
        const std::int64_t end = std::clamp((words->last + 1) * samplesPerFrame_, utteranceStart_, decoded_);
        const std::int64_t start = std::clamp(words->first * samplesPerFrame_, utteranceStart_, end);
        return {start, end};
    }

    static AudioTimeRange rangeOf(SampleSpan span)
    {
        return {AudioTime::samples(span.start, analyzerSampleRate),
                AudioTime::samples(span.end - span.start, analyzerSampleRate)};
    }

    void emit(const SpeechTranscriberResult& result) { state_->sink->onResult(result); }

    void finish(std::exception_ptr error)
    {
        auto& s = *state_;
        std::deque<FinalizeRequest> finalizes;
        std::vector<AnalyzerCompletion> finishes;
        bool cancelled = false;
        {
            std::lock_guard lock(s.mutex);
            s.finished = true;
            cancelled = s.cancelled;
            finalizes.swap(s.finalizes);
            finishes.swap(s.finishes);
            s.queue.clear();
            s.queuedSamples = 0;
        }
        try {
            s.sink->onFinished(error);
        } catch (...) {
        }
        const std::exception_ptr interrupted = error ? error
            : cancelled                              ? std::make_exception_ptr(SpeechError(SpeechErrorCode::cancelled))
                                                     : nullptr;
        for (auto& request : finalizes) {
            complete(request.done, interrupted);
        }
        for (auto& done : finishes) {
            complete(done, interrupted);
        }
    }

    std::shared_ptr<detail::AnalyzerState> state_;
    std::unique_ptr<Decoder> decoder_;
    std::int64_t samplesPerFrame_ = 160;
    std::int64_t decoded_ = 0;
    std::int64_t utteranceStart_ = 0;
    std::int64_t sincePartial_ = 0;
    bool wasInSpeech_ = false;
    bool hurried_ = false;
    CoreShare share_;
    std::string volatileText_;
    std::optional<SampleSpan> volatileSpan_;  // of the utterance's last volatile result
};

}  // namespace

SpeechAnalyzer::SpeechAnalyzer(DecoderFactory decoder, std::shared_ptr<SpeechResultSink> sink,
                               SpeechAnalyzerOptions options)
    : state_(std::make_shared<detail::AnalyzerState>(std::move(decoder), std::move(sink), options))
{
    // Detached: the thread holds the state, so dropping the analyzer never waits for a model load
    // or a decode step.
    ++decodeThreads;
    std::thread([state = state_]() mutable {
        ::pthread_setname_np(::pthread_self(), "velmora-speech");
        {
            auto owned = std::move(state);
            DecodeLoop(owned).run();
        }
        // The decoder's model and search memory came from this thread's allocator arena, which
        // keeps freed pages: hand them back, so that the process shrinks to its idle size again.
        ::malloc_trim(0);
        --decodeThreads;
    }).detach();
}

std::size_t SpeechAnalyzer::decodeThreadsRunning() { return decodeThreads.load(); }

SpeechAnalyzer::SpeechAnalyzer(const SpeechModel& model, std::shared_ptr<SpeechResultSink> sink,
                               SpeechAnalyzerOptions options)
    : SpeechAnalyzer(pocketSphinxDecoderFactory(model), std::move(sink), options)
{
}

SpeechAnalyzer::~SpeechAnalyzer() { cancelAndFinishNow(); }

InputYield SpeechAnalyzer::appendInput(AnalyzerInput input)
{
    auto& s = *state_;
    InputYield yield;
    {
        std::lock_guard lock(s.mutex);
        if (s.inputFinished || s.cancelled || s.finished) {
            return {InputYieldOutcome::terminated, 0};
        }
        if (input.samples.empty()) {
            return yield;
        }
        if (s.queue.size() >= s.options.inputCapacity) {
            yield = {InputYieldOutcome::dropped, static_cast<std::int64_t>(s.queue.front().samples.size())};
            s.queuedSamples -= yield.droppedFrames;
            s.queue.pop_front();
        }
        s.queuedSamples += static_cast<std::int64_t>(input.samples.size());
        s.queue.push_back({std::move(input.samples), s.nextSequence++});
    }
    s.wake.notify_one();
    return yield;
}

void SpeechAnalyzer::finalize(std::optional<AudioTime> through, AnalyzerCompletion done)
{
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.finished) {
            std::optional<std::int64_t> throughSample;
            if (through) {
                throughSample = through->samplesCeil(analyzerSampleRate);
            }
            s.finalizes.push_back({throughSample, s.nextSequence - 1, std::move(done)});
            done = nullptr;
        }
    }
    if (done) {
        done(nullptr);  // nothing is left to finalize
        return;
    }
    s.wake.notify_one();
}

void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput(AnalyzerCompletion done)
{
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.finished) {
            s.inputFinished = true;
            s.finishes.push_back(std::move(done));
            done = nullptr;
        }
    }
    if (done) {
        done(nullptr);
        return;
    }
    s.wake.notify_one();
}

void SpeechAnalyzer::cancelAndFinishNow()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_one();
}

}  // namespace velmora::platform::speech
