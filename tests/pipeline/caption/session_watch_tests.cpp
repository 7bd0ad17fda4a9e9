// A running session's watchers: the stall monitor's reports and advisories, and the voice-activity
// finalize's joining, timing and log lines. Time moves only when a test advances both clocks.
#include "session_fakes.hpp"

#include "core/health/pipeline_health.hpp"
#include "platform/files/files.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::pipeline::testing {
namespace {

core::AudioChunk audio(float level, double seconds = 0.1)
{
    return {std::vector<float>(static_cast<size_t>(seconds * core::AudioChunk::sampleRate), level), Date{0},
            std::nullopt, std::nullopt};
}

class StallFixture : public SessionFixture {
protected:
    // One monitor tick: both clocks move on by the check interval.
    void tick()
    {
        // A monitor that reported a stall has ended: say so at once rather than wait for its tick.
        if (!stalls().empty()) {
            ADD_FAILURE() << "the monitor ended with a stall: " << toString(stalls()[0].reason);
            return;
        }
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 1; }));
        advance(std::chrono::seconds(2));
    }
    void advance(std::chrono::nanoseconds by)
    {
        suspending->advance(by);
        clock->advance(by);
        settle();
    }
    std::vector<PipelineStallReport> stalls() const
    {
        std::vector<PipelineStallReport> reports;
        for (const auto& stalled : eventsOf<PipelineRuntimeEvent::TranscriptionStalled>())
            reports.push_back(stalled.report);
        return reports;
    }
    std::vector<bool> advisories() const
    {
        std::vector<bool> found;
        for (const auto& advisory : eventsOf<PipelineRuntimeEvent::SourceAudioAvailability>())
            found.push_back(advisory.hasAudio);
        return found;
    }
    Uuid session() const { return resolver->pairs[0].snapshot.sessionID(); }
};

// A source that has not played yet (a chosen application before it plays, or one paused before the
// start, whose stream the server shows) is named by the advisory, which says which of the two it
// is; the engine has been given nothing, so nothing of it is reported as stalled.
class StallFixtureWithStream : public StallFixture, public ::testing::WithParamInterface<bool> { };

