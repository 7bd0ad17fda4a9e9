// The translation stage: chunks on the device, one request for the cloud, time limits and the
// budget, outputs that do not fit, the gate closing under a chunk, and cloud request admission.

#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {
namespace {

using Phase = ScreenLatencyStatsEvent::Phase;
using Kind = ScreenTranslationActivity::Kind;

std::string pendingText(std::size_t i) { return "Pending text number " + std::to_string(i); }

std::vector<std::int64_t> sequences(const core::TranslationBatch& batch)
{
    std::vector<std::int64_t> numbers;
    for (const auto& item : batch.items)
        numbers.push_back(item.finalSequence);
    return numbers;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to)
{
    std::vector<std::int64_t> numbers;
    for (auto i = from; i <= to; ++i)
        numbers.push_back(i);
    return numbers;
}

TEST(ScreenPipelineChunks, OnDeviceBlocksGoInChunksOfTenWithProgressBetweenThem)
{
    PipelineHarness h;
    h.startRun();
    // Two blocks come from the cache in the second round: the first round answers only them.
    const auto texts = [](std::size_t i) { return i < 2 ? "Cached text number " + std::to_string(i) : pendingText(i); };
    h.recognizer->setLines(separateLines(27, texts));
    h.engine->answer = [](const core::TranslationBatch& batch) {
        std::vector<core::TranslationOutput> outputs;
        for (const auto& item : batch.items) {
            if (item.text.starts_with("Cached"))
                outputs.push_back({item.segmentID, "ES:" + item.text});
        }
        return outputs;
    };
    h.deliverFrame(0);
    h.awaitIdle();
    ASSERT_EQ(h.state().cachedKeys.size(), 2u);
    h.engine->answer = nullptr;
    const auto earlierBatches = h.engine->batches().size();
    const auto earlierOffers = h.offeredUpdates().size();

    h.deliverFrame(100);
    h.awaitIdle();
    const auto batches = h.engine->batches();
    ASSERT_EQ(batches.size(), earlierBatches + 3);
    EXPECT_EQ(sequences(batches[earlierBatches]), range(1, 10));
    EXPECT_EQ(sequences(batches[earlierBatches + 1]), range(11, 20));
    EXPECT_EQ(sequences(batches[earlierBatches + 2]), range(21, 25));
    const auto offers = h.offeredUpdates();
    std::vector<ScreenTranslationActivity> activities;
    for (auto i = earlierOffers; i < offers.size(); ++i)
        activities.push_back(offers[i].activity);
    EXPECT_EQ(activities,
              (std::vector<ScreenTranslationActivity>{ScreenTranslationActivity::translating(12, 27),
                                                      ScreenTranslationActivity::translating(22, 27),
                                                      ScreenTranslationActivity::presenting(27, 0)}));
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(27, 27, 2, 0));
    EXPECT_EQ(batches[earlierBatches].sessionID, h.session().sessionID);
    EXPECT_EQ(batches[earlierBatches].assignmentID, h.session().translationAssignmentID);
    EXPECT_EQ(batches[earlierBatches].items[0].sourceEpoch, 1);
}

TEST(ScreenPipelineChunks, ACloudSessionSendsAllItsBlocksInOneRequest)
{
    PipelineHarness h;
    h.startRun(h.session(true), h.region());
    h.recognizer->setLines(separateLines(25, pendingText));
    h.deliverFrame(0);
    h.awaitIdle();
    const auto batches = h.engine->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(sequences(batches[0]), range(1, 25));
    EXPECT_EQ(h.offeredUpdates().size(), 1u);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(25, 25, 0, 0));
    EXPECT_EQ(h.stats(Phase::cloudSubmitted).size(), 1u);
    EXPECT_EQ(h.stats(Phase::translated).back().cloudRequests, 1);
    EXPECT_EQ(h.stats(Phase::rendered).back().cloudRequests, 1);
}

TEST(ScreenPipelineChunks, AChunkThatRunsOutOfTimeFailsTogetherWithTheRest)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(25, pendingText));
    h.engine->holds.holdCalls(true);
    h.deliverFrame(0);
    h.engine->holds.releaseNext();
    h.settle();
    ASSERT_EQ(h.engine->holds.heldCount(), 1u);
    h.deadlineClock->advance(10s);
    h.awaitIdle();
    EXPECT_EQ(h.engine->batches().size(), 2u);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(25, 10, 0, 15));
    const auto update = h.appliedUpdates().back();
    EXPECT_EQ(update.activity, ScreenTranslationActivity::presenting(10, 15));
    EXPECT_EQ(update.overlays.size(), 10u);
    // The cancelled call has ended, so its task is gone.
    EXPECT_EQ(h.state().translationTasks, 0u);
}

