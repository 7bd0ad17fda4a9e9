// The operation chain never waits longer than its bound for a stop: the real pipeline over a
// capture whose stop hangs, as an X capture stuck in the server does.

#include "screen/coordinator/real_pipeline_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;

class BoundedStopTest : public ::testing::Test, public RealPipelineFixture {
protected:
    // The next capture stop never ends; later ones do.
    void hangNextStop(const std::function<void()>& cause)
    {
        capture->stopHolds.ignoresCancellation = true;
        capture->stopHolds.holdCalls(true);
        cause();
        drain();
        ASSERT_EQ(capture->stopHolds.heldCount(), 1u);
        capture->stopHolds.holdCalls(false);
    }
    void lockEvent(bool locked)
    {
        systemEvents(ScreenSystemSuspensionCause::screenLocked, locked);
        drain();
    }
    void passSeconds(double seconds)
    {
        clock->advance(runtime::durationFromSeconds(seconds));
        drain();
    }
};

TEST_F(BoundedStopTest, AnUnlockRestartsTwoSecondsAfterALockWhoseStopHangs)
{
    startActive();
    ASSERT_EQ(captureStarts(), 1u);
    hangNextStop([&] { lockEvent(true); });
    EXPECT_EQ(coordinator->state(), ScreenTranslationState::paused({state::ScreenPauseReason::system}));
    lockEvent(false);
    passSeconds(1.9);
    EXPECT_EQ(captureStarts(), 1u) << "the chain waits for the stop within its bound";
    passSeconds(0.1);
    EXPECT_EQ(captureStarts(), 2u);
    EXPECT_EQ(coordinator->state(), ScreenTranslationState::of(Kind::active));
    EXPECT_TRUE(coordinator->currentRunID());
}

TEST_F(BoundedStopTest, AHungStopThatEndsAfterTheRestartLeavesTheNewRunsStallWatchAlone)
{
    startActive();
    hangNextStop([&] { lockEvent(true); });
    lockEvent(false);
    passSeconds(2);
    ASSERT_EQ(captureStarts(), 2u);
    // The lock's stop ends only now, with the new run going.
    capture->stopHolds.releaseAll();
    drain();
    // No frame comes: the new run's monitor reports a silent capture and the run is restarted.
    progressClock->advance(std::chrono::seconds(12));
    drain();
    EXPECT_EQ(captureStarts(), 3u);
    EXPECT_EQ(coordinator->state(), ScreenTranslationState::of(Kind::active));
}

TEST_F(BoundedStopTest, ADisplayChangeWhoseStopHangsReappliesTheRegionAfterTwoSeconds)
{
    startActive();
    ASSERT_EQ(captureStarts(), 1u);
    displays->displays[0].frame = Rect{0, 0, 1280, 720};
    hangNextStop([&] { coordinator->systemState()->displayParametersChanged(); });
    EXPECT_EQ(coordinator->statusMessage(), "螢幕組態已變更，正在重新套用選取範圍。");
    passSeconds(1.9);
    EXPECT_EQ(captureStarts(), 1u);
    passSeconds(0.1);
    EXPECT_EQ(captureStarts(), 2u);
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt);
    EXPECT_EQ(coordinator->state(), ScreenTranslationState::of(Kind::active));
}

}  // namespace
}  // namespace velmora::screen::testing