TEST_P(StallFixtureWithStream, ASourceWithoutAudioIsAdvisedAt6SecondsAndNeverReportedAsAStall)
{
    capture->showsApplicationStream = GetParam();
    startRunning();
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(advisories(), std::vector<bool>{false});
    const auto advisory = eventsOf<PipelineRuntimeEvent::SourceAudioAvailability>()[0];
    EXPECT_EQ(advisory.sessionID, session());
    EXPECT_FALSE(advisory.fellSilent);
    EXPECT_EQ(advisory.streamShown, GetParam());
    for (int i = 0; i < 30; ++i)
        tick();
    EXPECT_TRUE(stalls().empty());
    EXPECT_FALSE(s().stallReportEmitted);
    EXPECT_EQ(logs.text().find("stall detected"), std::string::npos);

    // The monitor still watches: the source's first audio withdraws the advisory.
    capture->chunks->yield(audio(0));
    settle();
    tick();
    EXPECT_EQ(advisories(), (std::vector<bool>{false, true}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StallFixtureWithStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "streamShown" : "noStream"; });

// A player paused four times for 16 s (its stream stops delivering, as a paused player's does on
// PipeWire) after the engine took in all it was given: a source falling silent, not a stalled
// engine. Nothing is reported, no hint comes for a short pause, each pause ends the utterance it
// interrupted as silence would, and captions go on after each.
TEST_F(StallFixture, APlayerPausedAgainAndAgainIsNeitherAStallNorHinted)
{
    startRunning();
    auto& run = *speech->runs[0];
    for (int pause = 0; pause < 4; ++pause) {
        capture->chunks->yield(audio(0.5, 2.0));
        settle();
        tick();
        for (int i = 0; i < 8; ++i)
            tick();
    }
    EXPECT_TRUE(stalls().empty()) << logs.text();
    EXPECT_TRUE(advisories().empty());
    const auto text = logs.text();
    std::size_t silences = 0;
    for (auto at = text.find("trigger=sourceSilent"); at != std::string::npos;
         at = text.find("trigger=sourceSilent", at + 1))
        ++silences;
    EXPECT_EQ(silences, 4u) << text;

    const auto received = run.received.size();
    capture->chunks->yield(audio(0.5, 2.0));
    settle();
    EXPECT_GT(run.received.size(), received);
    const core::TranscriptionEventIdentity identity{{}, {}, 0, 0, 0, 0, "u1", 1, 1};
    run.events.yield(
        {core::TranscriptionEvent::Final{identity, "and so the story goes on", Date{5}, Date{6}, Date{7}}});
    settle();
    ASSERT_TRUE(store.activeSession());
    ASSERT_EQ(store.activeSession()->segments.size(), 1u);
    EXPECT_EQ(store.activeSession()->segments[0].sourceText, "and so the story goes on");
    EXPECT_TRUE(s().running);
    EXPECT_EQ(logs.text().find("stall detected"), std::string::npos);
}

// A pause that lasts is named once, as a source that played and stopped, and withdrawn by its
// next audio.
TEST_F(StallFixture, ASourceSilentFor30SecondsAfterPlayingIsAdvisedAndWithdrawnWhenItPlays)
{
    startRunning();
    capture->chunks->yield(audio(0.5, 2.0));
    settle();
    for (int i = 0; i < 14; ++i)
        tick();
    EXPECT_TRUE(advisories().empty());
    tick();
    ASSERT_EQ(advisories(), std::vector<bool>{false});
    const auto advisory = eventsOf<PipelineRuntimeEvent::SourceAudioAvailability>()[0];
    EXPECT_TRUE(advisory.fellSilent);
    EXPECT_EQ(advisory.sessionID, session());
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_EQ(advisories(), std::vector<bool>{false});
    EXPECT_TRUE(stalls().empty());

    capture->chunks->yield(audio(0.5, 2.0));
    settle();
    tick();
    EXPECT_EQ(advisories(), (std::vector<bool>{false, true}));
}

// When audio stops coming, only audio the engine was given and has not taken in for 10 s makes a
// stall; a run that does not count what it took in cannot be judged so, and is left running.
TEST(StallMonitor, AnIdlePumpIsAStallOnlyWhileTheEngineSitsOnAudioItWasGiven)
{
    struct Case {
        std::string name;
        bool countsConsumed;
        bool consumptionFrozen;
        bool stalled;
    };
    const std::vector<Case> cases = {
        {"the engine took in everything", true, false, false},
        {"the engine took in nothing of it", true, true, true},
        {"a run without a count", false, true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SessionRig rig;
        rig.startRunning();
        auto& run = *rig.speech->runs[0];
        run.countsConsumed = testCase.countsConsumed;
        run.consumptionFrozen = testCase.consumptionFrozen;
        rig.capture->chunks->yield(audio(0.5, 2.0));
        rig.settle();
        ASSERT_GT(rig.s().pumpedChunkCount, 0);
        for (int i = 0; i < 10 && rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>().empty(); ++i) {
            ASSERT_TRUE(rig.main.runUntil([&] { return rig.clock->sleeperCount() >= 1; }));
            rig.suspending->advance(std::chrono::seconds(2));
            rig.clock->advance(std::chrono::seconds(2));
            rig.settle();
        }
        const auto stalled = rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>();
        if (testCase.stalled) {
            ASSERT_EQ(stalled.size(), 1u);
            const auto& report = stalled[0].report;
            EXPECT_EQ(report.reason, PipelineStallReason::audioPumpFrozen);
            EXPECT_EQ(report.consumedChunkCount, 0);
            EXPECT_EQ(report.secondsSincePumpChunk, 12.0);
            EXPECT_EQ(report.transcriptionProfileID.rawValue, "speech.profile");
            EXPECT_NE(rig.logs.text().find("stall detected reason=audioPumpFrozen epoch=1 pumped="), std::string::npos);
            // The monitor has ended: nothing sleeps on the clock any more.
            rig.settle();
            EXPECT_EQ(rig.clock->sleeperCount(), 0u);
        } else {
            EXPECT_TRUE(stalled.empty());
        }
        rig.stop();
    }
}

// Silence is judged per source: a switch from a source that played to one that never does is
// advised about the new source, not reported as a frozen pump on the strength of the old one's audio.
TEST_F(StallFixture, ASwitchToASourceWithoutAudioIsAdvisedNotReportedAsAStall)
{
    startRunning();
    capture->chunks->yield(audio(0.3f));
    settle();
    tick();
    auto switching = spawn([this] { return pipeline.switchAudioSource(core::AudioSource::microphone); });
    for (int i = 0; i < 500 && !switching.isDone(); ++i)
        advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(switching.isDone());
    EXPECT_FALSE(errorOf(switching, main));
    EXPECT_EQ(s().currentSource, core::AudioSource::microphone);

    for (int i = 0; i < 15 && stalls().empty(); ++i)
        tick();
    ASSERT_TRUE(stalls().empty()) << logs.text();
    EXPECT_EQ(advisories(), std::vector<bool>{false});

    capture->chunks->yield(audio(0));
    settle();
    tick();
    EXPECT_EQ(advisories(), (std::vector<bool>{false, true}));
}

TEST_F(StallFixture, AudioAfterTheAdvisoryWithdrawsItAtTheNextTick)
{
    startRunning();
    for (int i = 0; i < 3; ++i)
        tick();
    capture->chunks->yield(audio(0));
    settle();
    tick();
    EXPECT_EQ(advisories(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(stalls().empty());
}

TEST_F(StallFixture, WhenThePumpAndAHoldAreBothStalledThePumpIsReported)
{
    startRunning();
    auto holdFrom = [this]() -> runtime::Awaitable<void> {
        s().forwardingHold = ForwardingHold{1, 1, false};
        s().forwardingHoldSince = suspending->now();
        co_return;
    };
    // The engine sits on what it was given; its count is first seen at the first tick, and the
    // hold starts then too, so both limits are reached at the same tick.
    speech->runs[0]->consumptionFrozen = true;
    capture->chunks->yield(audio(0.5, 2.0));
    settle();
    tick();
    main.run(pipeline.onStrand(holdFrom));
    for (int i = 0; i < 8 && stalls().empty(); ++i)
        tick();
    ASSERT_EQ(stalls().size(), 1u);
    EXPECT_EQ(stalls()[0].reason, PipelineStallReason::audioPumpFrozen);
    EXPECT_EQ(stalls()[0].secondsSincePumpChunk, 12.0);
}

// Two voices at once keep the engine finalizing for seconds; while it delivers results it is at
// work, however long, and so is an engine on a busy computer that works through the audio queued
// before the finalize (silence delivers nothing). A finalize is overdue at the first tick at which
// it has been in flight for the deadline (30 s) and the engine has made no such progress for as
// long; decoding on past the finalize's place without finishing it is none.
TEST(StallMonitor, AFinalizeIsOverdueOnlyOnceTheEngineHasDeliveredNothingForTheDeadline)
{
    enum class Progress { results, decodingTowardTheFinalize, decodingPastTheFinalize };
    struct Case {
        std::string name;
        std::int64_t ticksWithProgress;
        Progress progress;
        double overdueAfter;
        std::string completionLine;
    };
    const std::vector<Case> cases = {
        {"an engine that delivers nothing", 0, Progress::results, 30.0,
         "finalizeNow completed after timeout op=1 elapsed=30.50s"},
        {"an engine working through two voices for 30 s", 15, Progress::results, 60.0,
         "finalizeNow completed after timeout op=1 elapsed=60.50s"},
        {"an engine 30 s behind, working through queued silence", 15, Progress::decodingTowardTheFinalize, 60.0,
         "finalizeNow completed after timeout op=1 elapsed=60.50s"},
        // It decodes all along; only its first two seconds reach the finalize's place.
        {"an engine decoding on past the finalize it never finishes", 1, Progress::decodingPastTheFinalize, 32.0,
         "finalizeNow completed after timeout op=1 elapsed=32.50s"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        struct Rig : SessionRig {
            bool tick()
            {
                if (!eventsOf<PipelineRuntimeEvent::TranscriptionStalled>().empty())
                    return false;  // the monitor has ended
                if (!main.runUntil([&] { return clock->sleeperCount() >= 1; }))
                    return false;
                suspending->advance(std::chrono::seconds(2));
                clock->advance(std::chrono::seconds(2));
                settle();
                return true;
            }
        } rig;
        rig.speech->fence.reset();
        rig.startRunning();
        auto& run = *rig.speech->runs[0];
        // 60 s of audio taken in; toward the finalize, 32 s of it still to decode.
        const std::int64_t held = 60 * 16000;
        const std::int64_t decodedBefore =
            testCase.progress == Progress::decodingPastTheFinalize ? held : held - 32 * 16000;
        run.analysis = core::TranscriptionAnalysis{held, decodedBefore};
        ASSERT_TRUE(rig.tick());
        run.finalizeGate = runtime::OneShot<void>();
        auto finalize = [&rig]() -> runtime::Awaitable<void> {
            rig.pipeline.finalizeNow(rig.s().transcriptionRun);
            co_return;
        };
        rig.main.run(rig.pipeline.onStrand(finalize));
        for (std::int64_t sequence = 1; sequence <= testCase.ticksWithProgress; ++sequence) {
            if (testCase.progress == Progress::results) {
                const core::TranscriptionEventIdentity identity{{}, {}, 0, 0, 0, 0, "u1", sequence, sequence};
                run.events.yield(
                    {core::TranscriptionEvent::Volatile{identity, "we should plan for the museum", Date{5}}});
                rig.settle();
            } else {
                // Two seconds decoded a tick, while the source goes on delivering.
                run.analysis->analyzedFrames += 2 * 16000;
                run.analysis->receivedFrames += 2 * 16000;
            }
            ASSERT_TRUE(rig.tick()) << rig.logs.text();
        }
        for (int i = 0; i < 15; ++i) {
            if (testCase.progress == Progress::decodingPastTheFinalize) {
                run.analysis->analyzedFrames += 2 * 16000;
                run.analysis->receivedFrames += 2 * 16000;
            }
            if (i < 14)
                ASSERT_TRUE(rig.tick()) << rig.logs.text();
            else
                EXPECT_TRUE(rig.tick());
        }
        const auto stalled = rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>();
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0].report.reason, PipelineStallReason::vadFinalizeTimedOut);
        EXPECT_EQ(stalled[0].report.finalizeInFlightSeconds, testCase.overdueAfter);
        ASSERT_TRUE(rig.s().pendingVADFinalize);
        EXPECT_TRUE(rig.s().pendingVADFinalize->timedOut);
        EXPECT_TRUE(run.audioEnded);

        rig.suspending->advance(std::chrono::milliseconds(500));
        run.finalizeGate->complete();
        rig.settle();
        EXPECT_FALSE(rig.s().pendingVADFinalize);
        EXPECT_FALSE(rig.s().finalizeInFlightSince);
        EXPECT_NE(rig.logs.text().find(testCase.completionLine), std::string::npos);
    }
}

// A run whose finalize never returns and that delivers nothing more: the stall monitor gives up on
// it at the deadline.
struct WedgedFinalizeRig : SessionRig {
    WedgedFinalizeRig()
    {
        startRunning();
        run().finalizeGate = runtime::OneShot<void>();
    }
    FakeRun& run() { return *speech->runs[0]; }
    void hear(std::string utterance, std::int64_t sequence, std::string text, bool isFinal)
    {
        const core::TranscriptionEventIdentity identity{{}, {}, 0, 0, 0, 0, std::move(utterance), sequence, sequence};
        if (isFinal)
            run().events.yield({core::TranscriptionEvent::Final{identity, std::move(text), Date{5}, Date{6}, Date{7}}});
        else
            run().events.yield({core::TranscriptionEvent::Volatile{identity, std::move(text), Date{5}}});
        settle();
    }
    // Starts the finalize and moves on to the tick that finds it overdue; returns once the stall
    // is reported, without running anything that follows the report.
    void wedgeUntilReported()
    {
        auto finalize = [this]() -> runtime::Awaitable<void> {
            pipeline.finalizeNow(s().transcriptionRun);
            co_return;
        };
        main.run(pipeline.onStrand(finalize));
        auto reported = [&] { return !eventsOf<PipelineRuntimeEvent::TranscriptionStalled>().empty(); };
        for (int i = 0; i < 20 && !reported(); ++i) {
            ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 1; }));
            suspending->advance(std::chrono::seconds(2));
            clock->advance(std::chrono::seconds(2));
            ASSERT_TRUE(main.runUntil([&] { return reported() || clock->sleeperCount() >= 1; }));
        }
        ASSERT_TRUE(reported());
    }
    std::vector<std::string> segmentTexts() const
    {
        std::vector<std::string> texts;
        if (const auto session = store.activeSession())
            for (const auto& segment : session->segments)
                texts.push_back(segment.sourceText);
        return texts;
    }
};

