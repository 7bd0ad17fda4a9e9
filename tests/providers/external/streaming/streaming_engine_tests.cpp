#include "providers/external/streaming/streaming_engine.hpp"

#include "providers/external/fake/external_fake.hpp"
#include "providers/external/fake/scripted_asr_server.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace velmora::providers::external {
namespace {

using namespace std::chrono_literals;
using Fake = testing::ExternalFakeService;

struct RunOutcome {
    std::vector<core::TranscriptionEvent> events;
    std::optional<ModelProviderFailure> failure;
    bool ended = false;
};

core::AudioChunk fakeSpeech(int index, bool loud = true, std::optional<std::int64_t> sourceEpoch = std::nullopt)
{
    core::AudioChunk chunk;
    chunk.samples.assign(1600, loud ? 0.2f : 0.0f);
    chunk.timestamp = Date::fromUnixSeconds(1.7e9 + index * 0.1);
    chunk.sourceEpoch = sourceEpoch;
    return chunk;
}

std::uint64_t frameSequenceOf(const std::string& frame)
{
    std::uint64_t sequence = 0;
    for (std::size_t i = 1; i <= 8; ++i)
        sequence = (sequence << 8) | static_cast<unsigned char>(frame[i]);
    return sequence;
}

// A member's raw text in a control frame the client sent (`"name":"value"` or `"name":123`).
std::string controlMember(const std::string& frame, const std::string& name)
{
    const auto key = "\"" + name + "\":";
    auto start = frame.find(key);
    if (start == std::string::npos)
        return {};
    start += key.size();
    if (frame[start] == '"')
        return frame.substr(start + 1, frame.find('"', start + 1) - start - 1);
    return frame.substr(start, frame.find_first_of(",}", start) - start);
}

using Scripted = testing::ScriptedASRServer;

// A scripted service: ready, every frame acknowledged, finish completed; a drain is answered by
// `onDrain` (its operation and through sequence given).
Scripted::Script
scriptedService(std::function<std::vector<Scripted::Reply>(const std::string&, const std::string&)> onDrain)
{
    return [onDrain = std::move(onDrain)](const Scripted::Message& message) -> std::vector<Scripted::Reply> {
        if (!message.text)
            return {Scripted::text(R"({"type":"consumed","throughSequence":)" +
                                   std::to_string(frameSequenceOf(message.data)) + "}")};
        const auto type = controlMember(message.data, "type");
        if (type == "hello")
            return {
                Scripted::text(R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":")" +
                               std::string(testing::fakeTranscriptionModel) + R"("})")};
        const auto operation = controlMember(message.data, "operationID");
        const auto through = controlMember(message.data, "throughSequence");
        if (type == "drain_finalize")
            return onDrain(operation, through);
        if (type == "finish")
            return {Scripted::text(R"({"type":"finish_completed","operationID":")" + operation +
                                   R"(","throughSequence":)" + through + "}")};
        return {Scripted::text(R"({"type":"finalize_completed","mode":"snapshot","operationID":")" + operation +
                               R"(","throughSequence":)" + through + "}")};
    };
}

std::vector<Scripted::Reply> drainCompleted(const std::string& operation, const std::string& through)
{
    return {Scripted::text(R"({"type":"finalize_completed","mode":"drain","operationID":")" + operation +
                           R"(","throughSequence":)" + through + "}")};
}

class StreamingEngineTest : public ::testing::Test {
protected:
    void serve(std::string mode) { fake = std::make_unique<Fake>(std::move(mode)); }

    ValidatedProviderRoute fakeRoute(std::uint16_t port) const
    {
        const auto document = decodeProviderCapabilities(testing::fakeCapabilities("translate"));
        const std::string model(testing::fakeTranscriptionModel);
        const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        return document.validatedRoute(models::ModelStage::transcription, model, origin,
                                       *document.capabilityFingerprint(models::ModelStage::transcription, model),
                                       models::ExecutionLocation::localService, std::nullopt);
    }

