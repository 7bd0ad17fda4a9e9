// The analyzer's queue, utterances, time ranges and requests, over a scripted decoder.
#include "speech_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace velmora::platform::speech {
namespace {

using testing::Completion;
using testing::DecoderScript;
using testing::errorCode;
using testing::RecordingSink;
using testing::sampleRange;
using testing::samplesOf;
using testing::scriptedFactory;

DecoderHypothesis words(std::string text, std::int64_t firstFrame, std::int64_t lastFrame)
{
    return {std::move(text), FrameSpan{firstFrame, lastFrame}};
}

struct Harness {
    std::shared_ptr<DecoderScript> script = std::make_shared<DecoderScript>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    std::unique_ptr<SpeechAnalyzer> start(SpeechAnalyzerOptions options = {.partialInterval = 1600})
    {
        return std::make_unique<SpeechAnalyzer>(scriptedFactory(script), sink, options);
    }

    void finishInput(SpeechAnalyzer& analyzer)
    {
        Completion done;
        analyzer.finalizeAndFinishThroughEndOfInput(done.callback(*sink, "finish"));
        ASSERT_TRUE(done.ready());
        EXPECT_EQ(done.future.get(), nullptr);
        ASSERT_TRUE(sink->waitFinished());
    }

    std::vector<std::int64_t> utteranceEnds()
    {
        std::lock_guard lock(script->mutex);
        return script->utteranceEnds;
    }
};

// Two utterances split by the decoder's voice activity: volatile results only when the text
// changes, a final when speech ends, ranges from word frames kept inside their utterance.
TEST(SpeechAnalyzer, reportsVolatileAndFinalResultsPerUtterance)
{
    Harness h;
    h.script->inSpeech = [](std::int64_t at) { return (at >= 1600 && at < 8000) || (at >= 11200 && at < 14400); };
    h.script->partial = [](std::int64_t at) -> DecoderHypothesis {
        if (at >= 12800 && at < 14400)
            return words("park", 72, 79);
        if (at >= 6400 && at < 8000)
            return words("hello world", 12, 38);
        if (at >= 3200 && at < 8000)
            return words("hello", 12, 18);
        return {};
    };
    h.script->final = [](std::int64_t at) -> DecoderHypothesis {
        if (at == 8000)
            return words("hello world", 12, 44);
        // Word frames reaching back before the utterance began (into the first one's audio).
        if (at == 14400)
            return words("the park", 40, 85);
        return {};
    };
    auto analyzer = h.start();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(analyzer->appendInput(samplesOf(1600)).outcome, InputYieldOutcome::enqueued);
    }
    h.finishInput(*analyzer);

    const std::vector<SpeechTranscriberResult> expected{
        {"hello", sampleRange(1920, 3040), false},      {"hello world", sampleRange(1920, 6240), false},
        {"hello world", sampleRange(1920, 7200), true}, {"park", sampleRange(11520, 12800), false},
        {"the park", sampleRange(8000, 13760), true},
    };
    EXPECT_EQ(h.sink->results(), expected);
    EXPECT_EQ(h.sink->error(), nullptr);
    EXPECT_EQ(h.sink->log().back(), "finish");
    // The decoder's progress reaches the sink, silence included.
    EXPECT_EQ(h.sink->decoded(), 16000);
}

// The final closes what the last volatile result showed, even when the decoder ends with less.
TEST(SpeechAnalyzer, finalCoversTheLastVolatileResult)
{
    struct Case {
        const char* name;
        DecoderHypothesis final;
        SpeechTranscriberResult expected;
    };
    const Case cases[] = {
        {"words withdrawn", {}, {"oh hello", sampleRange(1920, 3040), true}},
        {"shorter final", words("oh", 12, 14), {"oh", sampleRange(1920, 3040), true}},
        {"later final", words("hello", 15, 16), {"hello", sampleRange(2400, 3040), true}},
        {"longer final", words("oh hello there", 10, 25), {"oh hello there", sampleRange(1600, 4160), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script->inSpeech = [](std::int64_t at) { return at >= 1600 && at < 4800; };
        h.script->partial = [](std::int64_t at) {
            return at >= 3200 && at < 4800 ? words("oh hello", 12, 18) : DecoderHypothesis{};
        };
        h.script->final = [&](std::int64_t at) { return at == 4800 ? c.final : DecoderHypothesis{}; };
        auto analyzer = h.start();
        for (int i = 0; i < 4; ++i) {
            analyzer->appendInput(samplesOf(1600));
        }
        h.finishInput(*analyzer);
        const auto results = h.sink->results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1], c.expected);
    }
}

