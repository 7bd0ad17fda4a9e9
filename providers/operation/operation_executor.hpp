// Runs every provider network operation: checks the envelope, the consent egress gate and the
// generation gate, races each attempt against its deadline and the caller's cancellation, drops
// late or stale results, and makes at most one automatic retry.
#pragma once

#include "platform/json/date.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/operation/operation_execution.hpp"
#include "providers/operation/race_gate.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velmora::providers {

// The value type of an operation: (ProviderOperationEnvelope) -> Awaitable<ProviderOperationAttemptResult<V>>.
template <class Operation>
using ProviderOperationValue = typename std::invoke_result_t<Operation&, ProviderOperationEnvelope>::value_type::value_type;

namespace detail {

// One operation in flight: its generation gate and what cancelling or abandoning the current
// attempt does. Actions run with no lock held.
class OperationRecord {
public:
    OperationRecord(std::shared_ptr<ProviderOperationGenerationGate> gate, std::uint64_t initialGeneration)
        : gate_(std::move(gate)), initialGeneration_(initialGeneration)
    {
    }

    const std::shared_ptr<ProviderOperationGenerationGate>& gate() const { return gate_; }

    // Replaces both actions; runs the new abandon action at once when the gate is abandoned, or
    // the new cancel action when the gate has moved past the initial generation.
    void install(std::function<void()> cancelAction, std::function<void()> abandonAction);
    // Advances the gate, then runs the cancel action.
    void cancel();
    // Abandons the gate, then runs the abandon action.
    void abandon();
    // At the end of the operation.
    void clearActions();

private:
    const std::shared_ptr<ProviderOperationGenerationGate> gate_;
    const std::uint64_t initialGeneration_;
    std::mutex mutex_;
    std::function<void()> cancelAction_;
    std::function<void()> abandonAction_;
};

} // namespace detail

class ProviderOperationExecutor {
public:
    // Attempts and deadline timers run as tasks on `workers`; deadlines count on `clock`, consent
    // is judged at `wallClock`'s date.
    explicit ProviderOperationExecutor(runtime::Executor workers,
                                       std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>(),
                                       std::function<Date()> wallClock = &Date::now);
    ProviderOperationExecutor(const ProviderOperationExecutor&) = delete;
    ProviderOperationExecutor& operator=(const ProviderOperationExecutor&) = delete;

    // The failures the executor makes itself.
    static ProviderOperationFailure consentRefusal();
    static ProviderOperationFailure timeoutFailure();
    static ProviderOperationFailure cancellationFailure();
    static ProviderOperationFailure unclassifiedFailure();
    // The attempt failure of an error that an operation threw.
    static ProviderOperationFailure classifyAttemptError(std::exception_ptr error);

    // Runs the operation under the envelope (a valid first attempt) and the generation gate. The
    // operation is called on a task of the executor's, once or (for the retry) twice, each time
    // with the envelope of that attempt. Throws ProviderOperationExecutorError or
    // ProviderOperationFailure only. A caller cancelled before the call gets the cancellation
    // error from its own co_await, as with any awaitable; cancelled during the call, it gets the
    // cancellation failure and the gate moves one generation on.
    template <class Operation>
    runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> execute(
        ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation);

    // `execute` under a new gate at the envelope's generation; the registration, when given, is
    // ended after every outcome, before the result or the error is handed on.
    template <class Operation>
    runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> executeWithFreshGate(
        ProviderOperationEnvelope envelope, std::shared_ptr<SemanticValidationContentFinishing> registration,
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation);

    // Abandons every operation in flight: each ends with `abandoned` and leaves its gate abandoned.
    void abandonAllOperations();

    std::size_t operationsInFlight() const;

private:
    using Record = detail::OperationRecord;
    template <class Value>
    using Race = ProviderOperationRaceGate<ProviderOperationAttemptResult<Value>>;

    bool registerRecord(const std::shared_ptr<Record>& record, const Uuid& operationID);
    void unregisterRecord(const std::shared_ptr<Record>& record, const Uuid& operationID);
    bool isBeforeDeadline(const ProviderOperationEnvelope& envelope) const;
    static Uuid makeAttemptID();
    static runtime::Awaitable<void> finishRegistration(runtime::Executor workers,
                                                       std::shared_ptr<SemanticValidationContentFinishing> registration);
    [[noreturn]] static void rethrowWaitError(std::exception_ptr error);

    // Ends the operation on every exit after its registration.
    struct EndOfOperation {
        ProviderOperationExecutor* executor;
        std::shared_ptr<Record> record;
        Uuid operationID;
        ~EndOfOperation()
        {
            record->clearActions();
            executor->unregisterRecord(record, operationID);
        }
    };

    template <class Operation>
    runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> executeRegistered(
        ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation);