    ExternalStreamingEngineFields fields(std::uint16_t port, bool preflight = true)
    {
        ExternalStreamingEngineFields fields;
        fields.transport = transport;
        fields.route = fakeRoute(port);
        fields.configuration = {platform::randomUuid(), 0, std::string(testing::fakeTranscriptionModel), {"en"}, {}};
        fields.profileID = models::ModelProfileID{"external-profile"};
        fields.profileRevision = 2;
        fields.providerID = ProviderID{std::string(externalProviderID)};
        fields.executor = main.executor();
        if (preflight)
            fields.preflightConnection =
                main.run(transport->openASRConnection(fields.configuration, fields.route, nullptr, nullptr));
        return fields;
    }

    std::shared_ptr<ExternalStreamingTranscriptionEngine> engine(bool preflight = true)
    {
        return std::make_shared<ExternalStreamingTranscriptionEngine>(fields(fake->port(), preflight));
    }

    struct Started {
        core::TranscriptionRun run;
        runtime::AsyncStream<core::AudioChunk>::Continuation audio;
    };
    Started start(ExternalStreamingTranscriptionEngine& engine, std::int64_t sourceEpoch = 0)
    {
        auto [audio, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
        return {engine.startRun(std::move(audio), platform::randomUuid(), 3, sourceEpoch), std::move(continuation)};
    }

    RunOutcome collect(core::TranscriptionRun& run)
    {
        RunOutcome outcome;
        try {
            while (auto event = main.run(run.events.next()))
                outcome.events.push_back(std::move(*event));
            outcome.ended = true;
        } catch (const ModelProviderFailure& failure) {
            outcome.failure = failure;
        }
        return outcome;
    }

    ExternalRunCoordinator::Observation observe(ExternalStreamingTranscriptionEngine& engine)
    {
        return main.run(engine.latestCoordinator()->observe());
    }

    // Runs the test's context until the run has seen what `done` asks for.
    bool waitUntil(ExternalStreamingTranscriptionEngine& engine,
                   const std::function<bool(const ExternalRunCoordinator::Observation&)>& done)
    {
        for (int round = 0; round < 500; ++round) {
            if (done(observe(engine)))
                return true;
            main.runUntil([] { return false; }, 10ms);
        }
        return false;
    }

    runtime::TestMainThread main;
    std::shared_ptr<ExternalProviderTransportClient> transport = [this] {
        ExternalProviderTransportSettings settings;
        settings.executor = main.executor();
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }();
    std::unique_ptr<Fake> fake;
};

// One run from the preflight connection to the finish: numbered identities, the consumed watermark
// over every pulled chunk, a normal close; a second run of the engine opens its own socket.
TEST_F(StreamingEngineTest, ARunCaptionsThroughThePreflightConnectionAndEndsNormally)
{
    serve("translate");
    auto streaming = engine();
    auto progress = streaming->prepareAssets();
    EXPECT_EQ(main.run(progress.next()), std::optional<double>(1.0));
    EXPECT_EQ(main.run(progress.next()), std::nullopt);

    auto [run, audio] = start(*streaming);
    EXPECT_FALSE(run.drainRequiresContinuedAudio);
    ASSERT_TRUE(run.drainOperationAction);
    EXPECT_EQ(main.run(run.consumedAction()), 0);
    int index = 0;
    for (; index < 11; ++index)
        audio.yield(fakeSpeech(index));
    audio.yield(fakeSpeech(index++, true, 5));  // another source epoch: dropped, counted
    audio.yield(core::AudioChunk{});  // no samples: dropped, counted
    audio.yield(fakeSpeech(index++, false));
    audio.finish();

    const auto outcome = collect(run);
    ASSERT_TRUE(outcome.ended) << outcome.failure->userMessage;
    ASSERT_EQ(outcome.events.size(), 3u);
    const auto& first = outcome.events[0].identity();
    const auto& last = outcome.events[2].identity();
    EXPECT_FALSE(outcome.events[0].isFinal());
    EXPECT_TRUE(outcome.events[2].isFinal());
    EXPECT_EQ(first.utteranceID, last.utteranceID);
    EXPECT_EQ(outcome.events[1].identity().revision, 1);
    EXPECT_EQ(last.revision, 1);
    EXPECT_EQ(last.eventSequence, 3);
    EXPECT_EQ(last.runID, run.id);
    EXPECT_EQ(last.sessionEpoch, 3);
    EXPECT_EQ(last.connectionEpoch, 0);
    EXPECT_EQ(main.run(run.consumedAction()), 14);
    EXPECT_EQ(main.run(run.producedEventWatermarkAction()), 3);
    EXPECT_EQ(fake->socketConnections(), 1);
    main.runUntil([&] { return !fake->socketCloseCodes().empty(); });
    EXPECT_EQ(fake->socketCloseCodes(), std::vector<int>{1000});

    auto [second, secondAudio] = start(*streaming);
    secondAudio.finish();
    EXPECT_TRUE(collect(second).ended);
    EXPECT_EQ(fake->socketConnections(), 2);
}

TEST_F(StreamingEngineTest, TheRunsActionsReadAndSetTheCoordinatorsState)
{
    serve("translate");
    auto streaming = engine();
    auto [run, audio] = start(*streaming, -4);
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.connected; }));
    // Nothing acknowledged yet: the snapshot sends nothing.
    main.run(run.finalizeAction());
    main.run(run.sourceEpochAction(-3, 2));
    audio.yield(fakeSpeech(0, true, 0));
    audio.yield(fakeSpeech(1, false, 0));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 2; }));
    audio.finish();
    const auto outcome = collect(run);
    ASSERT_TRUE(outcome.ended);
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0].identity().sourceEpoch, 0);
    EXPECT_EQ(outcome.events[0].identity().fragmentEpoch, 2);
    EXPECT_EQ(outcome.events[0].identity().revision, 0);
    for (const auto& message : fake->socketMessages())
        EXPECT_EQ(message.data.find("snapshot_finalize"), std::string::npos);
}

