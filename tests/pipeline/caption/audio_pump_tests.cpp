#include "pipeline_fixture.hpp"
#include "session_fakes.hpp"

#include "test_support/log_capture.hpp"

namespace velmora::pipeline::testing {
namespace {

using core::AudioChunk;

AudioChunk audio(size_t samples, float level)
{
    return {std::vector<float>(samples, level), Date{1}, std::nullopt, std::nullopt};
}

class AudioPumpTest : public PipelineFixture {
protected:
    AudioPumpTest()
    {
        run->id = core::TranscriptionRunID{randomUuid()};
        run->finalizeAction = [this]() -> runtime::Awaitable<void> {
            ++finalizeCalls;
            if (finalizeGate.isCompleted())
                co_return;
            auto gate = finalizeGate;
            auto waiting = gate.wait();
            co_await std::move(waiting);
        };
    }

    // Starts the pump of the running session; the run's audio arrives in `forwarded`.
    void startPump(size_t asrCapacity = 600)
    {
        auto [source, sourceFeed] = runtime::AsyncStream<AudioChunk>::make();
        auto [asr, asrFeed] = runtime::AsyncStream<AudioChunk>::make(runtime::BufferingPolicy::newest(asrCapacity));
        feed = sourceFeed;
        asrStream = std::move(asr);
        asrFeed.onTermination([this](runtime::StreamTermination) { asrFinished = true; });
        spawnOnActor([this, source = std::make_shared<runtime::AsyncStream<AudioChunk>>(std::move(source)),
                      asrFeed = asrFeed]() mutable {
            return pipeline.runAudioPump(std::move(*source), asrFeed, run, epoch, session);
        });
    }

    // Feeds chunks and waits until the pump has read them.
    void send(std::vector<AudioChunk> chunks)
    {
        const auto target = s().pumpObservedChunkCount + static_cast<std::int64_t>(chunks.size());
        for (auto& chunk : chunks)
            feed.yield(std::move(chunk));
        runUntil([&] { return s().pumpObservedChunkCount == target; });
        settle();
    }

