// The executor: the retry after a provider hint, the retry delay, and cancelling or abandoning
// operations.
#include "operation_executor_fixture.hpp"

namespace velmora::providers::executor_tests {
namespace {

TEST_F(ExecutorTest, OneRetryAfterTheProviderHint)
{
    const auto first = envelope();
    std::vector<ProviderOperationEnvelope> calls;
    auto operation = [&](ProviderOperationEnvelope e) -> Awaitable<Result> {
        calls.push_back(e);
        if (calls.size() == 1)
            co_return failedAttempt<int>(rateLimited(300));
        co_return 9;
    };
    auto task = start(first, operation);
    // The retry waits out the hint on the clock: nothing before 300 ms.
    ASSERT_TRUE(main.runUntil([&] { return calls.size() == 1; }));
    drain();
    ASSERT_EQ(clock->sleeperCount(), 1u);
    clock->advance(299ms);
    drain();
    EXPECT_EQ(calls.size(), 1u);
    clock->advance(1ms);
    const auto outcome = finish(task);

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].attemptNumber, 2);
    EXPECT_NE(calls[1].attemptID, first.attemptID);
    EXPECT_EQ(calls[1].operationID, first.operationID);
    EXPECT_EQ(calls[1].logicalRequestID, first.logicalRequestID);
    EXPECT_EQ(calls[1].absoluteDeadline, first.absoluteDeadline);
    EXPECT_EQ(execution(outcome).value, 9);
    EXPECT_EQ(execution(outcome).attemptCount, 2);
    EXPECT_EQ(execution(outcome).envelope, calls[1]);
    EXPECT_TRUE(gate->isCurrent(0));
}

TEST_F(ExecutorTest, FailuresThatAreNotRetried)
{
    struct Case {
        const char* name;
        ProviderOperationKind kind;
        ProviderOperationFailure failure;
    };
    const Case cases[] = {
        {"appends are never retried", ProviderOperationKind::realtimeAppend, rateLimited(0)},
        {"a rate limit without a hint", ProviderOperationKind::translationBatch,
         ProviderOperationFailure::providerReported(Code::rateLimited, std::nullopt)},
        {"an unknown outcome",
         ProviderOperationKind::translationBatch,
         {Code::rateLimited, Retry::retryableOnce, Certainty::unknownAcceptance,
          ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 0}}},
        {"a permanent failure",
         ProviderOperationKind::finalize,
         {Code::authentication, Retry::permanent, Certainty::knownFailure}},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
            ++calls;
            co_return failedAttempt<int>(c.failure);
        };
        auto e = envelope();
        e.operationKind = c.kind;
        expectFailure(finish(start(e, operation)), c.failure);
        EXPECT_EQ(calls, 1) << c.name;
    }
    EXPECT_TRUE(gate->isCurrent(0));
}

TEST_F(ExecutorTest, TheRetryFailingAgainEndsTheOperation)
{
    std::vector<std::int64_t> attempts;
    const ProviderOperationFailure unavailable = ProviderOperationFailure::providerReported(
        Code::temporarilyUnavailable, ProviderRetrySignal{ProviderRetrySignal::Kind::temporaryUnavailable, 0});
    auto operation = [&](ProviderOperationEnvelope e) -> Awaitable<Result> {
        attempts.push_back(e.attemptNumber);
        co_return failedAttempt<int>(unavailable);
    };
    // A delay of 0 retries at once, without sleeping.
    expectFailure(finish(start(envelope(), operation)), unavailable);
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(ExecutorTest, AHintThatReachesTheDeadlineTimesOutAtOnce)
{
    int calls = 0;
    auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
        ++calls;
        co_return failedAttempt<int>(rateLimited(300));
    };
    expectFailure(finish(start(envelope(300ms), operation)), ProviderOperationExecutor::timeoutFailure());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(gate->isAbandoned());
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(ExecutorTest, ClockPassingTheDeadlineDuringTheRetryDelayMakesTheOperationStale)
{
    int calls = 0;
    auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
        ++calls;
        co_return failedAttempt<int>(rateLimited(300));
    };
    auto task = start(envelope(1s), operation);
    ASSERT_TRUE(main.runUntil([&] { return calls == 1; }));
    drain();
    ASSERT_EQ(clock->sleeperCount(), 1u);
    // The machine slept through the delay and the deadline.
    clock->advance(2s);
    expectExecutorError(finish(task), ExecutorCase::staleEnvelope);
    EXPECT_EQ(calls, 1);
}

TEST_F(ExecutorTest, CancellingTheCallerAdvancesTheGate)
{
    runtime::OneShot<int> never;
    auto held = [never](ProviderOperationEnvelope) -> Awaitable<Result> {
        co_return co_await never.waitUncancellable();
    };
    auto task = start(envelope(), held);
    waitForSleepers(1);
    task.cancel();
    expectFailure(finish(task), ProviderOperationExecutor::cancellationFailure());
    EXPECT_EQ(gate->generation(), 1u);
    EXPECT_FALSE(gate->isAbandoned());
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    never.complete(0);
}

TEST_F(ExecutorTest, CancellingTheCallerDuringTheRetryDelay)
{
    int calls = 0;
    auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
        ++calls;
        co_return failedAttempt<int>(rateLimited(2000));
    };
    auto task = start(envelope(), operation);
    ASSERT_TRUE(main.runUntil([&] { return calls == 1; }));
    drain();
    ASSERT_EQ(clock->sleeperCount(), 1u);
    task.cancel();
    expectFailure(finish(task), ProviderOperationExecutor::cancellationFailure());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gate->generation(), 1u);
    EXPECT_FALSE(gate->isAbandoned());
}

TEST_F(ExecutorTest, AbandoningAllOperations)
{
    auto otherGate = std::make_shared<ProviderOperationGenerationGate>(0);
    std::vector<runtime::OneShot<int>> releases;
    auto held = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
        runtime::OneShot<int> release;
        releases.push_back(release);
        co_return co_await release.waitUncancellable();
    };
    auto first = start(envelope(), held);
    auto second = start(envelope(), held, nullptr, otherGate);
    waitForSleepers(2);
    executor.abandonAllOperations();

    expectExecutorError(finish(first), ExecutorCase::abandoned);
    expectExecutorError(finish(second), ExecutorCase::abandoned);
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    for (const auto& abandoned : {gate, otherGate}) {
        EXPECT_TRUE(abandoned->isAbandoned());
        auto later = envelope();
        later.operationGeneration = abandoned->generation();
        expectExecutorError(finish(start(later, held, nullptr, abandoned)), ExecutorCase::staleEnvelope);
    }
    EXPECT_EQ(releases.size(), 2u);
    for (auto& release : releases)
        release.complete(0);
}

}  // namespace
}  // namespace velmora::providers::executor_tests