    template <class Value, class Operation>
    runtime::Awaitable<ProviderOperationAttemptResult<Value>> runAttempt(
        const ProviderOperationEnvelope& attempt, std::shared_ptr<Record> record,
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, std::shared_ptr<Operation> operation);

    template <class Value, class Operation>
    static runtime::Awaitable<void> runOperation(std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                                                 ProviderOperationEnvelope envelope, Race<Value> race,
                                                 std::shared_ptr<Operation> operation, std::shared_ptr<Record> record,
                                                 std::function<Date()> wallClock);

    template <class Value>
    static runtime::Awaitable<void> runDeadline(std::shared_ptr<runtime::Clock> clock,
                                                runtime::BootClock::time_point deadline, std::shared_ptr<Record> record,
                                                Race<Value> race);

    runtime::Executor workers_;
    std::shared_ptr<runtime::Clock> clock_;
    std::function<Date()> wallClock_;
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, std::shared_ptr<Record>> operations_;
};

// ---------------------------------------------------------------------------------------------

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

template <class Operation>
runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> ProviderOperationExecutor::execute(
    ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation)
{
    using Execution = ProviderOperationExecution<ProviderOperationValue<Operation>>;
    // The race decides what a cancelled caller gets, so Asio must not throw at each co_await.
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<Execution> execution;
    std::exception_ptr error;
    try {
        // Awaits name their operations: GCC 12 destroys the temporaries of a co_await expression
        // twice when the awaited work throws.
        auto running = executeRegistered(std::move(envelope), std::move(gate), std::move(consentGate), std::move(operation));
        execution.emplace(co_await std::move(running));
    } catch (...) {
        error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*execution);
}

template <class Operation>
runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> ProviderOperationExecutor::executeWithFreshGate(
    ProviderOperationEnvelope envelope, std::shared_ptr<SemanticValidationContentFinishing> registration,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation)
{
    using Execution = ProviderOperationExecution<ProviderOperationValue<Operation>>;
    // A caller cancelled during the operation must still end the registration and get what
    // execute threw, so Asio must not throw at the co_awaits below.
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto gate = std::make_shared<ProviderOperationGenerationGate>(envelope.operationGeneration);
    std::optional<Execution> execution;
    std::exception_ptr error;
    try {
        auto running = execute(std::move(envelope), std::move(gate), std::move(consentGate), std::move(operation));
        execution.emplace(co_await std::move(running));
    } catch (...) {
        error = std::current_exception();
    }
    if (registration) {
        auto finishing = finishRegistration(workers_, std::move(registration));
        co_await std::move(finishing);
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*execution);
}

template <class Operation>
runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>> ProviderOperationExecutor::executeRegistered(
    ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation)
{
    using Value = ProviderOperationValue<Operation>;
    using ExecutorError = ProviderOperationExecutorError;

    if (!envelope.isValid() || envelope.attemptNumber != 1)
        throw ExecutorError(ExecutorError::Case::invalidEnvelope);
    if (consentGate && !consentGate->admits(envelope, wallClock_()))
        throw consentRefusal();
    if (!gate->isCurrent(envelope.operationGeneration))
        throw ExecutorError(ExecutorError::Case::staleEnvelope);

    auto record = std::make_shared<Record>(gate, envelope.operationGeneration);
    if (!registerRecord(record, envelope.operationID))
        throw ExecutorError(ExecutorError::Case::duplicateOperation);
    EndOfOperation end{this, record, envelope.operationID};

    auto sharedOperation = std::make_shared<Operation>(std::move(operation));
    ProviderOperationEnvelope attempt = std::move(envelope);
    for (;;) {
        if (!gate->isCurrent(attempt.operationGeneration))
            throw ExecutorError(ExecutorError::Case::staleEnvelope);
        if (consentGate && !consentGate->admits(attempt, wallClock_()))
            throw consentRefusal();
        if (!isBeforeDeadline(attempt)) {
            record->abandon();
            throw timeoutFailure();
        }

        auto attempting = runAttempt<Value>(attempt, record, consentGate, sharedOperation);
        auto result = co_await std::move(attempting);

        if (!gate->isCurrent(attempt.operationGeneration))
            throw ExecutorError(ExecutorError::Case::staleEnvelope);
        if (result) {
            const auto attemptCount = attempt.attemptNumber;
            co_return ProviderOperationExecution<Value>{std::move(*result), std::move(attempt), attemptCount};
        }
        auto failure = std::move(result.error());
        if (attempt.operationKind == ProviderOperationKind::realtimeAppend || !failure.allowsAutomaticRetry()
            || attempt.attemptNumber != 1 || !isBeforeDeadline(attempt))
            throw failure;

        auto next = attempt.nextAttempt(makeAttemptID());
        if (next.attemptNumber != 2 || !gate->isCurrent(next.operationGeneration) || !isBeforeDeadline(next)) {
            record->abandon();
            throw timeoutFailure();
        }
        if (failure.retrySignal->delayMilliseconds >= 1) {
            const auto wakeUp = clock_->now() + std::chrono::milliseconds(failure.retrySignal->delayMilliseconds);
            if (!(wakeUp < next.absoluteDeadline)) {
                record->abandon();
                throw timeoutFailure();
            }
            // Throwing at co_await is off here, so a caller cancelled before the sleep is seen now.
            bool cancelled = runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state);
            std::exception_ptr sleepError;
            if (!cancelled) {
                try {
                    auto sleeping = clock_->sleepUntil(wakeUp);
                    co_await std::move(sleeping);
                } catch (...) {
                    sleepError = std::current_exception();
                }
                cancelled = runtime::isCancellation(sleepError);
            }
            if (cancelled) {
                record->cancel();
                throw cancellationFailure();
            }
            if (sleepError)
                throw unclassifiedFailure();
            if (!gate->isCurrent(next.operationGeneration) || !isBeforeDeadline(next))
                throw ExecutorError(ExecutorError::Case::staleEnvelope);
        }
        attempt = std::move(next);
    }
}

