// One round from recognition to the cache: density, stability, the target-language skip, shared
// identities, cache answers, recognition failures and the round's timing.

#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {
namespace {

using Phase = ScreenLatencyStatsEvent::Phase;
using Timing = ScreenRoundTiming;

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// 75 user-perceived characters of many more code points: Han characters and family emoji, each
// emoji one character of seven code points joined by zero-width joiners.
const std::string family =
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6";
const std::string seventyFive = repeat("\xe6\xbc\xa2", 60) + repeat(family, 15);

TEST(ScreenPipelineRounds, TheDensityLimitCountsBlocksAndUserPerceivedCharacters)
{
    struct Case {
        const char* name;
        std::size_t blocks;
        std::function<std::string(std::size_t)> text;
        ScreenRoundOutcome expected;
    };
    const Case cases[] = {
        {"80 blocks of 6000 characters", 80, [](std::size_t) { return seventyFive; },
         ScreenRoundOutcome::rendered(80, 80, 0, 0)},
        {"81 blocks", 81, [](std::size_t i) { return "Block " + std::to_string(i); }, ScreenRoundOutcome::tooDense(81)},
        {"80 blocks of 6001 characters", 80,
         [](std::size_t i) { return i == 0 ? seventyFive + "\xe5\xad\x97" : seventyFive; },
         ScreenRoundOutcome::tooDense(80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineHarness h;
        h.startRun();
        const bool dense = c.expected.kind() == ScreenRoundOutcome::Kind::tooDense;
        if (dense) {
            // An overlay to carry, which a dense frame clears.
            h.recognizer->setLines({line("Carried words here", 0, 900)});
            h.deliverFrame(0);
            h.awaitIdle();
            ASSERT_EQ(h.state().carriedOverlays.size(), 1u);
        }
        h.recognizer->setLines(separateLines(c.blocks, c.text));
        h.deliverFrame(100);
        h.awaitIdle();
        const auto state = h.state();
        EXPECT_EQ(state.lastOutcome, c.expected);
        if (dense) {
            EXPECT_TRUE(state.carriedOverlays.empty());
            EXPECT_EQ(h.appliedUpdates().back().activity, ScreenTranslationActivity::regionTooDense());
            EXPECT_TRUE(h.appliedUpdates().back().overlays.empty());
            EXPECT_EQ(h.engine->batches().size(), 1u);
        }
    }
}

TEST(ScreenPipelineRounds, ABlockThatMovedIsHeldBackUntilItStaysPut)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Alpha words", 0, 0), line("Beta words", 0, 100)});
    h.deliverFrame(0);
    h.awaitIdle();
    // The first block now covers 40 % of where it was, the second exactly half.
    h.recognizer->setLines({line("Alpha words", 60, 0), line("Beta words", 50, 100)});
    h.deliverFrame(100);
    h.awaitIdle();
    const auto state = h.state();
    EXPECT_EQ(state.lastOutcome, ScreenRoundOutcome::rendered(1, 1, 1, 0));
    EXPECT_TRUE(state.lastRoundHadBlockedBlocks);
    EXPECT_EQ(state.previousRoundObservations,
              (std::vector<RoundObservation>{{{60, 0, 100, 12}, "Alpha words"}, {{50, 100, 100, 12}, "Beta words"}}));
}

TEST(ScreenPipelineRounds, BlocksAlreadyInTheTargetLanguageAreNeitherLookedUpNorTranslated)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Please translate this whole sentence into Spanish for me.", 0, 0, 400),
                            line("Esta frase ya está escrita completamente en español.", 0, 200, 400)});
    h.deliverFrame(0);
    h.awaitIdle();
    const auto batches = h.engine->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].items.size(), 1u);
    EXPECT_EQ(batches[0].items[0].text, "Please translate this whole sentence into Spanish for me.");
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(2, 1, 0, 0));
    EXPECT_EQ(h.appliedUpdates().back().overlays.size(), 1u);
    EXPECT_EQ(h.state().cachedKeys.size(), 1u);
}

// Two blocks of one text whose origins snap to the same grid point share one identity: they must
// be one input of the batch (an engine refuses a batch with a segment twice) and both be drawn.
TEST(ScreenPipelineRounds, BlocksSharingAnIdentityShareOneInputOfTheBatch)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Same words", 100, 100), line("Same words", 103, 101)});
    h.deliverFrame(0);
    h.awaitIdle();
    ASSERT_EQ(h.engine->invalidBatches, 0);
    const auto batches = h.engine->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].items.size(), 1u);
    EXPECT_EQ(batches[0].items[0].finalSequence, 1);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(2, 2, 0, 0));
    const auto overlays = h.appliedUpdates().back().overlays;
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[0].blockIdentity, overlays[1].blockIdentity);
    EXPECT_NE(overlays[0].frame, overlays[1].frame);
    EXPECT_EQ(overlays[1].translatedText, "ES:Same words");
}

