#include "test_support/engine_contract/transcription_engine_contract.hpp"

#include "runtime/task.hpp"
#include "test_support/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace velmora::test_support {
namespace transcription_contract {

using namespace std::chrono_literals;
using AudioFeed = runtime::AsyncStream<core::AudioChunk>;
using FenceState = core::TranscriptionProducerFenceSnapshot::State;

struct Collected {
    std::vector<core::TranscriptionEvent> events;
    std::exception_ptr error;
    bool ended = false;
};

runtime::Awaitable<void> collect(runtime::AsyncThrowingStream<core::TranscriptionEvent> events,
                                 std::shared_ptr<Collected> collected)
{
    try {
        for (;;) {
            auto taking = events.next();
            auto event = co_await std::move(taking);
            if (!event)
                break;
            collected->events.push_back(std::move(*event));
        }
    } catch (...) {
        collected->error = std::current_exception();
    }
    collected->ended = true;
}

// Each test's engine, its service, one run of it and the audio given to that run.
class Harness {
public:
    explicit Harness(const TranscriptionEngineContractCase& c) : subject(c.make(main)) { }

    // Starts a run on the test's thread, the one that runs the engine's context, while that context
    // is not running: a start that waited for the engine's own work would never return.
    void start(std::int64_t sourceEpoch, std::int64_t sessionEpoch = 0)
    {
        engine = subject->engine();
        auto [audio, continuation] = AudioFeed::make();
        feed = std::move(continuation);
        run = engine->startRun(std::move(audio), sessionID, sessionEpoch, sourceEpoch);
    }
    // Reads the run's events in the background from now on.
    void collectEvents()
    {
        collected = std::make_shared<Collected>();
        boost::asio::co_spawn(main.context(), collect(std::move(run.events), collected), boost::asio::detached);
    }

    void give(const std::vector<float>& samples, std::int64_t sourceEpoch)
    {
        captured = captured.adding(static_cast<double>(samples.size()) / core::AudioChunk::sampleRate);
        feed.yield(core::AudioChunk{samples, captured, std::nullopt, sourceEpoch});
        ++given;
    }
    // Gives the subject's speech and waits until the run has taken all of it in; no count read on
    // the way may exceed the chunks given.
    void giveSpeech(std::int64_t sourceEpoch)
    {
        for (const auto& chunk : subject->speech())
            give(chunk, sourceEpoch);
        std::optional<std::int64_t> consumed;
        const bool caughtUp = main.runUntil([&] {
            consumed = main.run(run.consumedAction());
            EXPECT_LE(consumed.value_or(0), given);
            return consumed == given;
        });
        EXPECT_TRUE(caughtUp) << "consumed " << consumed.value_or(-1) << " of " << given;
    }
    // Ends the audio and waits for the end of the events.
    void endAudio()
    {
        feed = {};
        ASSERT_TRUE(main.runUntil([&] { return collected->ended; }, 60s)) << "the run did not end";
    }

    // Opens a fence drain of the epochs and runs the drain action for it, with silence flowing
    // meanwhile when the engine needs audio to drain; returns the fence's view once it returned.
    std::optional<core::TranscriptionProducerFenceSnapshot> drain(std::int64_t operationID, std::int64_t sourceEpoch,
                                                                  std::int64_t fragmentEpoch)
    {
        EXPECT_TRUE(run.producerFence->beginDrain({operationID, sourceEpoch, fragmentEpoch}));
        auto draining = runtime::Task<void>::spawn(
            main.executor(), [action = run.drainOperationAction, operationID] { return action(operationID); });
        const std::vector<float> silence(1600, 0.0f);
        for (int round = 0; round < 600 && !draining.isDone(); ++round) {
            if (run.drainRequiresContinuedAudio)
                give(silence, sourceEpoch);
            main.runUntil([&] { return draining.isDone(); }, 100ms);
        }
        if (!draining.isDone()) {
            ADD_FAILURE() << "the drain action did not return";
            draining.cancel();
            return std::nullopt;
        }
        main.run(draining.value());
        // An engine may hear a drain's confirmation before its marker (two tasks, either order):
        // the marker closes the drain right after the action returned.
        main.runUntil(
            [&] {
                const auto snapshot = run.producerFence->snapshot(operationID);
                return !snapshot || snapshot->state != FenceState::open;
            },
            5s);
        return run.producerFence->snapshot(operationID);
    }

