#include "providers/external/transport/completion_gate.hpp"

#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::providers::external {
namespace {

using namespace std::chrono_literals;
using Failure = ExternalProviderTransportFailure;

class CompletionGateTest : public ::testing::Test {
protected:
    std::optional<Failure::Case> outcome(ExternalASRCompletionGate& gate, std::chrono::milliseconds timeout)
    {
        try {
            main.run(gate.wait(main.executor(), clock, timeout));
            return std::nullopt;
        } catch (const Failure& failure) {
            return failure.value();
        }
    }

    runtime::TestMainThread main;
    runtime::ManualClock clock;
};

TEST_F(CompletionGateTest, AResultStoredBeforeTheWaitAnswersAtOnceAndTheFirstStays)
{
    ExternalASRCompletionGate succeeded;
    EXPECT_TRUE(succeeded.resolve());
    EXPECT_FALSE(succeeded.resolve(Failure(Failure::Case::protocolViolation)));
    // Even a zero timeout does not beat a stored result.
    EXPECT_EQ(outcome(succeeded, 0ms), std::nullopt);

    ExternalASRCompletionGate failed;
    failed.resolve(Failure(Failure::Case::connectionClosed));
    failed.resolve();
    EXPECT_EQ(outcome(failed, 0ms), Failure::Case::connectionClosed);
    EXPECT_EQ(outcome(failed, 10ms), Failure::Case::connectionClosed);
}

TEST_F(CompletionGateTest, TheDeadlineIsOneMoreResultThatLaterOnesCannotReplace)
{
    ExternalASRCompletionGate gate;
    auto waiting =
        runtime::Task<void>::spawn(main.executor(), [&] { return gate.wait(main.executor(), clock, 1500ms); });
    ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 1; }));
    clock.advance(1499ms);
    main.context().poll();
    EXPECT_FALSE(gate.isResolved());
    clock.advance(1ms);
    ASSERT_TRUE(main.runUntil([&] { return gate.isResolved(); }));
    EXPECT_FALSE(gate.resolve());
    EXPECT_EQ(outcome(gate, 10ms), Failure::Case::timedOut);
}

TEST_F(CompletionGateTest, AResultFromAnotherThreadWakesTheWaiter)
{
    ExternalASRCompletionGate gate;
    std::thread resolver([&] {
        while (clock.sleeperCount() == 0)
            std::this_thread::yield();
        gate.resolve(Failure(Failure::Case::cancelled));
    });
    EXPECT_EQ(outcome(gate, 4000ms), Failure::Case::cancelled);
    resolver.join();
}

}  // namespace
}  // namespace velmora::providers::external