TEST(ScreenPipelineChunks, AChunkWaitsNoLongerThanWhatRemainsOfTheBudget)
{
    struct Case {
        const char* name;
        std::optional<double> overrideSeconds;
        std::chrono::seconds firstChunkTakes;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"a chunk 25 s into the round", std::nullopt, 25s, 5000ms},
        {"a shorter override", 2.5, 0s, 2500ms},
        {"a longer override changes nothing", 15.0, 0s, 10000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineHarness h({.chunkDeadlineOverride = c.overrideSeconds});
        h.startRun();
        h.recognizer->setLines(separateLines(25, pendingText));
        h.engine->holds.holdCalls(true);
        h.deliverFrame(0);
        h.progressClock->advance(c.firstChunkTakes);
        h.engine->holds.releaseNext();
        h.settle();
        ASSERT_EQ(h.engine->batches().size(), 2u);
        h.deadlineClock->advance(c.limit - 1ms);
        h.settle();
        EXPECT_TRUE(h.run(h.pipeline->roundIsActive()));
        h.deadlineClock->advance(1ms);
        h.awaitIdle();
        EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(25, 10, 0, 15));
    }
}

TEST(ScreenPipelineChunks, AChunkStartedAfterTheBudgetIsNotSent)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(25, pendingText));
    h.engine->holds.holdCalls(true);
    h.deliverFrame(0);
    h.progressClock->advance(30s);
    h.engine->holds.releaseAll();
    h.awaitIdle();
    EXPECT_EQ(h.engine->batches().size(), 1u);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(25, 10, 0, 15));
}

TEST(ScreenPipelineChunks, OutputsThatAreEmptyOrMissingFailTheirBlockOnly)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(3, pendingText));
    h.engine->answer = [](const core::TranslationBatch& batch) {
        return std::vector<core::TranslationOutput>{{batch.items[0].segmentID, ""},
                                                    {batch.items[1].segmentID, "first"},
                                                    {batch.items[1].segmentID, "second"},
                                                    {platform::randomUuid(), "nobody's"}};
    };
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(3, 1, 0, 2));
    const auto update = h.appliedUpdates().back();
    ASSERT_EQ(update.overlays.size(), 1u);
    EXPECT_EQ(update.overlays[0].translatedText, "first");
    EXPECT_EQ(update.activity, ScreenTranslationActivity::presenting(1, 2));
    EXPECT_EQ(h.state().cachedKeys, (std::vector<ContentKey>{{pendingText(1), {"en"}, {"es"}}}));
}

TEST(ScreenPipelineChunks, ServiceTextTheOutputGuardRefusesFailsItsBlockAndIsNeverCached)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(4, pendingText));
    h.engine->answer = [](const core::TranslationBatch& batch) {
        return std::vector<core::TranslationOutput>{{batch.items[0].segmentID,
                                                     "\x1b]0;owned\x07"
                                                     "ES: words"},
                                                    {batch.items[1].segmentID, "ES: one\rES: two"},
                                                    {batch.items[2].segmentID, std::string("ES:\0words", 9)},
                                                    {batch.items[3].segmentID, "ES: a tab\there\nand a line"}};
    };
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(4, 1, 0, 3));
    const auto update = h.appliedUpdates().back();
    ASSERT_EQ(update.overlays.size(), 1u);
    EXPECT_EQ(update.overlays[0].translatedText, "ES: a tab\there\nand a line");
    EXPECT_EQ(update.activity, ScreenTranslationActivity::presenting(1, 3));
    EXPECT_EQ(h.state().cachedKeys, (std::vector<ContentKey>{{pendingText(3), {"en"}, {"es"}}}));
}

TEST(ScreenPipelineChunks, AGateClosedUnderAChunkLeavesTheCacheAndTheScreenAlone)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(3, pendingText));
    h.engine->holds.holdCalls(true);
    h.deliverFrame(0);
    h.gate->close();
    h.engine->holds.releaseAll();
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::discardedStale());
    EXPECT_TRUE(h.state().cachedKeys.empty());
    EXPECT_TRUE(h.offeredUpdates().empty());
}

