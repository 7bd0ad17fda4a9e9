// A session that reached a cloud cap stays held through every restart the coordinator makes: the
// real pipeline behind the coordinator, over a scripted capture, recogniser and cloud engine.

#include "screen/coordinator/coordinator_fixture.hpp"
#include "screen/pipeline/pipeline_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using state::ScreenPauseReason;
using state::ScreenTranslationState;

struct LimiterFixture : CoordinatorFixture {
    LimiterFixture()
    {
        auto factory = makeScreenPipelineFactory(main.executor(), main.executor(),
                                                 [clock = progressClock](ScreenTranslationPipelineDependencies& d) {
                                                     d.suspendingClock = clock;
                                                     d.roundTimingLogEnabled = [] { return false; };
                                                 });
        environment.makePipeline = [this, factory](ScreenPipelineParts parts) {
            auto pipeline = factory(std::move(parts));
            realPipelines.push_back(pipeline);
            return pipeline;
        };
        environment.makeCapture = [capture = capture] { return capture; };
        environment.makeRecognizer = [recognizer = recognizer] { return recognizer; };
        environment.makeTranslationEngine = [engine = engine](const core::LanguageDirection&) { return engine; };
    }
    ~LimiterFixture()
    {
        if (coordinator) {
            coordinator->stop();
            settle();
        }
        progressClock->advance(std::chrono::hours(1));
        pump();
    }

    // Runs the main thread until nothing is left to do now.
    void pump()
    {
        for (int quiet = 0; quiet < 3;) {
            main.context().restart();
            quiet = main.context().poll() == 0 ? quiet + 1 : 0;
        }
        settle();
    }
    void deliver(std::uint8_t grey, const std::string& text)
    {
        recognizer->setLines({line(text, 10, 10)});
        capture->deliver({greyImage(grey), static_cast<std::int64_t>(FrameStatus::complete),
                          coordinator->store().region()->epoch, std::chrono::system_clock::now()});
        pump();
    }
    CloudUsageLimiter usage() { return main.run(realPipelines.back()->reading()).usage; }
    std::size_t captureStarts()
    {
        std::lock_guard lock(capture->mutex);
        return capture->starts.size();
    }

    std::shared_ptr<runtime::ManualClock> progressClock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::vector<std::shared_ptr<ScreenPipelineControl>> realPipelines;
};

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
        LimiterFixture t;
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