// What the engine had recognised of the utterance it could not finish in time is that utterance's
// final, in the store by the time the stall is reported (the restart's stop follows the report).
TEST(WedgedFinalize, TheRecognisedUtteranceIsCommittedBeforeTheStallIsReported)
{
    struct Heard {
        std::string utterance;
        std::string text;
        bool isFinal;
    };
    struct Case {
        std::string name;
        std::vector<Heard> heard;
        std::vector<std::string> committed;
    };
    const std::vector<Case> cases = {
        {"a sentence in progress",
         {{"u1", "so the rain", false}, {"u1", "so the rain had stopped by then", false}},
         {"so the rain had stopped by then"}},
        {"a held short final goes with it", {{"u1", "well", true}, {"u2", " and then ", false}}, {"well and then"}},
        {"an utterance that already has its final",
         {{"u1", "the rain had stopped by then", true}},
         {"the rain had stopped by then"}},
        {"nothing recognised", {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        WedgedFinalizeRig rig;
        std::int64_t sequence = 0;
        for (const auto& heard : testCase.heard)
            rig.hear(heard.utterance, ++sequence, heard.text, heard.isFinal);
        rig.wedgeUntilReported();
        EXPECT_EQ(rig.segmentTexts(), testCase.committed);
        const auto stalled = rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>();
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0].report.reason, PipelineStallReason::vadFinalizeTimedOut);
        rig.settle();
        rig.run().finalizeGate->complete();
        rig.stop();
    }
}

