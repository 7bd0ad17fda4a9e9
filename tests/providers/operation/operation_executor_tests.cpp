// The executor: results, envelope checks, duplicates, deadlines and the race against them.
#include "operation_executor_fixture.hpp"

namespace velmora::providers::executor_tests {
namespace {

TEST_F(ExecutorTest, SuccessReturnsTheValueWithTheFirstAttempt)
{
    const auto first = envelope();
    const auto consent = std::make_shared<ScriptedConsentGate>();
    std::vector<ProviderOperationEnvelope> calls;
    auto operation = [&](ProviderOperationEnvelope e) -> Awaitable<Result> {
        calls.push_back(e);
        co_return 42;
    };
    const auto outcome = finish(start(first, operation, consent));

    EXPECT_EQ(execution(outcome).value, 42);
    EXPECT_EQ(execution(outcome).envelope, first);
    EXPECT_EQ(execution(outcome).attemptCount, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], first);
    // Asked on entry, before the attempt and in the attempt's task, always at the wall-clock date.
    EXPECT_EQ(consent->asked.size(), 3u);
    for (const auto& date : consent->dates)
        EXPECT_EQ(date, wallDate);
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    EXPECT_TRUE(gate->isCurrent(0));
    // The deadline timer was cancelled, not left sleeping.
    EXPECT_TRUE(main.runUntil([&] { return clock->sleeperCount() == 0; }));
}

TEST_F(ExecutorTest, EnvelopeChecksBeforeRegistration)
{
    auto never = [](ProviderOperationEnvelope) -> Awaitable<Result> {
        ADD_FAILURE() << "the operation ran";
        co_return 0;
    };

    // A second attempt is refused before the consent gate is asked.
    auto second = envelope();
    second.attemptNumber = 2;
    const auto consent = std::make_shared<ScriptedConsentGate>();
    expectExecutorError(finish(start(second, never, consent)), ExecutorCase::invalidEnvelope);
    EXPECT_TRUE(consent->asked.empty());

    auto invalid = envelope();
    invalid.routeFingerprint.clear();
    expectExecutorError(finish(start(invalid, never)), ExecutorCase::invalidEnvelope);

    // A stale generation, and an abandoned gate.
    auto stale = envelope();
    stale.operationGeneration = 1;
    expectExecutorError(finish(start(stale, never)), ExecutorCase::staleEnvelope);
    auto abandoned = std::make_shared<ProviderOperationGenerationGate>(0);
    abandoned->abandon();
    auto current = envelope();
    current.operationGeneration = abandoned->generation();
    expectExecutorError(finish(start(current, never, nullptr, abandoned)), ExecutorCase::staleEnvelope);

    EXPECT_EQ(executor.operationsInFlight(), 0u);
    EXPECT_TRUE(gate->isCurrent(0));
}

TEST_F(ExecutorTest, DuplicateOperationsAreRefusedWhileTheFirstRuns)
{
    runtime::OneShot<int> release;
    auto held = [release](ProviderOperationEnvelope) -> Awaitable<Result> { co_return co_await release.wait(); };
    auto quick = [](ProviderOperationEnvelope) -> Awaitable<Result> { co_return 2; };
    const auto first = envelope();
    auto running = start(first, held);
    drain();

    expectExecutorError(finish(start(first, quick)), ExecutorCase::duplicateOperation);
    // The consent gate is asked before duplicates are looked for; the operation in flight goes on.
    expectFailure(finish(start(first, quick, std::make_shared<ScriptedConsentGate>(std::deque{false}))),
                  ProviderOperationExecutor::consentRefusal());
    // Another executor has its own operations.
    ProviderOperationExecutor other(main.executor(), clock);
    auto elsewhere = [&]() { return other.execute(first, gate, nullptr, quick); };
    EXPECT_EQ(main.run(elsewhere()).value, 2);

    EXPECT_FALSE(running.isDone());
    release.complete(1);
    EXPECT_EQ(execution(finish(running)).value, 1);
    // Once the first has ended, its identifier can be used again.
    EXPECT_EQ(execution(finish(start(first, quick))).value, 2);
}

TEST_F(ExecutorTest, ADeadlineEqualToNowHasPassed)
{
    bool called = false;
    auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
        called = true;
        co_return 1;
    };
    expectFailure(finish(start(envelope(0s), operation)), ProviderOperationExecutor::timeoutFailure());
    EXPECT_FALSE(called);
    EXPECT_TRUE(gate->isAbandoned());
    EXPECT_EQ(gate->generation(), 1u);
    // The abandoned gate refuses every later operation.
    auto later = envelope();
    later.operationGeneration = gate->generation();
    expectExecutorError(finish(start(later, operation)), ExecutorCase::staleEnvelope);
    EXPECT_FALSE(called);
}

