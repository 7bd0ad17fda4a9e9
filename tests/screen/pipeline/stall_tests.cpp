// The stall monitor: a silent capture, a round without progress, one report per run, and checks
// that must stay quiet.

#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {
namespace {

void advanceProgress(PipelineHarness& h, std::chrono::milliseconds by)
{
    h.progressClock->advance(by);
    h.settle();
}

TEST(ScreenPipelineStall, ARunWithoutFramesIsReportedSilentOnce)
{
    PipelineHarness h;
    h.startRun();
    for (int i = 0; i < 4; ++i)
        advanceProgress(h, 2s);
    EXPECT_TRUE(h.stalls.empty());
    advanceProgress(h, 2s);
    ASSERT_EQ(h.stalls.size(), 1u);
    const auto& report = h.stalls[0];
    EXPECT_EQ(report.reason, ScreenStallReason::captureSilent);
    EXPECT_EQ(report.runID, h.runID);
    EXPECT_EQ(report.sessionID, h.session().sessionID);
    EXPECT_DOUBLE_EQ(report.secondsSinceFrame, 10);
    EXPECT_EQ(report.activeRoundSeconds, std::nullopt);
    EXPECT_EQ(report.completedRounds, 0);
    for (int i = 0; i < 5; ++i)
        advanceProgress(h, 2s);
    EXPECT_EQ(h.stalls.size(), 1u);
}

TEST(ScreenPipelineStall, ARoundWithoutProgressIsReportedStalledWhileFramesStillArrive)
{
    PipelineHarness h;
    h.startRun();
    h.recognizer->setLines({line("Words on the screen", 0, 0)});
    h.recognizer->holds.holdCalls(true);
    h.deliverFrame(0);
    for (int i = 0; i < 20; ++i) {
        h.deliverStatus(FrameStatus::idle);
        advanceProgress(h, 2s);
    }
    ASSERT_EQ(h.stalls.size(), 1u);
    const auto& report = h.stalls[0];
    EXPECT_EQ(report.reason, ScreenStallReason::roundStalled);
    EXPECT_EQ(report.activeRoundSeconds, 40.0);
    EXPECT_DOUBLE_EQ(report.secondsSinceRoundProgress, 40);
    EXPECT_DOUBLE_EQ(report.secondsSinceFrame, 2);
}

TEST(ScreenPipelineStall, AnEndedStreamOrAnEarlierRunGetsNoReport)
{
    // Each check comes a minute into a run without frames, well past the threshold; the monitor's
    // own checks are an hour apart, so only the check of the case runs.
    struct Case {
        const char* name;
        bool streamEnded;
        bool ofThisRun;
        std::size_t reports;
    };
    const Case cases[] = {
        {"this run", false, true, 1},
        {"an earlier run", false, false, 0},
        {"an ended stream", true, true, 0},
    };
    for (const auto& c : cases) {
        PipelineHarness h(
            {.stallConfig = {.noFrameSeconds = 10, .roundInFlightSeconds = 40, .checkIntervalSeconds = 3600}});
        h.startRun();
        if (c.streamEnded)
            h.deliverStatus(FrameStatus::stopped);
        h.progressClock->advance(60s);
        h.run(h.pipeline->checkForStall(c.ofThisRun ? h.runID : platform::randomUuid()));
        h.settle();
        EXPECT_EQ(h.stalls.size(), c.reports) << c.name;
    }
}

TEST(ScreenPipelineStall, AnIntervalOfZeroChecksEveryMillisecond)
{
    PipelineHarness h(
        {.stallConfig = {.noFrameSeconds = 0.005, .roundInFlightSeconds = 40, .checkIntervalSeconds = 0}});
    h.startRun();
    for (int i = 0; i < 4; ++i)
        advanceProgress(h, 1ms);
    EXPECT_TRUE(h.stalls.empty());
    advanceProgress(h, 1ms);
    ASSERT_EQ(h.stalls.size(), 1u);
    EXPECT_DOUBLE_EQ(h.stalls[0].secondsSinceFrame, 0.005);
}

}  // namespace
}  // namespace velmora::screen::testing