// 19 requests in the last minute: the 20th may go and fills the cap.
CloudUsageLimiter nineteenThisMinute(Clock::time_point now)
{
    CloudUsageLimiter limiter;
    limiter.minuteWindow.assign(19, now - 10s);
    limiter.sessionCount = 19;
    return limiter;
}

TEST(ScreenPipelineCloud, TheRequestThatFillsTheMinuteCapGoesOutAndTheNextRoundSendsNothing)
{
    PipelineHarness h;
    h.startRun(h.session(true), h.region(), nineteenThisMinute(h.wallNow()));
    const auto lines = [](const std::string& prefix) {
        return std::vector<RecognizedLine>{line("First cloud words", 0, 0), line(prefix + " words one", 0, 100),
                                           line(prefix + " words two", 0, 200), line(prefix + " words three", 0, 300)};
    };
    h.recognizer->setLines(lines("Old"));
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(4, 4, 0, 0));
    const auto projection = h.usageProjections().back();
    EXPECT_TRUE(projection.limitReached);
    EXPECT_EQ(projection.summary, (ScreenCloudUsageSummary{20, 200, 20, 20}));

    // Three new texts beside a cached one: nothing is sent, the usage projection comes first, and
    // the cached overlay is still drawn with the three counted as failed.
    h.mainThreadOrder.clear();
    h.recognizer->setLines(lines("New"));
    h.deliverFrame(100);
    h.awaitIdle();
    EXPECT_EQ(h.engine->batches().size(), 1u);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::usageLimited());
    EXPECT_EQ(h.mainThreadOrder, "UO");
    EXPECT_TRUE(h.usageProjections().back().limitReached);
    const auto update = h.appliedUpdates().back();
    EXPECT_EQ(update.overlays.size(), 1u);
    EXPECT_EQ(update.activity, ScreenTranslationActivity::presenting(1, 3));
    EXPECT_EQ(h.stats(Phase::translated).back().cloudRequests, 0);
}

TEST(ScreenPipelineCloud, ARequestRefusedByTheLimitEndsTheRoundUsageLimited)
{
    PipelineHarness h;
    h.startRun(h.session(true), h.region(), nineteenThisMinute(h.wallNow()));
    h.engine->submissionsPerCall = 2;
    h.recognizer->setLines({line("Cloud words here", 0, 0)});
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.engine->refused, 1);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::usageLimited());
    EXPECT_EQ(h.stats(Phase::translated).back().cloudRequests, 1);
    EXPECT_EQ(h.stats(Phase::cloudSubmitted).size(), 1u);
    const auto projections = h.usageProjections();
    ASSERT_GE(projections.size(), 3u);  // the start's, the admitted request's, the refused one's
    EXPECT_TRUE(projections.back().limitReached);
    EXPECT_EQ(h.appliedUpdates().back().activity, ScreenTranslationActivity::presenting(0, 1));
}

TEST(ScreenPipelineCloud, EverySubmissionOfAnEngineCallIsCounted)
{
    PipelineHarness h;
    h.startRun(h.session(true), h.region());
    h.engine->submissionsPerCall = 2;
    h.recognizer->setLines({line("Cloud words here", 0, 0)});
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.state().usage.sessionCount, 2);
    EXPECT_EQ(h.stats(Phase::cloudSubmitted).size(), 2u);
    EXPECT_EQ(h.stats(Phase::translated).back().cloudRequests, 2);
    EXPECT_EQ(h.usageProjections().back().summary.requestsThisSession, 2);
}

TEST(ScreenPipelineCloud, OnDeviceRoundsNeverTouchTheLedger)
{
    PipelineHarness h;
    h.startRun();
    EXPECT_EQ(h.usageProjections().back(), (ScreenUsageProjection{h.session().sessionID, 1, 1, h.runID, 0, {}, false}));
    h.engine->submissionsPerCall = 3;
    h.recognizer->setLines(separateLines(12, pendingText));
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.state().usage, CloudUsageLimiter{});
    EXPECT_TRUE(h.stats(Phase::cloudSubmitted).empty());
    EXPECT_EQ(h.usageProjections().size(), 1u);
}

}  // namespace
}  // namespace velmora::screen::testing
