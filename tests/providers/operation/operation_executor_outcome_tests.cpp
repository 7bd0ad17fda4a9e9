// The executor: what thrown errors, a moved gate and consent refusals become, fresh gates, and many
// operations decided at once on a pool of threads.
#include "operation_executor_fixture.hpp"

namespace velmora::providers::executor_tests {
namespace {

// What the operation throws becomes the attempt's failure by the executor's own table.
TEST_F(ExecutorTest, ErrorsThrownByTheOperation)
{
    using External = ExternalProviderTransportFailure;
    const auto permanentViolation =
        ProviderOperationFailure(Code::protocolViolation, Retry::permanent, Certainty::knownFailure);
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        ProviderOperationFailure expected;
    };
    const Case cases[] = {
        {"404", std::make_exception_ptr(External::httpStatus(404)), permanentViolation},
        {"response too large", std::make_exception_ptr(External(External::Case::responseTooLarge)), permanentViolation},
        {"receive backlog",
         std::make_exception_ptr(External(External::Case::receiveBacklogExceeded)),
         {Code::backlogExceeded, Retry::permanent, Certainty::knownFailure}},
        {"protocol violation",
         std::make_exception_ptr(
             ExternalProviderProtocolViolation(ExternalProviderProtocolViolation::Case::invalidSequence)),
         permanentViolation},
        {"own cancellation", std::make_exception_ptr(runtime::CancellationError()),
         ProviderOperationExecutor::cancellationFailure()},
        {"untranslated transport failure",
         std::make_exception_ptr(
             ProviderBoundedHTTPTransportFailure(ProviderBoundedHTTPTransportFailure::Case::timedOut)),
         ProviderOperationExecutor::unclassifiedFailure()},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")),
         ProviderOperationExecutor::unclassifiedFailure()},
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
    auto operation = [](ProviderOperationEnvelope) -> Awaitable<Result> {
        co_return failedAttempt<int>(rateLimited(0));
    };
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
            expectFailure(error,
                          c.name == std::string("failure") ? unavailable
                                                           : ProviderOperationExecutor::unclassifiedFailure());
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
    auto held = [release](ProviderOperationEnvelope) -> Awaitable<Result> {
        co_return co_await release.waitUncancellable();
    };
    auto fresh = [&, e = envelope()]() {
        return executor.executeWithFreshGate(e, cancelledRegistration, nullptr, held);
    };
    auto task = runtime::Task<Execution>::spawn(main.executor(), std::move(fresh));
    waitForSleepers(1);
    task.cancel();
    expectFailure(finish(task), ProviderOperationExecutor::cancellationFailure());
    EXPECT_EQ(cancelledRegistration->finished, 1);
    EXPECT_EQ(executor.operationsInFlight(), 0u);
    release.complete(0);
}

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
        auto run = [&executor, e, gate = gates.back(), operation] {
            return executor.execute(e, gate, nullptr, operation);
        };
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

}  // namespace
}  // namespace velmora::providers::executor_tests
