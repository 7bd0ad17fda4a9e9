#include "providers/operation/operation_executor.hpp"

#include "providers/failure/transport_failure.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <deque>
#include <thread>
#include <functional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace velmora::providers {
namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using ExecutorCase = ProviderOperationExecutorError::Case;
using Result = ProviderOperationAttemptResult<int>;
using Execution = ProviderOperationExecution<int>;

// A consent egress gate that answers from a script, one answer per question; once the script is
// used up it admits.
class ScriptedConsentGate final : public ProviderConsentEgressAdmitting {
public:
    explicit ScriptedConsentGate(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}

    bool admits(const ProviderOperationEnvelope& envelope, Date now) const override
    {
        std::lock_guard lock(mutex_);
        asked.push_back(envelope);
        dates.push_back(now);
        if (answers_.empty())
            return true;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    mutable std::vector<ProviderOperationEnvelope> asked;
    mutable std::vector<Date> dates;

private:
    mutable std::mutex mutex_;
    mutable std::deque<bool> answers_;
};

// A finished execute: its value or the error it threw.
using Outcome = std::variant<Execution, std::exception_ptr>;

ProviderOperationFailure rateLimited(std::int64_t delayMilliseconds)
{
    return ProviderOperationFailure::providerReported(
        Code::rateLimited, ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, delayMilliseconds});
}

struct ExecutorTest : ::testing::Test {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    const Date wallDate{700'000'000.0};
    ProviderOperationExecutor executor{main.executor(), clock, [this] { return wallDate; }};
    std::shared_ptr<ProviderOperationGenerationGate> gate = std::make_shared<ProviderOperationGenerationGate>(0);
    boost::uuids::random_generator uuid;

    ProviderOperationEnvelope envelope(runtime::BootClock::duration budget = 10s)
    {
        ProviderOperationEnvelope e;
        e.providerID = ProviderID{"velmora.external-compatible.v1"};
        e.operationID = uuid();
        e.logicalRequestID = uuid();
        e.attemptID = uuid();
        e.profileID = models::ModelProfileID{"profile"};
        e.modelID = "model";
        e.routeFingerprint = "fingerprint";
        e.rootAbsolutePath = "/";
        e.absoluteDeadline = clock->now() + budget;
        return e;
    }

    template <class Operation>
    runtime::Task<Execution> start(ProviderOperationEnvelope e, Operation operation,
                                   std::shared_ptr<const ProviderConsentEgressAdmitting> consent = nullptr,
                                   std::shared_ptr<ProviderOperationGenerationGate> on = nullptr)
    {
        auto run = [this, e = std::move(e), operation = std::move(operation), consent = std::move(consent),
                    on = on ? on : gate]() { return executor.execute(e, on, consent, operation); };
        return runtime::Task<Execution>::spawn(main.executor(), std::move(run));
    }

    Outcome finish(const runtime::Task<Execution>& task)
    {
        if (!main.runUntil([&] { return task.isDone(); }))
            throw std::runtime_error("execute did not finish");
        try {
            return main.run(task.value());
        } catch (...) {
            return std::current_exception();
        }
    }

    // Runs ready handlers without waiting.
    void drain()
    {
        main.context().restart();
        main.context().poll();
    }

    void waitForSleepers(std::size_t count)
    {
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= count; }));
    }
};

void expectFailure(const Outcome& outcome, const ProviderOperationFailure& expected)
{
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome)) << "expected " << expected.what();
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const ProviderOperationFailure& failure) {
        EXPECT_EQ(failure, expected) << failure.what() << " instead of " << expected.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << other.what() << " instead of " << expected.what();
    }
}

void expectExecutorError(const Outcome& outcome, ExecutorCase expected)
{
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const ProviderOperationExecutorError& error) {
        EXPECT_EQ(error.value, expected) << error.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << other.what() << " instead of " << ProviderOperationExecutorError(expected).what();
    }
}

