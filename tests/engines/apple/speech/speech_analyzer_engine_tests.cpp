#include "engines/apple/speech/speech_analyzer_engine.hpp"

#include "engines/apple/speech/analyzer_core.hpp"
#include "engines/apple/speech/transcription_error.hpp"
#include "fake_analyzer.hpp"
#include "platform/speech/speech_error.hpp"
#include "run_support.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmora::engines::apple {
namespace {

using platform::speech::AudioTime;
using platform::text::Locale;
using testing::result;
using State = core::TranscriptionProducerFenceSnapshot::State;
using Proof = core::TranscriptionSourceBoundaryProof;

// Everything a run's consumer saw.
struct Collected {
    std::vector<core::TranscriptionEvent> events;
    bool ended = false;
    std::exception_ptr error;
};

runtime::Awaitable<void> collect(runtime::AsyncThrowingStream<core::TranscriptionEvent> events,
                                 std::shared_ptr<Collected> into)
{
    try {
        while (auto event = co_await events.next())
            into->events.push_back(std::move(*event));
    } catch (...) {
        into->error = std::current_exception();
    }
    into->ended = true;
}

std::optional<TranscriptionErrorCode> errorCode(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

TranscriptionAssetGateway noAssetWork()
{
    return {[]() -> runtime::Awaitable<std::vector<Locale>> { co_return std::vector<Locale>{Locale("en_US")}; },
            [](Locale, std::function<void(double)>) -> runtime::Awaitable<void> { co_return; }};
}

// One engine over scripted analyzers, one run at a time fed 100 ms chunks.
class SpeechAnalyzerEngineTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    testing::FakeBackend backend;
    SpeechAnalyzerEngine engine{main.executor(), Locale("en_US"), noAssetWork(), backend.backend()};
    boost::uuids::uuid sessionID = boost::uuids::random_generator()();
    runtime::AsyncStream<core::AudioChunk>::Continuation audio;
    core::TranscriptionRun run;
    std::shared_ptr<Collected> collected;
    std::int64_t chunksSent = 0;

    // Starts a run and waits until its analyzer is attached.
    void start(std::int64_t sourceEpoch = 1)
    {
        auto [stream, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
        audio = continuation;
        chunksSent = 0;
        const auto made = backend.made.size();
        run = engine.startRun(std::move(stream), sessionID, 2, sourceEpoch);
        collected = std::make_shared<Collected>();
        testing::spawn(main.executor(), collect(std::move(run.events), collected));
        ASSERT_TRUE(main.runUntil([&] { return backend.made.size() == made + 1; }));
        main.runUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    testing::FakeAnalyzer& analyzer() { return *backend.made.back(); }

    void feed(int chunks, std::optional<std::int64_t> sourceEpoch = std::nullopt)
    {
        for (int i = 0; i < chunks; ++i) {
            ++chunksSent;
            audio.yield(
                {std::vector<float>(1600, 0.1f), Date{1000.0 + 0.1 * double(chunksSent)}, std::nullopt, sourceEpoch});
        }
        ASSERT_TRUE(main.runUntil([&] { return main.run(run.consumedAction()) == chunksSent; }));
    }
    void emit(const platform::speech::SpeechTranscriberResult& r)
    {
        const auto seen = collected->events.size();
        analyzer().emit(r);
        ASSERT_TRUE(main.runUntil([&] { return collected->events.size() == seen + 1 || collected->ended; }));
    }
    // Runs an action to its end.
    void perform(runtime::Awaitable<void> action)
    {
        auto done = testing::spawn(main.executor(), std::move(action));
        ASSERT_TRUE(main.runUntil([&] { return done->done; }));
    }
    void endAudio()
    {
        audio = {};
        ASSERT_TRUE(main.runUntil([&] { return collected->ended; }));
    }
};

TEST_F(SpeechAnalyzerEngineTest, EventsCarryWellFormedIdentitiesAndTheirChunksWallTimes)
{
    start();
    feed(10);
    emit(result("we", 0.2, 0.4, false));
    emit(result("we will", 0.2, 0.6, false));
    emit(result("we will go", 0.2, 0.7, true));
    endAudio();

    EXPECT_EQ(collected->error, nullptr);
    ASSERT_EQ(collected->events.size(), 3u);
    std::int64_t sequence = 0;
    for (const auto& event : collected->events) {
        const auto& identity = event.identity();
        EXPECT_EQ(identity.runID, run.id);
        EXPECT_EQ(identity.sessionID, sessionID);
        EXPECT_EQ(identity.sessionEpoch, 2);
        EXPECT_EQ(identity.sourceEpoch, 1);
        EXPECT_EQ(identity.utteranceID, collected->events[0].identity().utteranceID);
        EXPECT_EQ(identity.eventSequence, ++sequence);
    }
    const auto& final = std::get<core::TranscriptionEvent::Final>(collected->events[2].value);
    // The chunk ending at 0.2 s of audio was stamped 1000.2.
    EXPECT_NEAR(final.spokenAt.secondsSinceReference, 1000.2, 1e-9);
    EXPECT_NEAR(final.speechEndedAt.secondsSinceReference, 1000.7, 1e-9);
    EXPECT_EQ(main.run(run.producedEventWatermarkAction()), 3);
    EXPECT_TRUE(analyzer().inputFinished());
    EXPECT_EQ(analyzer().fedFrames(), 16000);
}

TEST_F(SpeechAnalyzerEngineTest, ActionsAnswerZeroBeforeAnyAudioOrEvent)
{
    start();
    EXPECT_EQ(main.run(run.consumedAction()), 0);
    EXPECT_EQ(main.run(run.producedEventWatermarkAction()), 0);
    EXPECT_TRUE(run.producerFence);
    EXPECT_EQ(run.producerFence->runID(), run.id);
    EXPECT_TRUE(run.drainRequiresContinuedAudio);
}

TEST_F(SpeechAnalyzerEngineTest, ADrainFinalizesThroughTheFedAudioAndItsFinalClosesItWithAProof)
{
    start();
    feed(3);
    emit(result("hello", 0.0, 0.2, false));
    ASSERT_TRUE(run.producerFence->beginDrain({7, 1, 0}));
    analyzer().finalsOnFinalize = [](auto) { return std::vector{result("hello world", 0.0, 0.3, true)}; };
    perform(run.drainOperationAction(7));

    EXPECT_EQ(analyzer().finalizes(), (std::vector<std::optional<AudioTime>>{AudioTime{4800, 16000}}));
    ASSERT_EQ(collected->events.size(), 2u);
    const auto snapshot = run.producerFence->snapshot(7);
    EXPECT_EQ(snapshot->state, State::closed);
    EXPECT_EQ(snapshot->proof, (Proof{1, 0, 2}));
}

TEST_F(SpeechAnalyzerEngineTest, ADrainStaysOpenWhileAFinalLeavesTheHypothesisOpen)
{
    start();
    feed(5);
    emit(result("we will go", 0.0, 0.5, false));
    ASSERT_TRUE(run.producerFence->beginDrain({7, 1, 0}));
    // The final stops a tenth of a second short of what the volatile result showed.
    analyzer().finalsOnFinalize = [](auto) { return std::vector{result("we will", 0.0, 0.4, true)}; };
    perform(run.drainOperationAction(7));
    EXPECT_EQ(run.producerFence->snapshot(7)->state, State::open);
}

TEST_F(SpeechAnalyzerEngineTest, ADrainWithNothingToFinalizeClosesQuietlyUnlessTheFinalizeFailed)
{
    start();
    feed(2);
    ASSERT_TRUE(run.producerFence->beginDrain({0, 1, 0}));
    analyzer().finalizeError =
        std::make_exception_ptr(platform::speech::SpeechError(platform::speech::SpeechErrorCode::decodeFailed));
    perform(run.drainAction());
    EXPECT_EQ(run.producerFence->snapshot(0)->state, State::open);

    analyzer().finalizeError = nullptr;
    perform(run.drainAction());
    const auto snapshot = run.producerFence->snapshot(0);
    EXPECT_EQ(snapshot->state, State::closed);
    EXPECT_EQ(snapshot->proof, (Proof{1, 0, 0}));
}

TEST_F(SpeechAnalyzerEngineTest, ASourceSwitchAttributesAudioToItsNewScopeAndRejectsTheOldSourcesChunks)
{
    start(-5);
    feed(2, 0);
    perform(run.sourceEpochAction(3, 1));
    feed(2, 0);  // late chunks of the old source
    feed(2, 3);
    EXPECT_EQ(analyzer().fedFrames(), 4 * 1600);
    emit(result("old", 0.0, 0.2, true));
    emit(result("new", 0.2, 0.4, true));
    ASSERT_EQ(collected->events.size(), 2u);
    EXPECT_EQ(collected->events[0].identity().sourceEpoch, 0);
    EXPECT_EQ(collected->events[1].identity().sourceEpoch, 3);
    EXPECT_EQ(collected->events[1].identity().fragmentEpoch, 1);
    // Only fed audio moved the clock: the audio ending at 0.4 s is the chunk stamped 1000.6, not
    // one of the rejected chunks.
    EXPECT_NEAR(
        std::get<core::TranscriptionEvent::Final>(collected->events[1].value).speechEndedAt.secondsSinceReference,
        1000.6, 1e-9);
}

// Results that span the two scopes of a switch, or name another scope than the open utterance's,
// neither end the run nor hold up a drain: they go on under the open utterance, or are dropped
// when none is open, and the new scope's results follow under their own scope.
TEST_F(SpeechAnalyzerEngineTest, ResultsThatSpanTwoScopesNeitherEndTheRunNorHoldUpADrain)
{
    start();
    feed(2, 1);  // scope (1, 0) on [0, 0.2)
    perform(run.sourceEpochAction(2, 0));
    feed(2, 2);  // scope (2, 0) on [0.2, 0.4)
    ASSERT_TRUE(run.producerFence->beginDrain({5, 1, 0}));
    analyzer().emit(result("we will", 0.1, 0.3, false));  // nothing open: dropped
    emit(result("we", 0.0, 0.1, false));
    emit(result("we will", 0.1, 0.3, false));
    emit(result("will", 0.25, 0.35, false));
    analyzer().finalsOnFinalize = [](auto) { return std::vector{result("we will", 0.0, 0.35, true)}; };
    perform(run.drainOperationAction(5));

    ASSERT_EQ(collected->events.size(), 4u);
    for (const auto& event : collected->events) {
        EXPECT_EQ(event.identity().sourceEpoch, 1);
        EXPECT_EQ(event.identity().utteranceID, collected->events[0].identity().utteranceID);
    }
    EXPECT_EQ(run.producerFence->snapshot(5)->proof, (Proof{1, 0, 4}));
    emit(result("go", 0.3, 0.4, true));
    ASSERT_EQ(collected->events.size(), 5u);
    EXPECT_EQ(collected->events.back().identity().sourceEpoch, 2);
    EXPECT_FALSE(collected->ended);
    EXPECT_FALSE(analyzer().cancelled());
}

// A loaded machine: the decoder falls a whole queue behind and its analyzer drops every third
// input, while its results for the audio it did receive come in on another thread and the feeder
// and the result loop run on a pool. Chunks carry the times of the test's own clock.
TEST(SpeechAnalyzerEngineUnderLoad, ResultsAfterDroppedInputAreAttributedToTheRunsOneScope)
{
    using platform::speech::InputYield;
    using platform::speech::InputYieldOutcome;
    boost::asio::thread_pool pool{2};
    testing::FakeBackend backend;
    backend.configure = [](testing::FakeAnalyzer& fake) {
        for (int i = 0; i < 90; ++i)
            fake.yields.push_back(i % 3 == 2 ? InputYield{InputYieldOutcome::dropped, 1600} : InputYield{});
    };
    SpeechAnalyzerEngine engine{pool.get_executor(), Locale("en_US"), noAssetWork(), backend.backend()};
    auto [stream, audio] = runtime::AsyncStream<core::AudioChunk>::make();
    auto run = engine.startRun(std::move(stream), boost::uuids::random_generator()(), 2, 1);
    auto collected = std::make_shared<Collected>();
    auto collecting = boost::asio::co_spawn(pool, collect(std::move(run.events), collected), boost::asio::use_future);
    auto consumed = [&] {
        return boost::asio::co_spawn(pool, run.consumedAction(), boost::asio::use_future).get().value_or(0);
    };

    const Date clockStart{1000.0};
    int sent = 0;
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 3; ++i) {
            ++sent;
            audio.yield({std::vector<float>(1600, 0.1f), clockStart.adding(0.1 * sent), std::nullopt, std::nullopt});
        }
        // While these chunks are fed: one utterance over the audio the analyzer got until now,
        // two of each three chunks of every earlier round (0.2 s per round).
        if (round > 0) {
            auto& analyzer = *backend.made.back();
            const double end = 0.2 * round;
            analyzer.emit(result("we", end - 0.2, end - 0.05, false));
            analyzer.emit(result("we will", end - 0.2, end, true));
        }
        const auto ended = [&] { return collecting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (consumed() < sent && !ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended())
            break;  // the run failed: its error says why
        ASSERT_EQ(consumed(), sent);
    }
    audio = {};
    ASSERT_EQ(collecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    collecting.get();

    const auto failure = errorCode(collected->error);
    EXPECT_FALSE(collected->error) << "the run failed with " << (failure ? toString(*failure) : "another error");
    ASSERT_EQ(collected->events.size(), 58u);
    std::int64_t sequence = 0;
    for (const auto& event : collected->events) {
        const auto& identity = event.identity();
        EXPECT_EQ(identity.sourceEpoch, 1);
        EXPECT_EQ(identity.fragmentEpoch, 0);
        EXPECT_EQ(identity.eventSequence, ++sequence);
    }
}

TEST_F(SpeechAnalyzerEngineTest, WithoutAnAudioFormatTheRunFailsAndNothingIsFed)
{
    backend.format.reset();
    start();
    ASSERT_TRUE(main.runUntil([&] { return collected->ended; }));
    EXPECT_EQ(errorCode(collected->error), TranscriptionErrorCode::noCompatibleAudioFormat);
    perform(run.drainAction());
    audio.yield({std::vector<float>(1600, 0.1f), Date{}, std::nullopt, std::nullopt});
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_TRUE(analyzer().inputs().empty());
    EXPECT_EQ(main.run(run.consumedAction()), 0);
    EXPECT_TRUE(analyzer().cancelled());
}

TEST_F(SpeechAnalyzerEngineTest, EndingTheEventStreamStopsTheAnalyzerAndRetiresTheControl)
{
    auto [stream, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
    audio = continuation;
    run = engine.startRun(std::move(stream), sessionID, 2, 1);
    auto consumer = std::make_shared<Collected>();
    auto collector = runtime::Task<void>::spawn(main.executor(), [events = std::move(run.events), consumer]() mutable {
        return collect(std::move(events), consumer);
    });
    ASSERT_TRUE(main.runUntil([&] { return backend.made.size() == 1; }));
    ASSERT_TRUE(run.producerFence->beginDrain({3, 1, 0}));
    analyzer().holdFinalizes = true;
    auto drain = testing::spawn(main.executor(), run.drainOperationAction(3));
    ASSERT_TRUE(main.runUntil([&] { return analyzer().heldFinalizes() == 1; }));

    collector.cancel();
    ASSERT_TRUE(main.runUntil([&] { return analyzer().cancelled() && drain->done; }));
    EXPECT_TRUE(consumer->events.empty());
    EXPECT_EQ(run.producerFence->snapshot(3)->state, State::retired);
    perform(run.finalizeAction());
}

TEST_F(SpeechAnalyzerEngineTest, EndingTheEventStreamBeforeTheRunStartsStillRetiresItsControl)
{
    auto [stream, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
    audio = continuation;
    run = engine.startRun(std::move(stream), sessionID, 2, 1);
    ASSERT_TRUE(run.producerFence->beginDrain({4, 1, 0}));
    auto drain = testing::spawn(main.executor(), run.drainOperationAction(4));
    // The consumer gives up before the run's task has had a chance to run at all.
    run.events = {};
    ASSERT_TRUE(main.runUntil([&] { return drain->done; }));
    EXPECT_EQ(run.producerFence->snapshot(4)->state, State::retired);
    perform(run.finalizeAction());
}

TEST(SpeechAnalyzerCore, ARunOlderThanTheNewestEndsAtOnceWithoutAnAnalyzer)
{
    runtime::TestMainThread main;
    testing::FakeBackend backend;
    auto core = std::make_shared<SpeechAnalyzerEngine::Core>(main.executor(), Locale("en_US"), backend.backend());
    auto makeRun = [&](std::int64_t generation, std::shared_ptr<Collected> into) {
        auto fence = std::make_shared<core::TranscriptionProducerFence>(core::TranscriptionRunID{});
        auto watermark = std::make_shared<FedWatermark>();
        auto control = std::make_shared<RunControl>(
            main.executor(), generation, [] { return std::optional<AudioTime>(); }, [] { return false; }, fence);
        auto [events, continuation] = runtime::AsyncThrowingStream<core::TranscriptionEvent>::make();
        auto [audio, audioFeed] = runtime::AsyncStream<core::AudioChunk>::make();
        testing::spawn(main.executor(), collect(std::move(events), into));
        testing::spawn(
            main.executor(),
            core->run({generation,
                       std::make_shared<EventIdentityBox>(core::TranscriptionRunID{}, boost::uuids::uuid{}, 0),
                       std::make_shared<SourceEpochAdmission>(SourceScope{}), fence, watermark, control,
                       std::move(audio), continuation}));
        return std::pair{control, audioFeed};
    };

    auto newer = std::make_shared<Collected>();
    auto [newerControl, newerAudio] = makeRun(2, newer);
    ASSERT_TRUE(main.runUntil([&] { return backend.made.size() == 1; }));
    auto older = std::make_shared<Collected>();
    auto [olderControl, olderAudio] = makeRun(1, older);
    ASSERT_TRUE(main.runUntil([&] { return older->ended; }));
    EXPECT_EQ(older->error, nullptr);
    EXPECT_EQ(backend.made.size(), 1u);
    EXPECT_TRUE(main.run(olderControl->request(RunControl::Kind::finalize, std::nullopt))->isFinished());
    EXPECT_FALSE(newer->ended);
    EXPECT_FALSE(backend.made[0]->cancelled());
}

TEST_F(SpeechAnalyzerEngineTest, ANewerRunRetiresTheOlderRunsControlAndLeavesItsAnalyzerRunning)
{
    start();
    feed(2);
    auto first = std::move(run);
    auto firstCollected = collected;
    auto firstAudio = audio;
    auto& firstAnalyzer = analyzer();
    ASSERT_TRUE(first.producerFence->beginDrain({9, 1, 0}));
    firstAnalyzer.holdFinalizes = true;
    auto drain = testing::spawn(main.executor(), first.drainOperationAction(9));
    ASSERT_TRUE(main.runUntil([&] { return firstAnalyzer.heldFinalizes() == 1; }));

    start();
    ASSERT_TRUE(main.runUntil([&] { return drain->done; }));
    EXPECT_EQ(first.producerFence->snapshot(9)->state, State::retired);
    perform(first.finalizeAction());
    EXPECT_FALSE(firstAnalyzer.cancelled());

    // The first run goes on until its audio ends; its clean-up leaves the second run in place.
    firstAnalyzer.completeHeldFinalizes();
    firstAudio = {};
    ASSERT_TRUE(main.runUntil([&] { return firstCollected->ended; }));
    feed(2);
    analyzer().finalsOnFinalize = [](auto) { return std::vector{result("second", 0.0, 0.2, true)}; };
    perform(run.finalizeAction());
    EXPECT_EQ(analyzer().finalizes().size(), 1u);
    EXPECT_EQ(collected->events.size(), 1u);
}

}  // namespace
}  // namespace velmora::engines::apple