    std::shared_ptr<core::TranscriptionRun> run = std::make_shared<core::TranscriptionRun>();
    runtime::AsyncStream<AudioChunk>::Continuation feed;
    runtime::OneShot<void> finalizeGate;
    runtime::AsyncStream<AudioChunk> asrStream;
    bool asrFinished = false;
    int finalizeCalls = 0;
};

TEST_F(AudioPumpTest, MarkersAndHeldAudioNeverReachTheRun)
{
    beginSession(3);
    startPump();
    s().lastSeenBoundaryID = 7;
    s().forwardingHold = ForwardingHold{5, 1, true};
    s().forwardingHoldSince = clock->now();
    clock->advance(std::chrono::seconds(1));
    send({audio(1600, 0.1f)});
    EXPECT_EQ(s().pumpObservedChunkCount, 1);
    EXPECT_EQ(s().lastPumpChunkAt, clock->now());
    EXPECT_EQ(s().pumpedChunkCount, 0);
    EXPECT_EQ(s().speechSecondsSinceEvent, 0);
    EXPECT_FALSE(s().vad.hadSpeechSincePause());
    ASSERT_TRUE(s().forwardingHold);

    // A lower boundary leaves the highest seen, and still releases a hold it satisfies.
    send({marker(5)});
    EXPECT_EQ(s().lastSeenBoundaryID, 7);
    EXPECT_FALSE(s().forwardingHold);
    EXPECT_FALSE(s().forwardingHoldSince);
    EXPECT_EQ(s().pumpedChunkCount, 0);

    // Audio flows again, stamped with the current source epoch; an empty chunk that is no marker
    // is silent audio.
    send({audio(1600, 0.1f), AudioChunk{{}, Date{2}, 9, std::nullopt}});
    EXPECT_EQ(s().pumpedChunkCount, 2);
    EXPECT_DOUBLE_EQ(s().speechSecondsSinceEvent, 0.1);
    for (int i = 0; i < 2; ++i) {
        auto next = asrStream.next();
        auto chunk = main.run(std::move(next));
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->sourceEpoch, 3);
    }
}

TEST_F(AudioPumpTest, ReleasedPreRollCountsChunkByChunkAndAFullRunBufferDoesNot)
{
    beginSession();
    startPump(3);
    // Silence closes the gate at 1.5 s; two tenths of pre-roll are kept.
    std::vector<AudioChunk> silence;
    for (int i = 0; i < 15; ++i)
        silence.push_back(audio(1600, 0));
    send(std::move(silence));
    // The buffer keeps the newest three: only those yields counted as enqueued.
    EXPECT_EQ(s().pumpedChunkCount, 3);
    send({audio(1600, 0), audio(1600, 0)});
    EXPECT_EQ(s().pumpedChunkCount, 3);
    asrStream.cancel();
    send({audio(1600, 0.1f)});
    EXPECT_EQ(s().pumpedChunkCount, 3);  // the run's stream has ended: nothing counts

    beginSession();
    startPump();
    std::vector<AudioChunk> gated;
    for (int i = 0; i < 17; ++i)
        gated.push_back(audio(1600, 0));
    send(std::move(gated));
    EXPECT_EQ(s().pumpedChunkCount, 14);
    send({audio(1600, 0.1f)});
    EXPECT_EQ(s().pumpedChunkCount, 14 + 3);  // two pre-roll chunks and the speech
}

TEST_F(AudioPumpTest, TriggersJoinOneFinalizePerRunAndTheGateFlushesAHeldFragment)
{
    LogCapture log{LogCapture::writtenLevel};
    beginSession();
    startPump();
    clock->advance(std::chrono::milliseconds(7290));
    s().pendingFragment =
        PendingFragment{"hello", Date{1}, Date{2}, Date{3}, 0, session, {{}, session, epoch, 0, 0, 0, "u", 0, 1}};
    // Speech, then half a second of silence: a pause.
    send({audio(8000, 0.1f), audio(8000, 0)});
    ASSERT_TRUE(s().pendingVADFinalize);
    const auto operation = s().pendingVADFinalize->operationID;
    EXPECT_EQ(s().finalizeInFlightSince, clock->now());
    // A second pause while the first finalize is in flight joins it.
    send({audio(8000, 0.1f), audio(8000, 0)});
    EXPECT_EQ(s().pendingVADFinalize->operationID, operation);
    EXPECT_EQ(finalizeCalls, 1);
    const std::string line = "finalizeNow begin epoch=" + std::to_string(epoch) + " op=" + std::to_string(operation) +
        " trigger=silencePause sinceStart=7.29s finals=0";
    const auto text = log.text();
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos);
    finalizeGate.complete();
    runUntil([&] { return !s().pendingVADFinalize; });
    EXPECT_FALSE(s().finalizeInFlightSince);

    // Silence reaching the gate time commits the held fragment.
    EXPECT_TRUE(s().pendingFragment);
    send({audio(8000, 0), audio(8000, 0)});
    EXPECT_FALSE(s().pendingFragment);
    ASSERT_EQ(segments().size(), 1u);
    EXPECT_EQ(segments()[0].sourceText, "hello");
}

TEST_F(AudioPumpTest, AFinalizeThatCompletesAtOnceLeavesNothingPending)
{
    finalizeGate.complete();
    beginSession();
    startPump();
    send({audio(8000, 0.1f), audio(8000, 0)});
    EXPECT_EQ(finalizeCalls, 1);
    EXPECT_FALSE(s().pendingVADFinalize);
    EXPECT_FALSE(s().finalizeInFlightSince);
    const auto first = s().nextVADFinalizeOperationID;
    send({audio(8000, 0.1f), audio(8000, 0)});
    EXPECT_EQ(finalizeCalls, 2);
    EXPECT_EQ(s().nextVADFinalizeOperationID, first + 1);
    EXPECT_FALSE(s().pendingVADFinalize);
}

TEST_F(AudioPumpTest, AChunkOfAnotherSessionEndsThePump)
{
    beginSession();
    startPump();
    send({audio(1600, 0.1f)});
    EXPECT_FALSE(asrFinished);
    s().sessionEpoch += 1;
    feed.yield(audio(1600, 0.1f));
    runUntil([&] { return asrFinished; });
    EXPECT_EQ(s().pumpObservedChunkCount, 1);
    EXPECT_EQ(s().pumpedChunkCount, 1);
}

}  // namespace
}  // namespace velmora::pipeline::testing