// Where the utterance ends for a finalize queued before decoding starts, after 16000 samples
// appended (then 8000 more after the request).
TEST(SpeechAnalyzer, finalizeEndsTheUtteranceAtItsTime)
{
    struct Case {
        const char* name;
        std::optional<AudioTime> through;
        std::int64_t expectedEnd;
    };
    const Case cases[] = {
        {"half a second", AudioTime{1, 2}, 8000},
        {"between samples rounds up", AudioTime{1, 3}, 5334},
        {"other timescale", AudioTime{441, 44100}, 160},
        {"no time: what was appended before", std::nullopt, 16000},
        {"beyond the audio: when the queue runs dry", AudioTime{10, 1}, 24000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script->gated = true;
        h.script->final = [](std::int64_t at) { return words("go", 0, at / 160 + 20); };
        auto analyzer = h.start();
        analyzer->appendInput(samplesOf(10000));
        analyzer->appendInput(samplesOf(6000));
        Completion finalized;
        analyzer->finalize(c.through, finalized.callback(*h.sink, "finalized"));
        analyzer->appendInput(samplesOf(8000));
        h.script->openLoad();
        ASSERT_TRUE(finalized.ready());
        EXPECT_EQ(finalized.future.get(), nullptr);
        h.finishInput(*analyzer);

        ASSERT_FALSE(h.utteranceEnds().empty());
        EXPECT_EQ(h.utteranceEnds().front(), c.expectedEnd);
        // The final comes before the completion, and its range stops at the decoded audio.
        const auto log = h.sink->log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "final:go");
        EXPECT_EQ(log[1], "finalized");
        EXPECT_EQ(h.sink->results().front().range, sampleRange(0, c.expectedEnd));
        EXPECT_EQ(h.script->received.size(), 24000u);
    }
}

TEST(SpeechAnalyzer, finalizeWithNothingQueuedCompletes)
{
    Harness h;
    auto analyzer = h.start();
    Completion finalized;
    analyzer->finalize(std::nullopt, finalized.callback(*h.sink, "finalized"));
    ASSERT_TRUE(finalized.ready());
    EXPECT_EQ(finalized.future.get(), nullptr);
    EXPECT_TRUE(h.sink->results().empty());
}

// Dropped input never reaches the decoder and never counts on its clock, and a finalize through
// the time of everything appended still completes.
TEST(SpeechAnalyzer, dropsOldestInputWithoutHoldingUpFinalize)
{
    Harness h;
    h.script->gated = true;
    h.script->final = [](std::int64_t at) { return at > 0 ? words("dog", 0, 3) : DecoderHypothesis{}; };
    auto analyzer = h.start({.inputCapacity = 2, .partialInterval = 1600});
    EXPECT_EQ(analyzer->appendInput(samplesOf(100, 1)), (InputYield{InputYieldOutcome::enqueued, 0}));
    EXPECT_EQ(analyzer->appendInput(samplesOf(200, 2)), (InputYield{InputYieldOutcome::enqueued, 0}));
    EXPECT_EQ(analyzer->appendInput(samplesOf(300, 3)), (InputYield{InputYieldOutcome::dropped, 100}));
    EXPECT_EQ(analyzer->appendInput(samplesOf(400, 4)), (InputYield{InputYieldOutcome::dropped, 200}));
    Completion finalized;
    analyzer->finalize(AudioTime::samples(1000, 16000), finalized.callback(*h.sink, "finalized"));
    h.script->openLoad();
    ASSERT_TRUE(finalized.ready());
    EXPECT_EQ(finalized.future.get(), nullptr);

    std::vector<std::int16_t> expected(300, 3);
    expected.insert(expected.end(), 400, 4);
    EXPECT_EQ(h.script->received, expected);
    EXPECT_EQ(h.utteranceEnds(), std::vector<std::int64_t>{700});
    EXPECT_EQ(h.sink->results(), (std::vector<SpeechTranscriberResult>{{"dog", sampleRange(0, 640), true}}));
}

// A finalize through a time that dropped input moved beyond the audio appended before it never
// holds up a later finalize: at a source switch the utterance ends before the first sample of the
// input appended after the switch's finalize, never within it.
TEST(SpeechAnalyzer, aFinalizeThroughATimeNeverHoldsUpALaterOne)
{
    Harness h;
    h.script->gated = true;
    // Words in the first utterance only.
    h.script->final = [ended = std::make_shared<int>(0)](std::int64_t) {
        return (*ended)++ == 0 ? words("dog", 0, 1) : DecoderHypothesis{};
    };
    auto analyzer = h.start({.inputCapacity = 2, .partialInterval = 1600});
    analyzer->appendInput(samplesOf(100, 1));
    analyzer->appendInput(samplesOf(200, 2));
    // Through everything appended so far, as a drain asks; then the switch's own finalize, and
    // the new source's input, which drops the oldest.
    Completion drained;
    analyzer->finalize(AudioTime::samples(300, 16000), drained.callback(*h.sink, "drained"));
    Completion switched;
    analyzer->finalize(std::nullopt, switched.callback(*h.sink, "switched"));
    EXPECT_EQ(analyzer->appendInput(samplesOf(400, 4)), (InputYield{InputYieldOutcome::dropped, 100}));
    h.script->openLoad();
    ASSERT_TRUE(drained.ready());
    ASSERT_TRUE(switched.ready());
    h.finishInput(*analyzer);

    ASSERT_FALSE(h.utteranceEnds().empty());
    EXPECT_EQ(h.utteranceEnds().front(), 200);
    const auto log = h.sink->log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"final:dog", "drained", "switched"}));
}