// The committed text is translated as any final, and the engine's own final of that utterance,
// arriving late, neither adds a second segment nor replaces it.
TEST(WedgedFinalize, TheEnginesLateFinalOfTheCommittedUtteranceIsRefused)
{
    WedgedFinalizeRig rig;
    rig.run().eventsOutliveAudio = true;
    rig.hear("u1", 1, "so the rain had stopped", false);
    rig.wedgeUntilReported();
    rig.settle();
    rig.hear("u1", 2, "so the rain had stopped by then", true);
    rig.run().finalizeGate->complete();
    rig.settle();
    const auto session = rig.store.activeSession();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->segments.size(), 1u);
    EXPECT_EQ(session->segments[0].sourceText, "so the rain had stopped");
    EXPECT_EQ(session->segments[0].translatedText, "譯so the rain had stopped");
    EXPECT_FALSE(rig.store.currentVolatile());
    // A later utterance of the same run is still a caption of its own.
    rig.hear("u2", 3, "and the streets were dry again", true);
    EXPECT_EQ(rig.segmentTexts(),
              (std::vector<std::string>{"so the rain had stopped", "and the streets were dry again"}));
    rig.run().events.finish();
    rig.stop();
}

// Speech the run neither answers nor takes in for 12 s is a stall once the session has had an event,
// but only for a run that counts what it consumed.
TEST(StallMonitor, SpeechWithoutEventsOrConsumptionNeedsACountingRun)
{
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "counting run" : "run without a count");
        struct Rig : SessionRig {
            void step()
            {
                capture->chunks->yield(audio(0.5, 2.0));
                settle();
                ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 1; }));
                suspending->advance(std::chrono::seconds(2));
                clock->advance(std::chrono::seconds(2));
                settle();
            }
        } rig;
        rig.startRunning();
        auto& runState = rig.speech->runs[0];
        runState->countsConsumed = counts;
        auto heard = [&rig]() -> runtime::Awaitable<void> {
            rig.s().sessionHasReceivedASREvent = true;
            co_return;
        };
        rig.main.run(rig.pipeline.onStrand(heard));
        rig.step();
        // From here on the run takes nothing in.
        runState->consumptionFrozen = true;
        for (int i = 0; i < 8 && rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>().empty(); ++i)
            rig.step();
        const auto stalled = rig.eventsOf<PipelineRuntimeEvent::TranscriptionStalled>();
        if (counts) {
            ASSERT_EQ(stalled.size(), 1u);
            EXPECT_EQ(stalled[0].report.reason, PipelineStallReason::noEventsDuringSpeech);
            EXPECT_GE(stalled[0].report.speechSecondsSinceEvent, 12.0);
        } else {
            EXPECT_TRUE(stalled.empty());
        }
        rig.stop();
    }
}