const Execution& execution(const Outcome& outcome)
{
    if (!std::holds_alternative<Execution>(outcome)) {
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("execute threw ") + error.what());
        }
    }
    return std::get<Execution>(outcome);
}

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
    struct Connection {};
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
    auto task = runtime::Task<ProviderOperationExecution<std::shared_ptr<Connection>>>::spawn(main.executor(), std::move(run));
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
        {"an unknown outcome", ProviderOperationKind::translationBatch,
         {Code::rateLimited, Retry::retryableOnce, Certainty::unknownAcceptance,
          ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 0}}},
        {"a permanent failure", ProviderOperationKind::finalize, {Code::authentication, Retry::permanent, Certainty::knownFailure}},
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
    auto held = [never](ProviderOperationEnvelope) -> Awaitable<Result> { co_return co_await never.waitUncancellable(); };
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

// What the operation throws becomes the attempt's failure by the executor's own table.
TEST_F(ExecutorTest, ErrorsThrownByTheOperation)
{
    using External = ExternalProviderTransportFailure;
    const auto permanentViolation = ProviderOperationFailure(Code::protocolViolation, Retry::permanent, Certainty::knownFailure);
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        ProviderOperationFailure expected;
    };
    const Case cases[] = {
        {"404", std::make_exception_ptr(External::httpStatus(404)), permanentViolation},
        {"response too large", std::make_exception_ptr(External(External::Case::responseTooLarge)), permanentViolation},
        {"receive backlog", std::make_exception_ptr(External(External::Case::receiveBacklogExceeded)),
         {Code::backlogExceeded, Retry::permanent, Certainty::knownFailure}},
        {"protocol violation",
         std::make_exception_ptr(ExternalProviderProtocolViolation(ExternalProviderProtocolViolation::Case::invalidSequence)),
         permanentViolation},
        {"own cancellation", std::make_exception_ptr(runtime::CancellationError()),
         ProviderOperationExecutor::cancellationFailure()},
        {"untranslated transport failure",
         std::make_exception_ptr(ProviderBoundedHTTPTransportFailure(ProviderBoundedHTTPTransportFailure::Case::timedOut)),
         ProviderOperationExecutor::unclassifiedFailure()},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), ProviderOperationExecutor::unclassifiedFailure()},
        {"a failure with its signal", std::make_exception_ptr(rateLimited(0)), rateLimited(0)},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto throwing = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
            ++calls;
            std::rethrow_exception(c.thrown);
            co_return 0;
        };
        auto e = envelope();
        e.operationKind = ProviderOperationKind::realtimeAppend;  // so that nothing is retried
        expectFailure(finish(start(e, throwing)), c.expected);
        EXPECT_EQ(calls, 1) << c.name;
    }
    EXPECT_TRUE(gate->isCurrent(0));
}

// The gate moves while the attempt runs and the body's outcome arrives first.
TEST_F(ExecutorTest, OutcomesUnderAMovedGate)
{
    struct Case {
        const char* name;
        std::function<void(ProviderOperationGenerationGate&)> move;
        bool throws;
        bool fails;
        ExecutorCase expected;
    };
    const Case cases[] = {
        {"success after advance", [](auto& g) { g.advance(); }, false, false, ExecutorCase::staleEnvelope},
        {"failure after advance", [](auto& g) { g.advance(); }, false, true, ExecutorCase::staleEnvelope},
        {"thrown error after advance", [](auto& g) { g.advance(); }, true, false, ExecutorCase::staleEnvelope},
        {"success after abandon", [](auto& g) { g.abandon(); }, false, false, ExecutorCase::abandoned},
    };
    for (const auto& c : cases) {
        auto moved = std::make_shared<ProviderOperationGenerationGate>(0);
        auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
            c.move(*moved);
            if (c.throws)
                throw std::runtime_error("late");
            if (c.fails)
                co_return failedAttempt<int>(rateLimited(0));
            co_return 5;
        };
        expectExecutorError(finish(start(envelope(), operation, nullptr, moved)), c.expected);
        EXPECT_EQ(executor.operationsInFlight(), 0u) << c.name;
    }
}