    std::int64_t producedWatermark() { return main.run(run.producedEventWatermarkAction()).value_or(-1); }

    runtime::TestMainThread main;
    std::unique_ptr<TranscriptionEngineContractSubject> subject;
    std::shared_ptr<core::TranscriptionEngine> engine;
    boost::uuids::uuid sessionID = boost::uuids::random_generator()();
    core::TranscriptionRun run;
    AudioFeed::Continuation feed;
    Date captured = Date::now();
    std::int64_t given = 0;
    std::shared_ptr<Collected> collected;
};

// What every run's events hold: its identity, sequences rising strictly from 1, revisions not
// below 0, and each utterance's volatiles closed by one final of the same utterance, after which
// the utterance is never heard again. An utterance is keyed as the pipeline keys it: by every
// field of the identity but the revision and the event sequence.
void expectWellFormedEvents(const Harness& h, std::int64_t sessionEpoch)
{
    std::int64_t previous = 0;
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>, bool> finalized;
    for (const auto& event : h.collected->events) {
        const auto& identity = event.identity();
        SCOPED_TRACE(::testing::Message() << "event " << identity.eventSequence << " \"" << event.text() << "\"");
        EXPECT_EQ(identity.runID, h.run.id);
        EXPECT_EQ(identity.sessionID, h.sessionID);
        EXPECT_EQ(identity.sessionEpoch, sessionEpoch);
        EXPECT_GE(identity.revision, 0);
        if (previous == 0) {
            EXPECT_EQ(identity.eventSequence, 1);
        }
        EXPECT_GT(identity.eventSequence, previous);
        previous = identity.eventSequence;
        const auto key =
            std::tuple(identity.connectionEpoch, identity.sourceEpoch, identity.fragmentEpoch, identity.utteranceID);
        const auto entry = finalized.try_emplace(key, false).first;
        EXPECT_FALSE(entry->second) << "the utterance was heard after its final";
        entry->second = event.isFinal();
    }
    for (const auto& [utterance, hasFinal] : finalized)
        EXPECT_TRUE(hasFinal) << "utterance " << std::get<3>(utterance) << " has volatile results and no final";
}

}  // namespace transcription_contract

using transcription_contract::FenceState;
using transcription_contract::Harness;

TEST_P(TranscriptionEngineContract, PreparingAssetsEndsAtOne)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto progress = h.subject->engine()->prepareAssets();
    std::vector<double> values;
    while (auto value = h.main.run(progress.next()))
        values.push_back(*value);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
}

TEST_P(TranscriptionEngineContract, ARunStartsAtOnceAndItsEventsCarryItsIdentityUntilTheEndOfItsAudio)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    h.start(2, 5);
    EXPECT_NE(h.run.id.rawValue, boost::uuids::uuid{});
    ASSERT_TRUE(h.run.producerFence);
    EXPECT_EQ(h.run.producerFence->runID(), h.run.id);
    ASSERT_TRUE(h.run.finalizeAction && h.run.drainAction && h.run.consumedAction &&
                h.run.producedEventWatermarkAction && h.run.sourceEpochAction);
    h.collectEvents();
    h.giveSpeech(2);
    h.endAudio();

    ASSERT_EQ(h.collected->error, nullptr) << "the run failed";
    ASSERT_FALSE(h.collected->events.empty());
    transcription_contract::expectWellFormedEvents(h, 5);
    for (const auto& event : h.collected->events) {
        EXPECT_EQ(event.identity().sourceEpoch, 2);
        EXPECT_EQ(event.identity().fragmentEpoch, 0);
    }
    // Every final comes before the end: the last event is one.
    EXPECT_TRUE(h.collected->events.back().isFinal());
    EXPECT_EQ(h.producedWatermark(), h.collected->events.back().identity().eventSequence);
    EXPECT_LE(h.main.run(h.run.consumedAction()).value_or(0), h.given);
}