// The body ignores cancellation: at the deadline the caller gets the time-out without waiting for
// it, and what the body returns later is dropped.
TEST_F(ExecutorTest, TheDeadlineEndsAnAttemptThatIgnoresCancellation)
{
    runtime::OneShot<int> release;
    bool returned = false;
    auto stubborn = [&, release](ProviderOperationEnvelope) -> Awaitable<Result> {
        const int value = co_await release.waitUncancellable();
        returned = true;
        co_return value;
    };
    auto task = start(envelope(5s), stubborn);
    waitForSleepers(1);
    clock->advance(4999ms);
    drain();
    EXPECT_FALSE(task.isDone());
    clock->advance(1ms);

    expectFailure(finish(task), ProviderOperationExecutor::timeoutFailure());
    EXPECT_FALSE(returned);
    EXPECT_TRUE(gate->isAbandoned());
    EXPECT_EQ(executor.operationsInFlight(), 0u);

    release.complete(7);
    EXPECT_TRUE(main.runUntil([&] { return returned; }));
}

// A connection that arrives after the deadline is dropped, which releases it.
TEST_F(ExecutorTest, ALateConnectionIsReleased)
{
    struct Connection { };
    using ConnectionResult = ProviderOperationAttemptResult<std::shared_ptr<Connection>>;
    runtime::OneShot<void> release;
    std::weak_ptr<Connection> opened;
    bool created = false;
    auto connect = [&, release](ProviderOperationEnvelope) -> Awaitable<ConnectionResult> {
        co_await release.waitUncancellable();
        auto connection = std::make_shared<Connection>();
        opened = connection;
        created = true;
        co_return connection;
    };
    auto run = [this, e = envelope(1s), connect] { return executor.execute(e, gate, nullptr, connect); };
    auto task =
        runtime::Task<ProviderOperationExecution<std::shared_ptr<Connection>>>::spawn(main.executor(), std::move(run));
    waitForSleepers(1);
    clock->advance(1s);
    ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
    EXPECT_THROW(main.run(task.value()), ProviderOperationFailure);

    release.complete();
    ASSERT_TRUE(main.runUntil([&] { return created; }));
    EXPECT_TRUE(main.runUntil([&] { return opened.expired(); }));
}

TEST_F(ExecutorTest, TheLoserOfTheRaceIsCancelled)
{
    runtime::OneShot<int> never;
    bool cancelled = false;
    auto cooperative = [&, never](ProviderOperationEnvelope) -> Awaitable<Result> {
        try {
            co_return co_await never.wait();
        } catch (...) {
            cancelled = runtime::isCancellation(std::current_exception());
            throw;
        }
    };
    auto task = start(envelope(1s), cooperative);
    waitForSleepers(1);
    clock->advance(1s);
    expectFailure(finish(task), ProviderOperationExecutor::timeoutFailure());
    EXPECT_TRUE(main.runUntil([&] { return cancelled; }));
}

}  // namespace
}  // namespace velmora::providers::executor_tests
