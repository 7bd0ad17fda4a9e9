// A session that reached a cloud cap stays held through every restart the coordinator makes: the
// real pipeline behind the coordinator, over a scripted capture, recogniser and cloud engine.

#include "screen/coordinator/real_pipeline_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using state::ScreenPauseReason;
using state::ScreenTranslationState;

TEST(ScreenCoordinatorLimiter, ALatchedSessionSendsNothingAfterAStreamEndOrAStall)
{
    struct Case {
        const char* name;
        std::function<CloudUsageLimiter()> given;  // the session's ledger before its last request
        std::int64_t sessionCount;  // once latched
    };
    const Case cases[] = {
        {"the session cap",
         [] {
             CloudUsageLimiter limiter;
             limiter.sessionCount = 199;
             return limiter;
         },
         200},
        {"the minute cap",
         [] {
             CloudUsageLimiter limiter;
             limiter.minuteWindow.assign(19, std::chrono::system_clock::now() - std::chrono::seconds(5));
             limiter.sessionCount = 19;
             return limiter;
         },
         20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealPipelineFixture t;
        t.environment.usageLimiter = c.given;
        t.startActive(true);
        // Every later start is handed a fresh limiter, as the root's is.
        t.coordinator->setEnvironment([&] {
            auto environment = t.coordinator->environment();
            environment.usageLimiter = [] { return CloudUsageLimiter{}; };
            return environment;
        }());
        ASSERT_EQ(t.captureStarts(), 1u);

        t.deliver(0, "Words that fill the cap");
        ASSERT_EQ(t.engine->batches().size(), 1u);
        ASSERT_EQ(t.coordinator->state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));

        // The capture ends: the coordinator restarts it at once.
        t.capture->deliver({std::nullopt, static_cast<std::int64_t>(FrameStatus::stopped),
                            t.coordinator->store().region()->epoch, std::chrono::system_clock::now()});
        t.pump();
        ASSERT_EQ(t.captureStarts(), 2u);
        t.deliver(60, "New words after the stream ended");
        EXPECT_EQ(t.engine->batches().size(), 1u);
        EXPECT_EQ(t.coordinator->state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));

        // The capture goes silent: the stall is reported and the run restarted.
        for (int i = 0; i < 6 && t.captureStarts() < 3; ++i) {
            t.progressClock->advance(std::chrono::seconds(2));
            t.pump();
        }
        ASSERT_EQ(t.captureStarts(), 3u);
        t.deliver(120, "Other words after the stall");
        EXPECT_EQ(t.engine->batches().size(), 1u);
        EXPECT_EQ(t.coordinator->state(), ScreenTranslationState::paused({ScreenPauseReason::usage}));
        const auto usage = t.usage();
        EXPECT_EQ(usage.sessionCount, c.sessionCount);
        EXPECT_TRUE(usage.isLatchedByLimit);
    }
}

}  // namespace
}  // namespace velmora::screen::testing