// A finalize through a time the decoder has already passed, asked after a finalize at a place still
// ahead in the input (a drain answered late, behind a switch's own finalize), ends the utterance at
// once and leaves the earlier request its own place: the utterance still ends where the new source
// begins.
TEST(SpeechAnalyzer, aLateFinalizeThroughAPassedTimeKeepsAnEarlierOnesPlace)
{
    Harness h;
    h.script->gated = true;
    std::promise<void> reached;
    std::promise<void> released;
    auto release = released.get_future().share();
    h.script->beforeProcess = [&reached, release](std::int64_t decoded) {
        if (decoded == 2000) {
            reached.set_value();
            release.wait();
        }
    };
    auto analyzer = h.start();
    for (int i = 0; i < 4; ++i) {
        analyzer->appendInput(samplesOf(1000, 1));
    }
    Completion switched;
    analyzer->finalize(std::nullopt, switched.callback(*h.sink, "switched"));
    for (int i = 0; i < 4; ++i) {
        analyzer->appendInput(samplesOf(1000, 2));
    }
    h.script->openLoad();
    ASSERT_EQ(reached.get_future().wait_for(testing::waitLimit), std::future_status::ready);
    Completion drained;
    analyzer->finalize(AudioTime::samples(1500, 16000), drained.callback(*h.sink, "drained"));
    released.set_value();
    ASSERT_TRUE(drained.ready());
    ASSERT_TRUE(switched.ready());
    h.finishInput(*analyzer);

    EXPECT_EQ(h.utteranceEnds(), (std::vector<std::int64_t>{3000, 4000, 8000}));
    const auto log = h.sink->log();
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
              (std::vector<std::string>{"drained", "switched"}));
}

// A decoder held up with audio queued behind it searches faster from the queue's threshold on, from
// a new utterance, and steadily again once the queue is down to a quarter of it.
TEST(SpeechAnalyzer, hurriesWhileFarBehindTheAudio)
{
    Harness h;
    h.script->gated = true;
    auto options = SpeechAnalyzerOptions{.partialInterval = 1600, .hurryBacklog = 3000};
    // A whole core for every step, however busy the computer running the test.
    options.decodeTimes = [times = std::make_shared<DecodeTimes>()] {
        times->wallSeconds += 0.2;
        times->cpuSeconds += 0.2;
        return *times;
    };
    auto analyzer = h.start(options);
    for (int i = 0; i < 5; ++i) {
        analyzer->appendInput(samplesOf(1000));
    }
    h.script->openLoad();
    h.finishInput(*analyzer);
    // The utterance under way ends where the hurry begins, so that the faster search takes over.
    EXPECT_EQ(h.utteranceEnds(), (std::vector<std::int64_t>{1000, 5000}));
    std::lock_guard lock(h.script->mutex);
    EXPECT_EQ(h.script->hurries, (std::vector<std::pair<bool, std::int64_t>>{{true, 1000}, {false, 5000}}));
}

// On a core the decoder gets only a small share of, it searches faster from the next utterance on
// without ending the sentence under way, and steadily again once it gets most of a core.
TEST(SpeechAnalyzer, hurriesOnAStarvedCoreFromTheNextUtterance)
{
    Harness h;
    h.script->gated = true;
    h.script->inSpeech = [](std::int64_t at) { return at >= 1600 && at < 6400; };
    // Each step takes 0.2 s; the decoder gets 30 % of a core for the first 8000 samples, then all of it.
    auto times = std::make_shared<DecodeTimes>();
    auto options = SpeechAnalyzerOptions{.partialInterval = 1600, .hurryBacklog = 1000000};
    options.decodeTimes = [times, script = h.script] {
        std::size_t decoded = 0;
        {
            std::lock_guard lock(script->mutex);
            decoded = script->received.size();
        }
        times->wallSeconds += 0.2;
        times->cpuSeconds += decoded < 8000 ? 0.06 : 0.2;
        return *times;
    };
    auto analyzer = h.start(options);
    for (int i = 0; i < 40; ++i) {
        analyzer->appendInput(samplesOf(1600));
    }
    h.script->openLoad();
    h.finishInput(*analyzer);
    // The sentence under way keeps its steady search to its pause.
    EXPECT_EQ(h.utteranceEnds(), (std::vector<std::int64_t>{6400, 64000}));
    std::lock_guard lock(h.script->mutex);
    ASSERT_EQ(h.script->hurries.size(), 2u);
    EXPECT_EQ(h.script->hurries[0], (std::pair<bool, std::int64_t>{true, 3200}));
    EXPECT_FALSE(h.script->hurries[1].first);
    EXPECT_GT(h.script->hurries[1].second, 8000);
}

