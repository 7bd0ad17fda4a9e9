// Runs every provider network operation: checks the envelope, the consent egress gate and the
// generation gate, races each attempt against its deadline and the caller's cancellation, drops
// late or stale results, and makes at most one automatic retry. The templates below only carry an
// operation's value type across; the work is done once, in operation_executor.cpp.
#pragma once

#include "platform/json/date.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/operation/operation_execution.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velmora::providers {

// The value type of an operation: (ProviderOperationEnvelope) -> Awaitable<ProviderOperationAttemptResult<V>>.
template <class Operation>
using ProviderOperationValue =
    typename std::invoke_result_t<Operation&, ProviderOperationEnvelope>::value_type::value_type;

namespace detail {
class OperationRecord;
}  // namespace detail

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
    // ProviderOperationFailure only. A caller cancelled during the call, or already cancelled when
    // it makes the call, gets the cancellation failure, the gate moves one generation on, and an
    // operation not yet called is never called. (A caller that leaves Asio's throw_if_cancelled on
    // and is already cancelled never reaches the executor: Asio throws at its own co_await.)
    template <class Operation>
    runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>>
    execute(ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
            std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation)
    {
        using Value = ProviderOperationValue<Operation>;
        auto running =
            executeErased(std::move(envelope), std::move(gate), std::move(consentGate), erase(std::move(operation)));
        auto done = co_await std::move(running);
        co_return unerase<Value>(std::move(done));
    }

    // `execute` under a new gate at the envelope's generation; the registration, when given, is
    // ended after every outcome, before the result or the error is handed on.
    template <class Operation>
    runtime::Awaitable<ProviderOperationExecution<ProviderOperationValue<Operation>>>
    executeWithFreshGate(ProviderOperationEnvelope envelope,
                         std::shared_ptr<SemanticValidationContentFinishing> registration,
                         std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, Operation operation)
    {
        using Value = ProviderOperationValue<Operation>;
        auto running = executeWithFreshGateErased(std::move(envelope), std::move(registration), std::move(consentGate),
                                                  erase(std::move(operation)));
        auto done = co_await std::move(running);
        co_return unerase<Value>(std::move(done));
    }

    // Abandons every operation in flight: each ends with `abandoned` and leaves its gate abandoned.
    void abandonAllOperations();

    std::size_t operationsInFlight() const;

    // An attempt's value travels through the executor type-erased.
    using ErasedValue = std::shared_ptr<void>;
    using ErasedAttemptResult = ProviderOperationAttemptResult<ErasedValue>;
    using ErasedOperation = std::function<runtime::Awaitable<ErasedAttemptResult>(ProviderOperationEnvelope)>;
    using ErasedExecution = ProviderOperationExecution<ErasedValue>;

private:
    using Record = detail::OperationRecord;

    template <class Operation>
    static ErasedOperation erase(Operation operation)
    {
        using Value = ProviderOperationValue<Operation>;
        // Shared, so that a coroutine lambda outlives every attempt it makes.
        auto shared = std::make_shared<Operation>(std::move(operation));
        return
            [shared](ProviderOperationEnvelope attempt) { return eraseAttempt<Value>((*shared)(std::move(attempt))); };
    }

    template <class Value>
    static runtime::Awaitable<ErasedAttemptResult>
    eraseAttempt(runtime::Awaitable<ProviderOperationAttemptResult<Value>> attempt)
    {
        auto result = co_await std::move(attempt);
        if (!result)
            co_return failedAttempt<ErasedValue>(std::move(result.error()));
        co_return ErasedValue(std::make_shared<Value>(std::move(*result)));
    }

    template <class Value>
    static ProviderOperationExecution<Value> unerase(ErasedExecution execution)
    {
        return {std::move(*std::static_pointer_cast<Value>(execution.value)), std::move(execution.envelope),
                execution.attemptCount};
    }

    runtime::Awaitable<ErasedExecution> executeErased(ProviderOperationEnvelope envelope,
                                                      std::shared_ptr<ProviderOperationGenerationGate> gate,
                                                      std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                                                      ErasedOperation operation);
    runtime::Awaitable<ErasedExecution> executeWithFreshGateErased(
        ProviderOperationEnvelope envelope, std::shared_ptr<SemanticValidationContentFinishing> registration,
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ErasedOperation operation);
    runtime::Awaitable<ErasedExecution>
    executeRegistered(ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
                      std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ErasedOperation operation);
    runtime::Awaitable<ErasedAttemptResult>
    runAttempt(const ProviderOperationEnvelope& attempt, std::shared_ptr<Record> record,
               std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
               std::shared_ptr<ErasedOperation> operation);

    bool registerRecord(const std::shared_ptr<Record>& record, const Uuid& operationID);
    void unregisterRecord(const std::shared_ptr<Record>& record, const Uuid& operationID);
    bool isBeforeDeadline(const ProviderOperationEnvelope& envelope) const;

    runtime::Executor workers_;
    std::shared_ptr<runtime::Clock> clock_;
    std::function<Date()> wallClock_;
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, std::shared_ptr<Record>> operations_;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace velmora::providers