// The barrier at a source switch: a drain with nothing sent closes at once; one after audio closes
// with its proof once the service confirmed it and its marker came, and what follows is of the
// new source epoch.
TEST_F(StreamingEngineTest, ADrainClosesTheFenceAtTheSourceSwitch)
{
    serve("translate");
    auto streaming = engine();
    auto [run, audio] = start(*streaming);
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.connected; }));
    ASSERT_TRUE(run.producerFence->beginDrain({1, 0, 0}));
    main.run(run.drainOperationAction(1));
    EXPECT_EQ(run.producerFence->snapshot(1)->state, core::TranscriptionProducerFenceSnapshot::State::closed);

    for (int index = 0; index < 6; ++index)
        audio.yield(fakeSpeech(index));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 6; }));
    ASSERT_TRUE(run.producerFence->beginDrain({2, 0, 0}));
    main.run(run.drainOperationAction(2));
    const auto closed = run.producerFence->snapshot(2);
    ASSERT_EQ(closed->state, core::TranscriptionProducerFenceSnapshot::State::closed);
    EXPECT_EQ(closed->proof->sourceEpoch, 0);

    main.run(run.sourceEpochAction(1, 0));
    for (int index = 6; index < 12; ++index)
        audio.yield(fakeSpeech(index, index < 11));
    audio.finish();
    const auto outcome = collect(run);
    ASSERT_TRUE(outcome.ended);
    ASSERT_FALSE(outcome.events.empty());
    const auto& last = outcome.events.back();
    EXPECT_TRUE(last.isFinal());
    EXPECT_EQ(last.identity().sourceEpoch, 1);
    // Nothing made after the barrier's proof carries the old source epoch.
    for (const auto& event : outcome.events) {
        if (event.identity().eventSequence > closed->proof->producedEventWatermark) {
            EXPECT_EQ(event.identity().sourceEpoch, 1);
        }
    }
    EXPECT_EQ(fake->socketConnections(), 1);
}