// The consent egress gate is asked on entry, before each attempt and in each attempt's task; a
// refusal anywhere sends nothing more and is never retried.
TEST_F(ExecutorTest, ConsentRefusedBeforeBetweenAndDuringAttempts)
{
    struct Case {
        const char* name;
        std::deque<bool> answers;
        int expectedCalls;
    };
    const Case cases[] = {
        {"on entry", {false}, 0},
        {"before the first attempt", {true, false}, 0},
        {"in the first attempt's task", {true, true, false}, 0},
        {"before the retry", {true, true, true, false}, 1},
        {"in the retry's task", {true, true, true, true, false}, 1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> {
            ++calls;
            co_return failedAttempt<int>(rateLimited(0));
        };
        const auto consent = std::make_shared<ScriptedConsentGate>(c.answers);
        expectFailure(finish(start(envelope(), operation, consent)), ProviderOperationExecutor::consentRefusal());
        EXPECT_EQ(calls, c.expectedCalls) << c.name;
        EXPECT_EQ(consent->asked.size(), c.answers.size()) << c.name;
        EXPECT_EQ(executor.operationsInFlight(), 0u) << c.name;
    }
    // The retry's envelope is the one the gate is asked about.
    const auto consent = std::make_shared<ScriptedConsentGate>(std::deque{true, true, true, false});
    auto operation = [](ProviderOperationEnvelope) -> Awaitable<Result> { co_return failedAttempt<int>(rateLimited(0)); };
    finish(start(envelope(), operation, consent));
    ASSERT_EQ(consent->asked.size(), 4u);
    EXPECT_EQ(consent->asked[3].attemptNumber, 2);
}

// A registration that counts how often it was ended.
struct CountingRegistration final : SemanticValidationContentFinishing {
    int finished = 0;
    Awaitable<bool> finish() override
    {
        ++finished;
        co_return true;
    }
};

TEST_F(ExecutorTest, AFreshGateEndsItsRegistrationWhateverTheOutcome)
{
    const auto unavailable = ProviderOperationFailure(Code::serviceUnavailable, Retry::none, Certainty::knownFailure);
    struct Case {
        const char* name;
        std::function<Result()> outcome;
    };
    const Case cases[] = {
        {"success", [] { return Result(3); }},
        {"failure", [&] { return failedAttempt<int>(unavailable); }},
        {"thrown error", []() -> Result { throw std::runtime_error("x"); }},
    };
    for (const auto& c : cases) {
        auto registration = std::make_shared<CountingRegistration>();
        auto operation = [&](ProviderOperationEnvelope) -> Awaitable<Result> { co_return c.outcome(); };
        auto e = envelope();
        e.operationGeneration = 41;  // the fresh gate starts at the envelope's generation
        auto run = [&]() { return executor.executeWithFreshGate(e, registration, nullptr, operation); };
        std::exception_ptr error;
        try {
            EXPECT_EQ(main.run(run()).value, 3) << c.name;
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(registration->finished, 1) << c.name;
        if (error)
            expectFailure(error, c.name == std::string("failure") ? unavailable : ProviderOperationExecutor::unclassifiedFailure());
    }

    // Errors of the executor itself end the registration too.
    auto registration = std::make_shared<CountingRegistration>();
    auto invalid = envelope();
    invalid.modelID = " ";
    auto never = [](ProviderOperationEnvelope) -> Awaitable<Result> { co_return 0; };
    auto run = [&]() { return executor.executeWithFreshGate(invalid, registration, nullptr, never); };
    try {
        main.run(run());
        ADD_FAILURE();
    } catch (const ProviderOperationExecutorError& error) {
        EXPECT_EQ(error.value, ExecutorCase::invalidEnvelope);
    }
    EXPECT_EQ(registration->finished, 1);

    // A caller cancelled during the attempt: the registration still ends, and the caller gets the
    // cancellation failure, not the runtime's own cancellation.
    auto cancelledRegistration = std::make_shared<CountingRegistration>();
    runtime::OneShot<int> release;
    auto held = [release](ProviderOperationEnvelope) -> Awaitable<Result> { co_return co_await release.waitUncancellable(); };
    auto fresh = [&, e = envelope()]() { return executor.executeWithFreshGate(e, cancelledRegistration, nullptr, held); };
    auto task = runtime::Task<Execution>::spawn(main.executor(), std::move(fresh));
    waitForSleepers(1);
    task.cancel();
    expectFailure(finish(task), ProviderOperationExecutor::cancellationFailure());
    EXPECT_EQ(cancelledRegistration->finished, 1);
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    release.complete(0);
}

} // namespace
} // namespace velmora::providers

