#include "providers/external/streaming/bounded_control.hpp"

#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

using namespace std::chrono_literals;

// Answers after `takes` on the clock; notes whether it finished or was cancelled on the way.
struct Body {
    runtime::Clock& clock;
    std::chrono::milliseconds takes;
    bool answer = true;
    bool finished = false;
    bool cancelled = false;

    runtime::Awaitable<bool> run()
    {
        try {
            auto sleeping = clock.sleepUntil(clock.now() + takes);
            co_await std::move(sleeping);
        } catch (...) {
            cancelled = true;
            throw;
        }
        finished = true;
        co_return answer;
    }
};

TEST(BoundedControlTest, TheFirstOfTheAnswerAndTheDeadlineDecides)
{
    struct Row {
        const char* name;
        std::chrono::milliseconds takes;
        bool answer;
        BoundedOutcome expected;
    };
    const Row rows[] = {
        {"false after 0.2 s", 200ms, false, BoundedOutcome::failure},
        {"true after 0.2 s", 200ms, true, BoundedOutcome::success},
        {"2 s against 1.5 s", 2000ms, true, BoundedOutcome::timedOut},
    };
    for (const auto& row : rows) {
        runtime::TestMainThread main;
        runtime::ManualClock clock;
        Body body{clock, row.takes, row.answer};
        auto caller = runtime::Task<BoundedOutcome>::spawn(
            main.executor(), [&] { return bounded(main.executor(), clock, 1500ms, body.run()); });
        ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 2; })) << row.name;
        clock.advance(std::min<std::chrono::milliseconds>(row.takes, 1500ms));
        EXPECT_EQ(main.run(caller.value()), row.expected) << row.name;
        // The body that overran is cancelled, not waited for.
        EXPECT_TRUE(main.runUntil([&] { return body.finished || body.cancelled; })) << row.name;
        EXPECT_EQ(body.cancelled, row.expected == BoundedOutcome::timedOut) << row.name;
        EXPECT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 0; })) << row.name;
    }
}

}  // namespace
}  // namespace velmora::providers::external