// A drain the service never completes is no run failure: the fence's drain is retired, the run
// reconnects once under connection epoch 1 and numbers its frames from 1 again.
TEST_F(StreamingEngineTest, ADrainNeverCompletedRetiresAndReconnects)
{
    serve("drain-never");
    auto streaming = engine();
    auto [run, audio] = start(*streaming);
    for (int index = 0; index < 3; ++index)
        audio.yield(fakeSpeech(index));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 3; }));
    ASSERT_TRUE(run.producerFence->beginDrain({4, 0, 0}));
    main.run(run.drainOperationAction(4));
    EXPECT_EQ(run.producerFence->snapshot(4)->state, core::TranscriptionProducerFenceSnapshot::State::retired);
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.connected; }));
    const auto seen = observe(*streaming);
    EXPECT_EQ(seen.connectionEpoch, 1);
    EXPECT_EQ(seen.reconnects, 1);
    EXPECT_EQ(seen.lastSentSequence, 0u);

    for (int index = 3; index < 9; ++index)
        audio.yield(fakeSpeech(index, index < 8));
    audio.finish();
    const auto outcome = collect(run);
    ASSERT_TRUE(outcome.ended) << outcome.failure->userMessage;
    EXPECT_EQ(fake->socketConnections(), 2);
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back().identity().connectionEpoch, 1);
    // The second socket's first audio frame is sequence 1 again.
    const auto messages = fake->socketMessages();
    std::vector<std::uint64_t> sequences;
    for (const auto& message : messages)
        if (!message.text)
            sequences.push_back(frameSequenceOf(message.data));
    ASSERT_EQ(sequences.size(), 9u);
    EXPECT_EQ(sequences[2], 3u);
    EXPECT_EQ(sequences[3], 1u);
}

// How the service ending the socket ends the run: a fatal error with the user's text, a non-fatal
// one not at all, a socket closed with no drain in flight as a failure.
TEST_F(StreamingEngineTest, TheServicesErrorsEndTheRunAsTheyShould)
{
    struct Row {
        const char* mode;
        std::optional<std::string> userMessage;  // none: a normal end
    };
    const Row rows[] = {
        {"fatal-error", "語音識別無法連線到所選服務，請檢查連線後重試。"},
        {"nonfatal-error", std::nullopt},
        {"close-mid-run", "語音識別無法連線到所選服務，請檢查連線後重試。"},
        // The service closing with an error code in answer to the finish fails the run, whether it
        // ends the connection or keeps it open.
        {"close-at-finish", "語音識別無法連線到所選服務，請檢查連線後重試。"},
        {"held-close-at-finish", "語音識別無法連線到所選服務，請檢查連線後重試。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        serve(row.mode);
        auto streaming = engine();
        auto [run, audio] = start(*streaming);
        for (int index = 0; index < 6; ++index)
            audio.yield(fakeSpeech(index, index < 5));
        audio.finish();
        const auto outcome = collect(run);
        if (row.userMessage) {
            ASSERT_TRUE(outcome.failure.has_value());
            EXPECT_EQ(outcome.failure->userMessage, *row.userMessage);
            EXPECT_EQ(outcome.failure->stage, models::ModelStage::transcription);
            EXPECT_EQ(outcome.failure->profileID, models::ModelProfileID{"external-profile"});
        } else {
            EXPECT_TRUE(outcome.ended);
        }
        EXPECT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.terminated && !seen.connected; }));
    }
}