TEST_P(TranscriptionEngineContract, AConsumerThatStopsEndsTheRunWithoutHanging)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    h.start(0);
    ASSERT_TRUE(h.run.drainOperationAction);
    h.giveSpeech(0);
    ASSERT_TRUE(h.run.producerFence->beginDrain({9, 0, 0}));
    h.run.events.cancel();
    // The run has ended: its open fence drain is settled without more audio, and every action
    // answers (a hung one fails the wait).
    h.main.run(h.run.drainOperationAction(9));
    const auto snapshot = h.run.producerFence->snapshot(9);
    ASSERT_TRUE(snapshot);
    EXPECT_NE(snapshot->state, FenceState::open);
    h.main.run(h.run.finalizeAction());
    h.main.run(h.run.drainAction());
    h.main.run(h.run.sourceEpochAction(1, 0));
    EXPECT_LE(h.main.run(h.run.consumedAction()).value_or(0), h.given);
}

TEST_P(TranscriptionEngineContract, AFenceDrainOfTheCurrentEpochsIsSettledWhenItsDrainActionReturns)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    h.start(1);
    ASSERT_TRUE(h.run.drainOperationAction);
    h.collectEvents();
    h.giveSpeech(1);
    const auto snapshot = h.drain(41, 1, 0);
    ASSERT_TRUE(snapshot);
    EXPECT_NE(snapshot->state, FenceState::open);
    if (snapshot->state == FenceState::closed) {
        ASSERT_TRUE(snapshot->proof);
        EXPECT_EQ(snapshot->proof->sourceEpoch, 1);
        EXPECT_EQ(snapshot->proof->fragmentEpoch, 0);
        EXPECT_LE(snapshot->proof->producedEventWatermark, h.producedWatermark());
    }
    h.endAudio();
    EXPECT_EQ(h.collected->error, nullptr) << "the run failed";
}

TEST_P(TranscriptionEngineContract, AfterASourceEpochSwitchEventsCarryTheNewEpochs)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    h.start(1);
    ASSERT_TRUE(h.run.drainOperationAction);
    h.collectEvents();
    // As the pipeline switches: the old source drained, then the new epochs, then the new audio.
    h.giveSpeech(1);
    ASSERT_TRUE(h.drain(1, 1, 0));
    h.main.run(h.run.sourceEpochAction(2, 3));
    const auto switchedAt = h.producedWatermark();
    h.giveSpeech(2);
    h.endAudio();

    ASSERT_EQ(h.collected->error, nullptr) << "the run failed";
    transcription_contract::expectWellFormedEvents(h, 0);
    // Results of the new epochs may come before the action returns, but never an old one after them.
    bool switched = false;
    int newFinals = 0;
    for (const auto& event : h.collected->events) {
        const auto& identity = event.identity();
        SCOPED_TRACE(::testing::Message() << "event " << identity.eventSequence << " \"" << event.text() << "\"");
        const bool isNew = identity.sourceEpoch == 2 && identity.fragmentEpoch == 3;
        if (!isNew) {
            EXPECT_EQ(identity.sourceEpoch, 1);
            EXPECT_EQ(identity.fragmentEpoch, 0);
            EXPECT_FALSE(switched) << "an old epoch after the new ones";
            EXPECT_LE(identity.eventSequence, switchedAt) << "an old epoch after the switch";
        }
        switched = switched || isNew;
        newFinals += isNew && event.isFinal() ? 1 : 0;
    }
    EXPECT_GE(newFinals, 1) << "the new source's speech has no final";
}

}  // namespace velmora::test_support