TEST(ScreenPipelineRounds, ASecondRoundOfTheSameContentIsAnsweredFromTheCache)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines(separateLines(3, [](std::size_t i) { return "Cached text " + std::to_string(i); }));
    h.deliverFrame(0);
    h.awaitIdle();
    EXPECT_EQ(h.stats(Phase::cacheMeasured).back().blocksTotal, 0);
    h.deliverFrame(100);
    h.awaitIdle();
    EXPECT_EQ(h.engine->batches().size(), 1u);
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(3, 3, 3, 0));
    const auto measured = h.stats(Phase::cacheMeasured).back();
    EXPECT_EQ(measured.blocksTotal, 3);
    EXPECT_EQ(measured.cacheHits, 3);
    const auto translated = h.stats(Phase::translated).back();
    EXPECT_EQ(translated.cloudRequests, 0);
    EXPECT_EQ(translated.blocksTranslated, 3);
    EXPECT_EQ(translated.cacheHits, 3);
}

TEST(ScreenPipelineRounds, RecognitionThatFailsOrRunsOutOfTimeEndsTheRoundWithoutOverlays)
{
    struct Case {
        const char* name;
        std::optional<double> overrideSeconds;
        bool fails;
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {
        {"error", std::nullopt, true, 0ms},
        {"the 4-second limit", std::nullopt, false, 4000ms},
        {"a shorter override", 0.5, false, 500ms},
        {"a longer override changes nothing", 10.0, false, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineHarness h({.recognitionDeadlineOverride = c.overrideSeconds, .timingSink = true});
        h.startRun();
        h.recognizer->setLines({line("Alpha words here", 0, 0)});
        h.deliverFrame(0);
        h.awaitIdle();
        ASSERT_EQ(h.state().carriedOverlays.size(), 1u);

        h.recognizer->fails = c.fails;
        h.recognizer->holds.holdCalls(!c.fails);
        h.deliverFrame(100);
        if (!c.fails) {
            h.deadlineClock->advance(c.deadline - 1ms);
            h.settle();
            EXPECT_TRUE(h.run(h.pipeline->roundIsActive()));
            h.deadlineClock->advance(1ms);
            h.settle();
            EXPECT_EQ(h.recognizer->cancelled, 1);
        }
        h.awaitIdle();
        const auto state = h.state();
        EXPECT_EQ(state.lastOutcome, ScreenRoundOutcome::recognitionFailed());
        EXPECT_TRUE(state.carriedOverlays.empty());
        const auto update = h.appliedUpdates().back();
        EXPECT_EQ(update.activity, ScreenTranslationActivity::recognitionFailed());
        EXPECT_TRUE(update.overlays.empty());
        const auto timing = h.timings().back();
        EXPECT_EQ(timing.outcome, Timing::Outcome::recognitionUnavailable);
        EXPECT_EQ(timing.counts, Timing::Counts{});
        EXPECT_TRUE(timing.marks.empty());
    }
}

TEST(ScreenPipelineRounds, EachEndedRoundIsTimedOnceAndAStaleOneNever)
{
    PipelineHarness h({.timingSink = true});
    h.startRun();
    h.recognizer->setLines({line("Alpha words here", 0, 0), line("Beta words here", 0, 200)});
    h.deliverFrame(0);
    h.awaitIdle();
    ASSERT_EQ(h.timings().size(), 1u);
    const auto timing = h.timings()[0];
    EXPECT_EQ(timing.kind, Timing::Kind::content);
    EXPECT_EQ(timing.outcome, Timing::Outcome::completed);
    EXPECT_EQ(timing.counts, (Timing::Counts{2, 2, 2, 0, 2}));
    std::vector<Timing::Stage> stages;
    for (const auto& mark : timing.marks)
        stages.push_back(mark.stage);
    EXPECT_EQ(stages,
              (std::vector<Timing::Stage>{Timing::Stage::ocr, Timing::Stage::groupAndAppearance, Timing::Stage::cache,
                                          Timing::Stage::translate}));

    // The store refuses the next round's update: the round is stale, untimed, without rows.
    h.store = [](const ScreenOverlayUpdate&) { return false; };
    const auto rendered = h.stats(Phase::rendered).size();
    h.recognizer->setLines({});
    h.deliverFrame(100);
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::discardedStale());
    EXPECT_EQ(h.timings().size(), 1u);
    EXPECT_EQ(h.stats(Phase::rendered).size(), rendered);
    EXPECT_EQ(h.state().carriedOverlays.size(), 2u);
}

TEST(ScreenPipelineRounds, ARevalidationRoundMeasuresItsLatencyFromTheContentRound)
{
    PipelineHarness h({.timingSink = true});
    h.startRun();
    h.recognizer->setLines({line("Alpha words here", 0, 0)});
    h.deliverFrame(0);
    h.awaitIdle();
    h.advanceWall(1s);
    // A new block is held back, so the unchanged frame that follows is read again.
    h.recognizer->setLines({line("Alpha words here", 0, 0), line("Beta words here", 0, 300)});
    h.deliverFrame(100);
    h.awaitIdle();
    ASSERT_TRUE(h.state().lastRoundHadBlockedBlocks);
    h.advanceWall(5s);
    h.deliverFrame(100);
    h.awaitIdle();
    EXPECT_EQ(h.state().lastOutcome, ScreenRoundOutcome::rendered(2, 2, 1, 0));
    EXPECT_EQ(h.timings().back().kind, Timing::Kind::revalidation);
    EXPECT_DOUBLE_EQ(h.timings().back().originAgeMilliseconds, 5000);
    EXPECT_EQ(h.stats(Phase::rendered).back().latencySeconds, 5.0);
}

}  // namespace
}  // namespace velmora::screen::testing