// The consumer stopping ends the run without a failure and closes the socket going away; the
// audio still queued is not sent.
TEST_F(StreamingEngineTest, TheConsumerStoppingClosesTheSocketGoingAway)
{
    serve("translate");
    auto streaming = engine();
    auto [run, audio] = start(*streaming);
    audio.yield(fakeSpeech(0));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 1; }));
    run.events.cancel();
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.terminated; }));
    main.runUntil([&] { return !fake->socketCloseCodes().empty(); });
    EXPECT_EQ(fake->socketCloseCodes(), std::vector<int>{1001});
    audio.yield(fakeSpeech(1));
    main.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(observe(*streaming).pulledChunks, 1);
}

TEST_F(StreamingEngineTest, ACloudRunWithoutItsConsentGateSendsNothing)
{
    serve("translate");
    auto values = fields(fake->port());
    values.requiresCloudConsent = true;
    auto streaming = std::make_shared<ExternalStreamingTranscriptionEngine>(std::move(values));
    auto [run, audio] = start(*streaming);
    audio.yield(fakeSpeech(0));
    const auto outcome = collect(run);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->code, ModelProviderFailureCode::connectionFailure);
    main.runUntil([&] { return !fake->socketCloseCodes().empty(); });
    for (const auto& message : fake->socketMessages())
        EXPECT_TRUE(message.text);
}

TEST_F(StreamingEngineTest, TeardownOfAnUnstartedEngineCancelsThePreflightOnce)
{
    serve("translate");
    auto streaming = engine();
    main.run(streaming->teardownUnstarted());
    main.runUntil([&] { return !fake->socketCloseCodes().empty(); });
    EXPECT_EQ(fake->socketCloseCodes(), std::vector<int>{1001});
    main.run(streaming->teardownUnstarted());
    main.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake->socketCloseCodes().size(), 1u);

    // A started engine has nothing left to tear down.
    auto started = engine();
    auto [run, audio] = start(*started);
    ASSERT_TRUE(waitUntil(*started, [](const auto& seen) { return seen.connected; }));
    main.run(started->teardownUnstarted());
    audio.yield(fakeSpeech(0));
    ASSERT_TRUE(waitUntil(*started, [](const auto& seen) { return seen.lastConsumedSequence == 1; }));
    audio.finish();
    EXPECT_TRUE(collect(run).ended);
}

// The socket dropped while a drain waits: the connection's failure reaches the receiver and the
// drain alike, and whichever comes first, the drain answers it with one reconnect, not a failure.
TEST_F(StreamingEngineTest, ASocketDroppedDuringADrainReconnectsWithoutFailing)
{
    Scripted server(
        scriptedService([](const std::string&, const std::string&) { return std::vector{Scripted::closeWith(1011)}; }));
    auto streaming = std::make_shared<ExternalStreamingTranscriptionEngine>(fields(server.port()));
    auto [run, audio] = start(*streaming);
    audio.yield(fakeSpeech(0));
    audio.yield(fakeSpeech(1));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 2; }));
    ASSERT_TRUE(run.producerFence->beginDrain({5, 0, 0}));
    main.run(run.drainOperationAction(5));
    EXPECT_EQ(run.producerFence->snapshot(5)->state, core::TranscriptionProducerFenceSnapshot::State::retired);
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.connected; }));
    EXPECT_EQ(observe(*streaming).connectionEpoch, 1);
    audio.yield(fakeSpeech(2));
    ASSERT_TRUE(waitUntil(*streaming, [](const auto& seen) { return seen.lastConsumedSequence == 1; }));
    audio.finish();
    const auto outcome = collect(run);
    EXPECT_TRUE(outcome.ended) << outcome.failure->userMessage;
}

