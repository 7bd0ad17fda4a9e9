#include "pipeline_fixture.hpp"

#include "test_support/log_capture.hpp"

namespace velmora::pipeline::testing {
namespace {

using core::TranscriptionEvent;
using core::TranscriptionEventIdentity;

class EventLoopTest : public PipelineFixture {
protected:
    // Stamped with the running session and the pipeline's current epochs.
    TranscriptionEventIdentity stamped(std::int64_t sequence, std::string utterance = "u", std::int64_t revision = 0)
    {
        return {runID, session, epoch, 0, s().sourceEpoch, s().fragmentEpoch, std::move(utterance), revision, sequence};
    }
    TranscriptionEventIdentity unstamped(std::int64_t sequence, std::string utterance = "u", std::int64_t revision = 0)
    {
        return {runID, {}, 0, 0, 0, 0, std::move(utterance), revision, sequence};
    }
    static TranscriptionEvent volatileEvent(TranscriptionEventIdentity identity, std::string text)
    {
        return {TranscriptionEvent::Volatile{std::move(identity), std::move(text), Date{5}}};
    }
    static TranscriptionEvent finalEvent(TranscriptionEventIdentity identity, std::string text)
    {
        return {TranscriptionEvent::Final{std::move(identity), std::move(text), Date{5}, Date{6}, Date{7}}};
    }

    void startLoop()
    {
        auto [events, eventFeed] = runtime::AsyncThrowingStream<TranscriptionEvent>::make();
        auto [updates, updateFeed] = runtime::AsyncStream<VolatileUpdate>::make();
        feed = eventFeed;
        volatileUpdates = std::move(updates);
        updateFeed.onTermination([this](runtime::StreamTermination) { volatileFinished = true; });
        auto stream = std::make_shared<runtime::AsyncThrowingStream<TranscriptionEvent>>(std::move(events));
        loop = spawnOnActor([this, stream, updateFeed]() {
            return pipeline.runEventLoop(std::move(*stream), updateFeed, epoch, session);
        });
    }

    // Yields the events and waits until the loop has processed them.
    void send(std::vector<TranscriptionEvent> events)
    {
        std::int64_t last = 0;
        for (auto& event : events) {
            last = event.identity().eventSequence;
            feed.yield(std::move(event));
        }
        runUntil([&] { return s().processedTranscriptionEventSequence >= last; });
    }

    std::optional<VolatileUpdate> nextUpdate()
    {
        auto next = volatileUpdates.next();
        return main.run(std::move(next));
    }

    core::TranscriptionRunID runID{randomUuid()};
    runtime::AsyncThrowingStream<TranscriptionEvent>::Continuation feed;
    runtime::AsyncStream<VolatileUpdate> volatileUpdates;
    bool volatileFinished = false;
    runtime::Task<void> loop;
};

TEST_F(EventLoopTest, AdmitsOnlyNewerEventsAndNothingAfterAnUtterancesFinal)
{
    beginSession();
    EXPECT_TRUE(pipeline.admitVolatileEvent(stamped(5, "a")));
    EXPECT_FALSE(pipeline.admitVolatileEvent(stamped(3, "b")));  // older than any offered, whatever the utterance
    EXPECT_TRUE(pipeline.admitVolatileEvent(stamped(6, "b")));

    EXPECT_TRUE(pipeline.admitVolatileEvent(stamped(7, "c", 3)));
    EXPECT_FALSE(pipeline.admitVolatileEvent(stamped(8, "c", 2)));
    EXPECT_TRUE(pipeline.admitVolatileEvent(stamped(9, "c", 3)));

    EXPECT_TRUE(pipeline.admitFinalEvent(stamped(10, "c", 3)));
    EXPECT_FALSE(pipeline.admitVolatileEvent(stamped(11, "c", 4)));
    EXPECT_FALSE(pipeline.admitFinalEvent(stamped(12, "c", 4)));
    EXPECT_EQ(s().lastTranscriptionEventSequence, 12);

    // Another connection epoch is another utterance.
    auto reconnected = stamped(13, "c", 0);
    reconnected.connectionEpoch = 1;
    EXPECT_TRUE(pipeline.admitVolatileEvent(reconnected));
}

TEST_F(EventLoopTest, FinalsOfAnEarlierSourceAreAdmittedOnlyWithinTheDrainWindow)
{
    beginSession(1);
    const auto old = stamped(5);
    s().sourceEpoch = 2;
    s().fragmentEpoch = 1;
    EXPECT_TRUE(pipeline.passesEpochFence(unstamped(5), true));
    EXPECT_TRUE(pipeline.passesEpochFence(stamped(5), false));

    EXPECT_FALSE(pipeline.passesEpochFence(old, false));
    s().pendingDrain = PendingDrain{runID, 1, old.sourceEpoch, old.fragmentEpoch};
    EXPECT_TRUE(pipeline.passesEpochFence(old, false));
    s().pendingDrain->completed = true;
    EXPECT_FALSE(pipeline.passesEpochFence(old, false));  // completed without a watermark
    s().pendingDrain->producedEventWatermark = 4;
    EXPECT_FALSE(pipeline.passesEpochFence(old, false));
    auto older = old;
    older.eventSequence = 4;
    EXPECT_TRUE(pipeline.passesEpochFence(older, false));

    s().pendingDrain.reset();
    s().drainedEventAdmissionWatermark = 6;
    EXPECT_TRUE(pipeline.passesEpochFence(old, false));
    // The watermark goes as soon as the loop has processed that far.
    startLoop();
    send({volatileEvent(stamped(5), "below")});
    EXPECT_EQ(s().drainedEventAdmissionWatermark, 6);
    send({volatileEvent(stamped(6), "reached")});
    EXPECT_FALSE(s().drainedEventAdmissionWatermark);
    EXPECT_FALSE(pipeline.passesEpochFence(old, false));
}

TEST_F(EventLoopTest, VolatilesBecomeUpdatesAndFinalsBecomeSegments)
{
    beginSession();
    s().sourceScriptHansToHant = true;
    s().speechSecondsSinceEvent = 4;
    startLoop();
    send({volatileEvent(unstamped(1), "这是 一个测试，")});
    EXPECT_TRUE(s().sessionHasReceivedASREvent);
    EXPECT_EQ(s().speechSecondsSinceEvent, 0);
    auto update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "這是 一個測試");
    EXPECT_EQ(update->epoch, 0);
    EXPECT_EQ(update->sessionID, session);