template <class Value, class Operation>
runtime::Awaitable<ProviderOperationAttemptResult<Value>> ProviderOperationExecutor::runAttempt(
    const ProviderOperationEnvelope& attempt, std::shared_ptr<Record> record,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, std::shared_ptr<Operation> operation)
{
    Race<Value> race;
    auto startOperation = [consentGate, attempt, race, operation, record, wallClock = wallClock_] {
        return runOperation<Value>(consentGate, attempt, race, operation, record, wallClock);
    };
    auto startDeadline = [clock = clock_, deadline = attempt.absoluteDeadline, record, race] {
        return runDeadline<Value>(clock, deadline, record, race);
    };
    auto runner = runtime::Task<void>::spawn(workers_, std::move(startOperation));
    auto timer = runtime::Task<void>::spawn(workers_, std::move(startDeadline));

    auto cancelAction = [runner, race] {
        runner.cancel();
        race.resolve(std::make_exception_ptr(cancellationFailure()));
    };
    auto abandonAction = [runner, race] {
        runner.cancel();
        race.resolve(std::make_exception_ptr(ProviderOperationExecutorError(ProviderOperationExecutorError::Case::abandoned)));
    };
    record->install(std::move(cancelAction), std::move(abandonAction));

    // The handler must not keep the record alive after the attempt: Asio may hold it in the
    // caller's cancellation slot until the caller's next operation.
    std::function<void()> onCallerCancelled = [weak = std::weak_ptr<Record>(record)] {
        if (auto held = weak.lock())
            held->cancel();
    };
    std::optional<ProviderOperationAttemptResult<Value>> result;
    std::exception_ptr error;
    try {
        auto waiting = race.wait(std::move(onCallerCancelled));
        result.emplace(co_await std::move(waiting));
    } catch (...) {
        error = std::current_exception();
    }
    // Whoever won, neither task is waited for.
    runner.cancel();
    timer.cancel();
    if (error)
        rethrowWaitError(error);
    co_return std::move(*result);
}

template <class Value, class Operation>
runtime::Awaitable<void> ProviderOperationExecutor::runOperation(
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ProviderOperationEnvelope envelope, Race<Value> race,
    std::shared_ptr<Operation> operation, std::shared_ptr<Record> record, std::function<Date()> wallClock)
{
    // Consent may have lapsed since the executor's own checks.
    if (consentGate && !consentGate->admits(envelope, wallClock())) {
        race.resolve(failedAttempt<Value>(consentRefusal()));
        co_return;
    }
    std::optional<ProviderOperationAttemptResult<Value>> result;
    std::exception_ptr error;
    try {
        auto operating = (*operation)(envelope);
        result.emplace(co_await std::move(operating));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        race.resolve(failedAttempt<Value>(classifyAttemptError(error)));
        co_return;
    }
    const auto& gate = record->gate();
    if (gate->isCurrent(envelope.operationGeneration)) {
        race.resolve(std::move(*result));
    } else {
        using Case = ProviderOperationExecutorError::Case;
        const auto reason = gate->isAbandoned() ? Case::abandoned : Case::staleEnvelope;
        race.resolve(std::make_exception_ptr(ProviderOperationExecutorError(reason)));
    }
}

template <class Value>
runtime::Awaitable<void> ProviderOperationExecutor::runDeadline(std::shared_ptr<runtime::Clock> clock,
                                                                runtime::BootClock::time_point deadline,
                                                                std::shared_ptr<Record> record, Race<Value> race)
{
    bool slept = true;
    try {
        auto sleeping = clock->sleepUntil(deadline);
        co_await std::move(sleeping);
    } catch (...) {
        slept = false;  // cancelled after the race: nothing to do
    }
    if (!slept)
        co_return;
    record->gate()->abandon();
    race.resolve(std::make_exception_ptr(timeoutFailure()));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace velmora::providers