// Drains answered at random (completed, never completed, socket dropped) while audio keeps
// arriving, on a worker pool: every drain ends closed or retired and the run ends normally with
// event sequences that only rise.
TEST(StreamingEngineStressTest, RandomDrainOutcomesAndResetsKeepTheRunConsistent)
{
    runtime::WorkerPool pool(2);
    runtime::TestMainThread main;
    main.joinBeforeShutdown(pool);
    // Used on the server's one thread only; a hello starts a connection's sequences again.
    std::mt19937 random(20261214);
    std::uint64_t lastFinalEnd = 0;
    int finals = 0;
    std::atomic<int> drains{0};
    auto drainScript = scriptedService([&](const std::string& operation, const std::string& through) {
        ++drains;
        switch (random() % 3) {
        case 0: {
            auto replies = drainCompleted(operation, through);
            const auto end = std::stoull(through);
            if (end > lastFinalEnd) {
                replies.insert(
                    replies.begin(),
                    Scripted::text(
                        R"({"type":"final","segmentID":"s)" + std::to_string(++finals) +
                        R"(","text":"hi","spokenAtMs":0,"speechEndedAtMs":0,"finalizedAtMs":0,"sourceSequenceStart":)" +
                        std::to_string(lastFinalEnd + 1) + R"(,"sourceSequenceEnd":)" + through + "}"));
                lastFinalEnd = end;
            }
            return replies;
        }
        case 1: return std::vector<Scripted::Reply>{};
        default: return std::vector{Scripted::closeWith(1011)};
        }
    });
    Scripted server([&, drainScript](const Scripted::Message& message) {
        if (message.text && controlMember(message.data, "type") == "hello")
            lastFinalEnd = 0;
        return drainScript(message);
    });
    ExternalProviderTransportSettings settings;
    settings.executor = pool.executor();
    auto client = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    const auto document = decodeProviderCapabilities(testing::fakeCapabilities("translate"));
    const std::string model(testing::fakeTranscriptionModel);
    ExternalStreamingEngineFields values;
    values.transport = client;
    values.route = document.validatedRoute(models::ModelStage::transcription, model,
                                           *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port()),
                                           *document.capabilityFingerprint(models::ModelStage::transcription, model),
                                           models::ExecutionLocation::localService, std::nullopt);
    values.configuration = {platform::randomUuid(), 0, model, {"en"}, {}};
    values.providerID = ProviderID{std::string(externalProviderID)};
    values.executor = pool.executor();
    values.deadlines.drain = std::chrono::milliseconds(250);
    auto streaming = std::make_shared<ExternalStreamingTranscriptionEngine>(std::move(values));
    auto [audio, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
    auto run = streaming->startRun(std::move(audio), platform::randomUuid(), 0, 0);

    int index = 0;
    for (std::int64_t operation = 1; operation <= 40; ++operation) {
        for (int chunk = 0; chunk < 3; ++chunk)
            continuation.yield(fakeSpeech(index++));
        // Mostly the audio has left before the drain; sometimes the drain overtakes it.
        if (operation % 4 != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(run.producerFence->beginDrain({operation, 0, 0}));
        main.run(run.drainOperationAction(operation));
        // The drain's confirmation and its marker arrive on two tasks in either order: when the
        // confirmation came first, the receiver closes the drain right after.
        EXPECT_TRUE(main.runUntil(
            [&] {
                return run.producerFence->snapshot(operation)->state !=
                    core::TranscriptionProducerFenceSnapshot::State::open;
            },
            std::chrono::seconds(5)))
            << operation;
    }
    continuation.finish();
    std::int64_t lastSequence = 0;
    try {
        while (auto event = main.run(run.events.next())) {
            EXPECT_GT(event->identity().eventSequence, lastSequence);
            lastSequence = event->identity().eventSequence;
        }
    } catch (const ModelProviderFailure& failure) {
        ADD_FAILURE() << failure.userMessage;
    }
    // Some drains reach the service; the others found nothing sent on their connection (more of
    // them on a busy machine, where reconnects are slow and the audio waits).
    EXPECT_GE(drains.load(), 3);
    EXPECT_GT(lastSequence, 0) << finals << " final(s) sent";
}

}  // namespace
}  // namespace velmora::providers::external
