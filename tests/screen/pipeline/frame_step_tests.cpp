// The frame step and round scheduling: one round at a time, the newest pending frame, the end of
// the stream, carried-overlay rounds and the revalidation count.

#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {
namespace {

using Kind = ScreenTranslationActivity::Kind;

TEST(ScreenPipelineFrames, FramesThatChangeDuringARoundCollapseIntoTheNewest)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Words on the screen", 10, 10)});
    h.recognizer->holds.holdCalls(true);
    h.deliverFrame(0);
    ASSERT_EQ(h.recognizer->holds.heldCount(), 1u);
    h.deliverFrame(100);
    h.deliverFrame(200);
    const auto newest = h.state();
    EXPECT_TRUE(newest.hasPendingFrame);
    EXPECT_EQ(h.stats(ScreenLatencyStatsEvent::Phase::framesCaptured).size(), 1u);

    h.recognizer->holds.releaseAll();
    h.awaitIdle();
    const auto state = h.state();
    EXPECT_EQ(h.recognizer->calls, 2);
    EXPECT_EQ(state.completedRounds, 2);
    EXPECT_FALSE(state.hasPendingFrame);
    // The second round projected with the revision its frame received when it arrived.
    EXPECT_EQ(state.projectionLastApplied, newest.projectionRevision);
}

TEST(ScreenPipelineFrames, AStoppedStreamIsReportedOnce)
{
    PipelineHarness h;
    h.startRun(h.session(false, 4), h.region(6));
    h.deliverStatus(FrameStatus::stopped, 9);
    h.deliverStatus(FrameStatus::stopped);
    ASSERT_EQ(h.streamEnds.size(), 1u);
    EXPECT_EQ(h.streamEnds[0], std::make_tuple(h.runID, std::int64_t{4}, std::int64_t{6}));
    const auto state = h.state();
    EXPECT_FALSE(state.stallMonitorRunning);
    EXPECT_EQ(state.lastOutcome, ScreenRoundOutcome::streamEnded());
    EXPECT_EQ(h.progressClock->sleeperCount(), 0u);
}

TEST(ScreenPipelineFrames, FramesOfAnotherRegionEpochOrWithoutPixelsStartNoRound)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Words on the screen", 10, 10)});
    h.deliverFrame(10, 2);
    h.deliverStatus(FrameStatus::blank);
    h.deliverStatus(FrameStatus::idle);
    EXPECT_EQ(h.recognizer->calls, 0);
    h.deliverFrame(10);
    h.awaitIdle();
    EXPECT_EQ(h.recognizer->calls, 1);
}

TEST(ScreenPipelineFrames, AtMostThreeRevalidationsFollowOneAnother)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Alpha words here", 0, 0)});
    h.deliverFrame(0);
    h.awaitIdle();
    // A block where none stood before is held back, which asks for a revalidation...
    h.recognizer->setLines({line("Beta words two", 0, 300)});
    h.deliverFrame(100);
    h.awaitIdle();
    ASSERT_TRUE(h.state().lastRoundHadBlockedBlocks);
    ASSERT_EQ(h.state().pendingRevalidations, 1);
    // ...and a block whose text keeps changing in place is held back by every revalidation.
    for (int i = 3; i <= 5; ++i) {
        h.recognizer->setLines({line("Beta words " + std::to_string(i), 0, 300)});
        h.deliverFrame(100);
        h.awaitIdle();
    }
    EXPECT_EQ(h.recognizer->calls, 5);
    EXPECT_EQ(h.state().pendingRevalidations, 3);
    EXPECT_FALSE(h.state().gate.revalidationRequested);
    h.deliverFrame(100);
    h.awaitIdle();
    EXPECT_EQ(h.recognizer->calls, 5);
}

TEST(ScreenPipelineFrames, ACarriedOverlayRoundAgesTheOverlaysWithoutRecognition)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Alpha words here", 0, 0)});
    h.deliverFrame(0);
    h.awaitIdle();
    h.recognizer->setLines({});
    h.deliverFrame(100);
    h.awaitIdle();
    ASSERT_EQ(h.state().carriedOverlays.size(), 1u);
    ASSERT_EQ(h.state().carriedOverlays[0].staleRounds, 1);
    EXPECT_EQ(h.appliedUpdates().back().activity, ScreenTranslationActivity::presenting(1, 0));

    // A refused re-projection still counts as a round but leaves the overlays as they were.
    h.store = [](const ScreenOverlayUpdate&) { return false; };
    h.progressClock->advance(1s);
    const auto rounds = h.state().completedRounds;
    h.deliverStatus(FrameStatus::idle);
    EXPECT_EQ(h.state().completedRounds, rounds + 1);
    EXPECT_EQ(h.state().carriedOverlays[0].staleRounds, 1);

    h.store = [](const ScreenOverlayUpdate&) { return true; };
    h.progressClock->advance(1s);
    h.deliverStatus(FrameStatus::idle);
    const auto state = h.state();
    EXPECT_EQ(state.completedRounds, rounds + 2);
    ASSERT_EQ(state.carriedOverlays.size(), 1u);
    EXPECT_EQ(state.carriedOverlays[0].staleRounds, 2);
    EXPECT_EQ(h.appliedUpdates().back().activity, ScreenTranslationActivity::presenting(1, 0));
    EXPECT_EQ(h.recognizer->calls, 2);
}

}  // namespace
}  // namespace velmora::screen::testing