TEST_F(StallFixture, TriggersJoinTheFinalizeInFlightAndEachCompletionIsLoggedByItsDuration)
{
    startRunning();
    auto& runState = speech->runs[0];
    struct Case {
        std::chrono::milliseconds took;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::chrono::milliseconds(1000), "finalizeNow end op=1 elapsed=1.00s"},
        {std::chrono::milliseconds(1500), "finalizeNow slow op=2 elapsed=1.50s"},
    };
    for (const auto& testCase : cases) {
        runState->finalizeGate = runtime::OneShot<void>();
        const int callsBefore = runState->finalizeCalls;
        std::vector<std::int64_t> operations;
        auto trigger = [&]() -> runtime::Awaitable<void> {
            operations.push_back(pipeline.finalizeNow(s().transcriptionRun).operationID);
            co_return;
        };
        main.run(pipeline.onStrand(trigger));
        suspending->advance(std::chrono::milliseconds(300));
        main.run(pipeline.onStrand(trigger));
        ASSERT_EQ(operations.size(), 2u);
        EXPECT_EQ(operations[0], operations[1]);
        settle();
        EXPECT_EQ(runState->finalizeCalls, callsBefore + 1);
        suspending->advance(testCase.took - std::chrono::milliseconds(300));
        runState->finalizeGate->complete();
        settle();
        EXPECT_FALSE(s().pendingVADFinalize);
        EXPECT_NE(logs.text().find(testCase.line), std::string::npos);
    }

    // A completion for a finalize that is no longer pending changes nothing; the next session
    // counts on.
    stop();
    auto late = [this]() -> runtime::Awaitable<void> {
        pipeline.finalizeNowDidComplete(2);
        co_return;
    };
    main.run(pipeline.onStrand(late));
    EXPECT_NE(logs.text().find("finalizeNow late completion ignored op=2"), std::string::npos);
    startRunning();
    std::int64_t next = 0;
    auto again = [&]() -> runtime::Awaitable<void> {
        next = pipeline.finalizeNow(s().transcriptionRun).operationID;
        co_return;
    };
    main.run(pipeline.onStrand(again));
    EXPECT_EQ(next, 3);
    settle();
    stop();
}