    // Punctuation only: admitted, but there is nothing to show.
    s().speechSecondsSinceEvent = 4;
    send({volatileEvent(unstamped(2), "。？")});
    EXPECT_EQ(s().speechSecondsSinceEvent, 0);
    // A volatile of the previous fragment is never shown, drain or not.
    auto previous = stamped(3);
    s().fragmentEpoch = 1;
    s().pendingDrain = PendingDrain{runID, 1, previous.sourceEpoch, previous.fragmentEpoch};
    send({volatileEvent(previous, "old fragment")});
    EXPECT_EQ(s().lastTranscriptionEventSequence, 2);
    s().pendingDrain.reset();

    s().vad.process({std::vector<float>(8000, 0.1f), Date{}, {}, {}});
    send({finalEvent(unstamped(4), "这是 一个 测试")});
    ASSERT_EQ(segments().size(), 1u);
    EXPECT_EQ(segments()[0].sourceText, "這是 一個 測試");
    EXPECT_EQ(segments()[0].fragmentEpoch, 1);  // stamped with the current epochs
    EXPECT_EQ(s().finalEventCount, 1);
    EXPECT_EQ(s().vad.speechSecondsSinceFinal(), 0);
    EXPECT_EQ(s().finalEpoch, 1);
    send({volatileEvent(unstamped(5, "v"), "next")});
    update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "next");
    EXPECT_EQ(update->epoch, 1);
}

TEST_F(EventLoopTest, AStreamThatEndsWhileRunningIsReportedOnceAsAStall)
{
    LogCapture log{LogCapture::writtenLevel};
    beginSession();
    s().transcriptionRun = std::make_shared<core::TranscriptionRun>();
    s().transcriptionRun->consumedAction = []() -> runtime::Awaitable<std::optional<std::int64_t>> { co_return 42; };
    s().pumpedChunkCount = 50;
    startLoop();
    send({finalEvent(unstamped(1), "好")});
    EXPECT_TRUE(s().pendingFragment);  // one word: held back
    feed.finish();
    runUntil([&] { return loop.isDone(); });
    EXPECT_TRUE(volatileFinished);
    ASSERT_EQ(segments().size(), 1u);  // the held fragment was committed
    EXPECT_TRUE(s().finalsDrained);
    const auto stalls = eventsOf<PipelineRuntimeEvent::TranscriptionStalled>();
    ASSERT_EQ(stalls.size(), 1u);
    const auto& report = stalls[0].report;
    EXPECT_EQ(report.reason, PipelineStallReason::eventStreamEndedUnexpectedly);
    EXPECT_EQ(report.consumedChunkCount, 42);
    EXPECT_EQ(report.pumpedChunkCount, 50);
    EXPECT_EQ(report.sessionID, session);
    EXPECT_EQ(report.transcriptionProfileID.rawValue, "speech.profile");
    EXPECT_TRUE(s().stallReportEmitted);
    EXPECT_NE(log.text().find("events ended while running epoch=" + std::to_string(epoch) + " consumed=42"),
              std::string::npos);

    // Ending during a stop reports nothing but still commits and drains.
    beginSession();
    s().running = false;
    startLoop();
    send({finalEvent(unstamped(1), "好")});
    feed.finish();
    runUntil([&] { return loop.isDone(); });
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_TRUE(s().finalsDrained);
    EXPECT_EQ(eventsOf<PipelineRuntimeEvent::TranscriptionStalled>().size(), 1u);
}

TEST_F(EventLoopTest, AFailingStreamPassesProviderFailuresOnAndReportsOthersAsAnInterruption)
{
    const auto providerFailure = providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::network, models::ModelStage::transcription, {"p"}, {"q"});
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool running;
    };
    const Case cases[] = {
        {"provider failure", std::make_exception_ptr(providerFailure), true},
        {"other error", std::make_exception_ptr(std::runtime_error("/private/path")), true},
        {"while stopping", std::make_exception_ptr(providerFailure), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        beginSession();
        s().running = c.running;
        startLoop();
        feed.finish(c.error);
        runUntil([&] { return loop.isDone(); });
        settle();
        EXPECT_TRUE(s().finalsDrained);
        if (!c.running) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        if (const auto* failed = std::get_if<PipelineRuntimeEvent::ProviderFailed>(&events[0].value)) {
            EXPECT_EQ(failed->failure, providerFailure);
        } else {
            EXPECT_EQ(std::get<PipelineRuntimeEvent::CaptureInterrupted>(events[0].value).reason,
                      "語音識別服務發生錯誤，擷取已停止，請按「開始字幕」重新啟動。");
        }
    }
}

}  // namespace
}  // namespace velmora::pipeline::testing