TEST(SpeechAnalyzer, endOfInputRefusesLaterInput)
{
    Harness h;
    auto analyzer = h.start();
    analyzer->appendInput(samplesOf(1600));
    h.finishInput(*analyzer);
    EXPECT_EQ(analyzer->appendInput(samplesOf(1600)).outcome, InputYieldOutcome::terminated);
    EXPECT_EQ(h.script->received.size(), 1600u);
    // Nothing is left to finalize once the results ended.
    Completion late;
    analyzer->finalize(std::nullopt, late.callback(*h.sink, "late"));
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.future.get(), nullptr);
}

TEST(SpeechAnalyzer, cancelStopsWithoutDecodingQueuedInput)
{
    Harness h;
    h.script->gated = true;
    auto analyzer = h.start();
    analyzer->appendInput(samplesOf(1600));
    Completion finalized;
    analyzer->finalize(std::nullopt, finalized.callback(*h.sink, "finalized"));
    Completion finished;
    analyzer->finalizeAndFinishThroughEndOfInput(finished.callback(*h.sink, "finish"));
    analyzer->cancelAndFinishNow();
    h.script->openLoad();

    ASSERT_TRUE(finalized.ready());
    ASSERT_TRUE(finished.ready());
    EXPECT_EQ(errorCode(finalized.future.get()), SpeechErrorCode::cancelled);
    EXPECT_EQ(errorCode(finished.future.get()), SpeechErrorCode::cancelled);
    ASSERT_TRUE(h.sink->waitFinished());
    EXPECT_EQ(h.sink->error(), nullptr);
    EXPECT_TRUE(h.script->received.empty());
}

// A decoder that fails to load or to decode ends the results with its error, and fails the
// requests that were waiting.
TEST(SpeechAnalyzer, decoderFailureEndsTheResults)
{
    struct Case {
        const char* name;
        bool failLoad;
        SpeechErrorCode expected;
    };
    const Case cases[] = {
        {"load", true, SpeechErrorCode::modelLoadFailed},
        {"decode", false, SpeechErrorCode::decodeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script->gated = true;
        h.script->failLoad = c.failLoad;
        h.script->beforeProcess = [](std::int64_t at) {
            if (at >= 1600)
                throw SpeechError(SpeechErrorCode::decodeFailed);
        };
        auto analyzer = h.start();
        analyzer->appendInput(samplesOf(1600));
        analyzer->appendInput(samplesOf(1600));
        Completion finalized;
        analyzer->finalize(std::nullopt, finalized.callback(*h.sink, "finalized"));
        h.script->openLoad();

        ASSERT_TRUE(finalized.ready());
        EXPECT_EQ(errorCode(finalized.future.get()), c.expected);
        ASSERT_TRUE(h.sink->waitFinished());
        EXPECT_EQ(errorCode(h.sink->error()), c.expected);
        EXPECT_EQ(analyzer->appendInput(samplesOf(1600)).outcome, InputYieldOutcome::terminated);
    }
}

// Awaiting a request from a coroutine resumes it on its own executor, with the request's error.
TEST(SpeechAnalyzer, asioRequestsResumeOnTheCallersExecutor)
{
    Harness h;
    h.script->gated = true;
    auto analyzer = h.start();
    analyzer->appendInput(samplesOf(1600));

    boost::asio::io_context io;
    std::optional<SpeechErrorCode> failedWith;
    std::thread::id resumedOn;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await analyzer->asyncFinalize(std::nullopt, boost::asio::use_awaitable);
            } catch (const SpeechError& e) {
                failedWith = e.code();
            }
            // Made after the analyzer stopped: nothing is left to do.
            co_await analyzer->asyncFinalizeAndFinishThroughEndOfInput(boost::asio::use_awaitable);
            resumedOn = std::this_thread::get_id();
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            analyzer->cancelAndFinishNow();
            h.script->openLoad();
            co_return;
        },
        boost::asio::detached);
    io.run_for(testing::waitLimit);

    EXPECT_EQ(failedWith, SpeechErrorCode::cancelled);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora::platform::speech