// The health-log switch, as a developer sets it in the standard defaults. It is read once per
// process, at its first use: ctest runs each of these tests in a process of its own, and each sets
// the switch before its session starts.
class HealthLogFixture : public StallFixture {
protected:
    void setSwitch(std::optional<bool> on)
    {
        defaults::UserDefaults store(files::AppFolders::fromEnvironment().defaultsFile());
        const defaults::DefaultsEntry entry(store, core::pipelineHealthLogKey);
        ASSERT_TRUE(on ? entry.write(*on) : entry.remove());
    }
    // One volatile and one final of an utterance, then one monitor tick.
    void hearAndTick()
    {
        auto& run = *speech->runs[0];
        const core::TranscriptionEventIdentity first{{}, {}, 0, 0, 0, 0, "u1", 1, 1};
        const core::TranscriptionEventIdentity second{{}, {}, 0, 0, 0, 0, "u1", 2, 2};
        run.events.yield({core::TranscriptionEvent::Volatile{first, "the rain had", Date{5}}});
        run.events.yield(
            {core::TranscriptionEvent::Final{second, "the rain had stopped by then", Date{5}, Date{6}, Date{7}}});
        settle();
        tick();
    }

    TempDir config;
    ScopedEnv configHome{"XDG_CONFIG_HOME", config.path().c_str()};
};

TEST_F(HealthLogFixture, TheSwitchWritesTheHeartbeatAndEachVolatileLine)
{
    setSwitch(true);
    startRunning();
    hearAndTick();
    const auto text = logs.text();
    EXPECT_NE(text.find("volatile epoch=1 len=12"), std::string::npos) << text;
    EXPECT_NE(text.find("heartbeat epoch=1 pumped=0 consumed=0 consumedStalled=0.0s"), std::string::npos) << text;
    EXPECT_NE(text.find("final epoch=1 len=28"), std::string::npos) << text;
}

TEST_F(HealthLogFixture, WithoutTheSwitchOnlyTheAlwaysWrittenLinesAre)
{
    setSwitch(false);
    startRunning();
    hearAndTick();
    const auto text = logs.text();
    EXPECT_EQ(text.find("volatile epoch="), std::string::npos) << text;
    EXPECT_EQ(text.find("heartbeat"), std::string::npos) << text;
    EXPECT_NE(text.find("final epoch=1 len=28"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::pipeline::testing
