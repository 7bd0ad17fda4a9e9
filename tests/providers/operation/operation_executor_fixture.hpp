// The fixture the executor's tests share: a test main thread, a manual clock, an executor over
// them, and helpers that start an execute and read its outcome. The tests are split over a few
// units (each instantiates many coroutine frames); the fixture is one type for all of them.
#pragma once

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

namespace velmora::providers::executor_tests {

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
    explicit ScriptedConsentGate(std::deque<bool> answers = {}) : answers_(std::move(answers)) { }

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

inline ProviderOperationFailure rateLimited(std::int64_t delayMilliseconds)
{
    return ProviderOperationFailure::providerReported(
        Code::rateLimited, ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, delayMilliseconds});
}

struct ExecutorTest : ::testing::Test {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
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

inline void expectFailure(const Outcome& outcome, const ProviderOperationFailure& expected)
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

inline void expectExecutorError(const Outcome& outcome, ExecutorCase expected)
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

inline const Execution& execution(const Outcome& outcome)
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

}  // namespace velmora::providers::executor_tests
