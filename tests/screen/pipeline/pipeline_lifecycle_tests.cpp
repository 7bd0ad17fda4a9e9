// Starts, restarts and stops of a run, their fences, and what each keeps of the session.

#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {
namespace {

// A start run as a task, so that the test can act while it is suspended.
struct PendingStart {
    runtime::Task<void> task;
    std::shared_ptr<std::optional<ScreenCaptureErrorCode>> error =
        std::make_shared<std::optional<ScreenCaptureErrorCode>>();
    Uuid runID = platform::randomUuid();
    std::shared_ptr<providers::ScreenRunAdmissionGate> gate = providers::ScreenRunAdmissionGate::make(runID);

    PendingStart(PipelineHarness& h, const ScreenTranslationSession& session)
    {
        auto pipeline = h.pipeline;
        task = runtime::Task<void>::spawn(h.main.executor(),
                                          [pipeline, session, region = h.region(), runID = runID, gate = gate,
                                           error = error]() -> runtime::Awaitable<void> {
                                              try {
                                                  auto starting =
                                                      pipeline->start(session, region, {}, 1.0, {}, runID, gate);
                                                  co_await std::move(starting);
                                              } catch (const ScreenCaptureError& e) {
                                                  *error = e.code();
                                              }
                                          });
    }
};

// One translated block: the cache, the observations and (off the device) the usage gain an entry.
void translateOneBlock(PipelineHarness& h, std::uint8_t grey = 10)
{
    h.recognizer->setLines({line("Hello there my friend", 10, 10)});
    h.deliverFrame(grey);
    h.awaitIdle();
}

TEST(ScreenPipelineRestart, WhatARestartKeepsDependsOnWhatStayedTheSame)
{
    struct Case {
        const char* name;
        std::function<void(ScreenTranslationSession&)> change;
        std::int64_t regionEpoch;
        bool keepsUsage;
        bool keepsCache;
        bool keepsObservations;
    };
    const Case cases[] = {
        {"same session and region epoch", [](auto&) {}, 1, true, true, true},
        {"same session, another region epoch", [](auto&) {}, 2, true, true, false},
        {"same identifier, another session epoch", [](auto& s) { s.sessionEpoch = 2; }, 1, true, false, false},
        {"same identifier, another direction", [](auto& s) { s.direction.target = {"fr"}; }, 1, true, false, false},
        {"another session", [](auto& s) { s.sessionID = platform::randomUuid(); }, 1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineHarness h;
        const auto first = h.session(true);
        h.startRun(first, h.region());
        translateOneBlock(h);
        auto before = h.state();
        ASSERT_EQ(before.usage.sessionCount, 1);
        ASSERT_EQ(before.cachedKeys.size(), 1u);
        ASSERT_EQ(before.previousRoundObservations.size(), 1u);
        ASSERT_EQ(before.carriedOverlays.size(), 1u);

        auto next = first;
        c.change(next);
        CloudUsageLimiter given;
        given.sessionCount = 50;
        h.startRun(next, h.region(c.regionEpoch), given);
        const auto after = h.state();
        EXPECT_EQ(after.usage.sessionCount, c.keepsUsage ? 1 : 50);
        EXPECT_EQ(after.cachedKeys.size(), c.keepsCache ? 1u : 0u);
        EXPECT_EQ(after.previousRoundObservations.size(), c.keepsObservations ? 1u : 0u);
        // Always reset: the gate, the carried overlays; and the projection revision moves on.
        EXPECT_TRUE(after.carriedOverlays.empty());
        EXPECT_FALSE(after.gate.lastFingerprint.has_value());
        EXPECT_GT(after.projectionRevision, before.projectionRevision);
        // One monitor, for the new run.
        EXPECT_EQ(h.progressClock->sleeperCount(), 1u);
        EXPECT_TRUE(after.pumpRunning);
    }
}

TEST(ScreenPipelineRestart, ALatchedSessionStaysLatchedWhateverLimiterARestartBrings)
{
    PipelineHarness h;
    const auto session = h.session(true);
    CloudUsageLimiter nearCap;
    nearCap.sessionCount = 199;
    h.startRun(session, h.region(), nearCap);
    translateOneBlock(h);
    ASSERT_TRUE(h.state().usage.isLatchedByLimit);

    h.startRun(session, h.region(), CloudUsageLimiter{});
    EXPECT_TRUE(h.usageProjections().back().limitReached);
    h.recognizer->setLines({line("Something else entirely now", 10, 10)});
    h.deliverFrame(60);
    h.awaitIdle();
    const auto state = h.state();
    EXPECT_EQ(state.usage.sessionCount, 200);
    EXPECT_TRUE(state.usage.isLatchedByLimit);
    EXPECT_EQ(state.lastOutcome, ScreenRoundOutcome::usageLimited());
    EXPECT_EQ(h.engine->batches().size(), 1u);
}

TEST(ScreenPipelineStart, AnOverlappingStartOvertakesTheOneSuspendedInItsCaptureStart)
{
    PipelineHarness h;
    h.capture->startHolds.holdCalls(true);
    PendingStart first(h, h.session());
    h.settle();
    ASSERT_EQ(h.capture->startHolds.heldCount(), 1u);
    PendingStart second(h, h.session());
    h.settle();
    ASSERT_EQ(h.capture->startHolds.heldCount(), 2u);
    h.capture->startHolds.releaseAll();
    h.settle();
    ASSERT_TRUE(first.task.isDone() && second.task.isDone());
    EXPECT_EQ(*first.error, ScreenCaptureErrorCode::streamUnavailable);
    EXPECT_EQ(*second.error, std::nullopt);
    EXPECT_FALSE(first.gate->isOpen());
    const auto state = h.state();
    EXPECT_EQ(state.runID, second.runID);
    EXPECT_TRUE(state.pumpRunning);
    EXPECT_TRUE(state.stallMonitorRunning);
    EXPECT_EQ(h.progressClock->sleeperCount(), 1u);
}

TEST(ScreenPipelineStart, AStopDuringTheCaptureStartLeavesNothingRunning)
{
    PipelineHarness h;
    h.capture->startHolds.holdCalls(true);
    PendingStart start(h, h.session());
    h.settle();
    h.run(h.pipeline->stop({.resetSession = false, .bumpGeneration = true}));
    h.capture->startHolds.releaseAll();
    h.settle();
    ASSERT_TRUE(start.task.isDone());
    EXPECT_EQ(*start.error, ScreenCaptureErrorCode::streamUnavailable);
    const auto state = h.state();
    EXPECT_FALSE(state.runID);
    EXPECT_FALSE(state.pumpRunning);
    EXPECT_FALSE(state.stallMonitorRunning);
    EXPECT_EQ(h.progressClock->sleeperCount(), 0u);
}

TEST(ScreenPipelineStart, AGateClosedWhileTheCaptureStartsStopsThatCapture)
{
    PipelineHarness h;
    h.capture->startHolds.holdCalls(true);
    PendingStart start(h, h.session());
    h.settle();
    const int stops = h.capture->stops;
    start.gate->close();
    h.capture->startHolds.releaseAll();
    h.settle();
    ASSERT_TRUE(start.task.isDone());
    EXPECT_EQ(*start.error, ScreenCaptureErrorCode::streamUnavailable);
    EXPECT_EQ(h.capture->stops, stops + 1);
    EXPECT_FALSE(h.state().pumpRunning);
}

TEST(ScreenPipelineStart, AGateOfAnotherRunOrAClosedOneIsRefusedBeforeAnythingStops)
{
    PipelineHarness h;
    const auto running = h.startRun(h.session(), h.region());
    const int stops = h.capture->stops;
    const auto generation = h.state().lifecycleGeneration;

    const auto otherGate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    const auto closedRun = platform::randomUuid();
    const auto closedGate = providers::ScreenRunAdmissionGate::make(closedRun);
    closedGate->close();
    const std::pair<Uuid, std::shared_ptr<providers::ScreenRunAdmissionGate>> refused[] = {
        {platform::randomUuid(), otherGate}, {closedRun, closedGate}};
    for (const auto& [runID, gate] : refused) {
        try {
            h.run(h.pipeline->start(h.session(), h.region(), {}, 1.0, {}, runID, gate));
            ADD_FAILURE() << "the start went through";
        } catch (const ScreenCaptureError& error) {
            EXPECT_EQ(error.code(), ScreenCaptureErrorCode::streamUnavailable);
        }
    }
    const auto state = h.state();
    EXPECT_EQ(h.capture->stops, stops);
    EXPECT_EQ(state.runID, running);
    EXPECT_TRUE(state.pumpRunning);
    // The generation moved all the same, which fails any start still suspended.
    EXPECT_EQ(state.lifecycleGeneration, generation + 2);
}

TEST(ScreenPipelineStart, ACaptureErrorReachesTheCallerAndNothingRuns)
{
    PipelineHarness h;
    h.capture->failStartsWith = ScreenCaptureErrorCode::permissionDenied;
    try {
        h.startRun(h.session(), h.region());
        ADD_FAILURE() << "the start went through";
    } catch (const ScreenCaptureError& error) {
        EXPECT_EQ(error.code(), ScreenCaptureErrorCode::permissionDenied);
    }
    EXPECT_FALSE(h.state().pumpRunning);
    EXPECT_TRUE(h.stats(ScreenLatencyStatsEvent::Phase::regionConfirmed).empty());
}

TEST(ScreenPipelineStop, AResettingStopForgetsTheSessionAndItsUsageAndAPlainOneKeepsThem)
{
    PipelineHarness h;
    CloudUsageLimiter limiter;
    limiter.perMinuteLimit = 7;
    h.startRun(h.session(true), h.region(), limiter);
    translateOneBlock(h);

    h.run(h.pipeline->stop({.resetSession = false, .bumpGeneration = true}));
    auto state = h.state();
    EXPECT_FALSE(state.runID);
    EXPECT_FALSE(state.pumpRunning || state.stallMonitorRunning);
    EXPECT_TRUE(state.session && state.region);
    EXPECT_EQ(state.cachedKeys.size(), 1u);
    EXPECT_EQ(state.usage.sessionCount, 1);
    EXPECT_EQ(state.previousRoundObservations.size(), 1u);

    h.run(h.pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    state = h.state();
    EXPECT_FALSE(state.session || state.region);
    EXPECT_TRUE(state.cachedKeys.empty());
    EXPECT_TRUE(state.previousRoundObservations.empty());
    EXPECT_EQ(state.usage, limiter);
}

TEST(ScreenPipelineStop, AStopWithoutARunStillFencesAndStopsTheCapture)
{
    PipelineHarness h;
    const auto revision = h.state().projectionRevision;
    h.run(h.pipeline->stop({}));
    EXPECT_EQ(h.state().projectionRevision, revision + 1);
    EXPECT_EQ(h.capture->stops, 1);
}

TEST(ScreenPipelineRun, ExclusionsChangeForTheCurrentRunOnly)
{
    PipelineHarness h;
    h.startRun();
    h.run(h.pipeline->updateCaptureExclusions({7, 8}, platform::randomUuid()));
    EXPECT_TRUE(h.state().exclusions.empty());
    EXPECT_TRUE(h.capture->exclusionUpdates.empty());
    h.run(h.pipeline->updateCaptureExclusions({7, 8}, h.runID));
    EXPECT_EQ(h.state().exclusions, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(h.capture->exclusionUpdates, (std::vector<std::vector<std::uint32_t>>{{7, 8}}));
}

TEST(ScreenPipelineRun, InvalidationIsForTheHeldSessionAndKeepsCacheAndObservations)
{
    PipelineHarness h;
    h.startRun();
    translateOneBlock(h);
    const auto before = h.state();
    ASSERT_EQ(before.carriedOverlays.size(), 1u);

    h.run(h.pipeline->invalidateContent(h.session(false, 2)));
    EXPECT_EQ(h.state().projectionRevision, before.projectionRevision);
    EXPECT_EQ(h.state().carriedOverlays.size(), 1u);

    h.run(h.pipeline->invalidateContent(h.session()));
    const auto after = h.state();
    EXPECT_EQ(after.projectionRevision, before.projectionRevision + 1);
    EXPECT_TRUE(after.carriedOverlays.empty());
    EXPECT_FALSE(after.gate.lastFingerprint.has_value());
    EXPECT_EQ(after.previousRoundObservations.size(), 1u);
    EXPECT_EQ(after.cachedKeys.size(), 1u);
    EXPECT_EQ(after.runID, h.runID);
}

TEST(ScreenPipelineUsage, ResumingPastTheSessionCapIsRefusedAndOnTheDeviceAlwaysAllowed)
{
    {
        PipelineHarness h;
        CloudUsageLimiter spent;
        spent.sessionCount = 200;
        h.startRun(h.session(true), h.region(), spent);
        translateOneBlock(h);
        ASSERT_EQ(h.state().lastOutcome, ScreenRoundOutcome::usageLimited());
        EXPECT_FALSE(h.run(h.pipeline->resumeAfterUsageLimit()));
        const auto state = h.state();
        EXPECT_TRUE(state.usage.isLatchedByLimit);
        EXPECT_EQ(state.previousRoundObservations.size(), 1u);
        EXPECT_TRUE(h.usageProjections().back().limitReached);
        EXPECT_EQ(h.usageProjections().back().summary.requestsThisSession, 200);
    }
    {
        PipelineHarness h;
        h.startRun();
        translateOneBlock(h);
        EXPECT_TRUE(h.run(h.pipeline->resumeAfterUsageLimit()));
        EXPECT_TRUE(h.state().previousRoundObservations.empty());
        EXPECT_FALSE(h.usageProjections().back().limitReached);
    }
}

TEST(ScreenPipelineEngine, RetirementWaitsForTheLastChunkTaskAndRunsOnce)
{
    PipelineHarness h;
    h.startRun();
    h.engine->holds.ignoresCancellation = true;
    h.engine->holds.holdCalls(true);
    for (const auto& [text, grey] : {std::pair{"First block of words", 10}, std::pair{"Second block of words", 90}}) {
        h.recognizer->setLines({line(text, 10, 10)});
        h.deliverFrame(static_cast<std::uint8_t>(grey));
        h.deadlineClock->advance(10s);
        h.awaitIdle();
    }
    ASSERT_EQ(h.state().translationTasks, 2u);
    ASSERT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(1, 0, 0, 1));

    h.run(h.pipeline->requestEngineRetirement());
    EXPECT_EQ(h.retirements, 0);
    h.engine->holds.releaseNext();
    h.settle();
    EXPECT_EQ(h.state().translationTasks, 1u);
    EXPECT_EQ(h.retirements, 0);
    h.engine->holds.releaseNext();
    h.settle();
    EXPECT_EQ(h.state().translationTasks, 0u);
    EXPECT_EQ(h.retirements, 1);
    h.run(h.pipeline->requestEngineRetirement());
    EXPECT_EQ(h.retirements, 1);
}

TEST(ScreenPipelineEngine, ShutdownReturnsTheLimiterAsItWasAndRetiresTheEngine)
{
    PipelineHarness h;
    CloudUsageLimiter nearCap;
    nearCap.sessionCount = 199;
    h.startRun(h.session(true), h.region(), nearCap);
    translateOneBlock(h);
    const auto before = h.state().usage;
    ASSERT_TRUE(before.isLatchedByLimit);

    const auto limiter = h.run(h.pipeline->shutdown());
    EXPECT_EQ(limiter, before);
    const auto state = h.state();
    EXPECT_FALSE(state.runID);
    EXPECT_TRUE(state.cachedKeys.empty());
    EXPECT_EQ(h.retirements, 1);
}

TEST(ScreenPipelineLifetime, ADroppedPipelineDropsFramesAndEndsItsStallMonitor)
{
    PipelineHarness h;
    h.startRun();
    std::weak_ptr<ScreenTranslationPipeline> weak = h.pipeline;
    h.pipeline.reset();
    h.settle();
    ASSERT_TRUE(weak.expired());
    ASSERT_EQ(h.progressClock->sleeperCount(), 1u);

    h.deliverFrame(10);
    EXPECT_EQ(h.recognizer->calls, 0);
    // The monitor wakes once more, finds no pipeline and ends instead of sleeping again.
    h.progressClock->advance(2s);
    h.settle();
    EXPECT_EQ(h.progressClock->sleeperCount(), 0u);
    h.capture->finishStream();
    h.settle();
}

}  // namespace
}  // namespace velmora::screen::testing