namespace velmora::providers {
namespace {

// Operations on a pool of threads, decided at once by their results, their callers' cancellation
// and their deadlines: each ends exactly once, as whoever decided it says, and none stays registered.
TEST(ExecutorConcurrency, ManyOperationsEndAsTheirDecidersSay)
{
    constexpr int operations = 300;
    runtime::WorkerPool pool(4);
    runtime::TestMainThread main;
    auto clock = std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    ProviderOperationExecutor executor(pool.executor(), clock);
    boost::uuids::random_generator uuid;

    std::vector<runtime::OneShot<int>> releases(operations);
    std::vector<std::shared_ptr<ProviderOperationGenerationGate>> gates;
    std::vector<runtime::Task<Execution>> tasks;
    std::atomic<int> started{0};
    for (int i = 0; i < operations; ++i) {
        ProviderOperationEnvelope e;
        e.providerID = ProviderID{"openai.official.v1"};
        e.operationID = uuid();
        e.logicalRequestID = uuid();
        e.attemptID = uuid();
        e.modelID = "model";
        e.routeFingerprint = "fingerprint";
        e.rootAbsolutePath = "/v1";
        e.absoluteDeadline = clock->now() + (i % 3 == 2 ? 1s : 10s);
        gates.push_back(std::make_shared<ProviderOperationGenerationGate>(0));
        auto operation = [&releases, &started, i](ProviderOperationEnvelope) -> Awaitable<Result> {
            ++started;
            auto waiting = releases[i].wait();
            co_return co_await std::move(waiting);
        };
        auto run = [&executor, e, gate = gates.back(), operation] { return executor.execute(e, gate, nullptr, operation); };
        tasks.push_back(runtime::Task<Execution>::spawn(pool.executor(), std::move(run)));
    }
    ASSERT_TRUE(main.runUntil([&] { return started == operations; }));

    std::thread completer([&] {
        for (int i = 0; i < operations; i += 3)
            releases[i].complete(i);
    });
    std::thread canceller([&] {
        for (int i = 1; i < operations; i += 3)
            tasks[i].cancel();
    });
    clock->advance(1s);
    completer.join();
    canceller.join();

    for (int i = 0; i < operations; ++i) {
        ASSERT_TRUE(main.runUntil([&] { return tasks[i].isDone(); })) << i;
        std::exception_ptr error;
        std::optional<Execution> done;
        try {
            done.emplace(main.run(tasks[i].value()));
        } catch (...) {
            error = std::current_exception();
        }
        switch (i % 3) {
        case 0:
            ASSERT_TRUE(done.has_value()) << i;
            EXPECT_EQ(done->value, i);
            break;
        case 1:
            // The cancellation, or staleness when the body's own reaction settled the race first.
            try {
                std::rethrow_exception(error);
            } catch (const ProviderOperationFailure& failure) {
                EXPECT_EQ(failure, ProviderOperationExecutor::cancellationFailure()) << i;
            } catch (const ProviderOperationExecutorError& stale) {
                EXPECT_EQ(stale.value, ExecutorCase::staleEnvelope) << i;
            }
            EXPECT_EQ(gates[i]->generation(), 1u) << i;
            break;
        case 2:
            expectFailure(error, ProviderOperationExecutor::timeoutFailure());
            EXPECT_TRUE(gates[i]->isAbandoned()) << i;
            break;
        }
    }
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    for (int i = 1; i < operations; i += 3)
        releases[i].complete(0);
    for (int i = 2; i < operations; i += 3)
        releases[i].complete(0);
    pool.join();
}

} // namespace
} // namespace velmora::providers
