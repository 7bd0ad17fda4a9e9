#include "providers/operation/operation_executor.hpp"

#include "providers/failure/transport_failure.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace velmora::providers {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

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

void OperationRecord::install(std::function<void()> cancelAction, std::function<void()> abandonAction)
{
    std::function<void()> runCancel = cancelAction;
    std::function<void()> runAbandon = abandonAction;
    {
        std::lock_guard lock(mutex_);
        std::swap(cancelAction_, cancelAction);
        std::swap(abandonAction_, abandonAction);
    }
    // The replaced actions go out of scope here, after the lock.
    if (gate_->isAbandoned()) {
        if (runAbandon)
            runAbandon();
    } else if (!gate_->isCurrent(initialGeneration_)) {
        if (runCancel)
            runCancel();
    }
}

void OperationRecord::cancel()
{
    gate_->advance();
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        action = cancelAction_;
    }
    if (action)
        action();
}

void OperationRecord::abandon()
{
    gate_->abandon();
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        action = abandonAction_;
    }
    if (action)
        action();
}

void OperationRecord::clearActions()
{
    std::function<void()> cancelAction;
    std::function<void()> abandonAction;
    std::lock_guard lock(mutex_);
    std::swap(cancelAction_, cancelAction);
    std::swap(abandonAction_, abandonAction);
    // Declared before the lock, the actions are released after it.
}

}  // namespace detail

ProviderOperationExecutor::ProviderOperationExecutor(runtime::Executor workers, std::shared_ptr<runtime::Clock> clock,
                                                     std::function<Date()> wallClock)
    : workers_(std::move(workers)), clock_(std::move(clock)), wallClock_(std::move(wallClock))
{
}

ProviderOperationFailure ProviderOperationExecutor::consentRefusal()
{
    return {Code::consentRequired, Retry::permanent, Certainty::knownFailure};
}

ProviderOperationFailure ProviderOperationExecutor::timeoutFailure()
{
    return {Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance};
}

ProviderOperationFailure ProviderOperationExecutor::cancellationFailure()
{
    return {Code::cancelled, Retry::manualOnly, Certainty::knownFailure};
}

ProviderOperationFailure ProviderOperationExecutor::unclassifiedFailure()
{
    return {Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance};
}

ProviderOperationFailure ProviderOperationExecutor::classifyAttemptError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& failure) {
        return failure;
    } catch (const ExternalProviderTransportFailure& failure) {
        return failure.operationFailure();
    } catch (const ExternalProviderProtocolViolation&) {
        return {Code::protocolViolation, Retry::permanent, Certainty::knownFailure};
    } catch (...) {
    }
    return runtime::isCancellation(error) ? cancellationFailure() : unclassifiedFailure();
}

void ProviderOperationExecutor::abandonAllOperations()
{
    std::vector<std::shared_ptr<Record>> records;
    {
        std::lock_guard lock(mutex_);
        records.reserve(operations_.size());
        for (const auto& [id, record] : operations_)
            records.push_back(record);
    }
    for (const auto& record : records)
        record->abandon();
}

std::size_t ProviderOperationExecutor::operationsInFlight() const
{
    std::lock_guard lock(mutex_);
    return operations_.size();
}

bool ProviderOperationExecutor::registerRecord(const std::shared_ptr<Record>& record, const Uuid& operationID)
{
    std::lock_guard lock(mutex_);
    return operations_.emplace(operationID, record).second;
}

void ProviderOperationExecutor::unregisterRecord(const std::shared_ptr<Record>& record, const Uuid& operationID)
{
    std::shared_ptr<Record> removed;
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operationID);
    if (it != operations_.end() && it->second == record) {
        removed = std::move(it->second);
        operations_.erase(it);
    }
}

bool ProviderOperationExecutor::isBeforeDeadline(const ProviderOperationEnvelope& envelope) const
{
    return clock_->now() < envelope.absoluteDeadline;
}

namespace {

using Record = detail::OperationRecord;
using ErasedValue = ProviderOperationExecutor::ErasedValue;
using ErasedAttemptResult = ProviderOperationExecutor::ErasedAttemptResult;
using ErasedExecution = ProviderOperationExecutor::ErasedExecution;
using ErasedOperation = ProviderOperationExecutor::ErasedOperation;
using ExecutorError = ProviderOperationExecutorError;

Uuid makeAttemptID() { return platform::randomUuid(); }

// What an attempt's race ended with, as the executor's contract allows: its own failures and
// errors pass, anything else is an unknown outcome.
[[noreturn]] void rethrowAttemptError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure&) {
        throw;
    } catch (const ProviderOperationExecutorError&) {
        throw;
    } catch (...) {
    }
    throw ProviderOperationExecutor::unclassifiedFailure();
}

// The attempt's own side of the race: the operation's result, or the executor's error when the
// gate moved on while it ran.
runtime::Awaitable<ErasedAttemptResult> runOperation(std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                                                     ProviderOperationEnvelope envelope,
                                                     std::shared_ptr<ErasedOperation> operation,
                                                     std::shared_ptr<ProviderOperationGenerationGate> gate,
                                                     std::function<Date()> wallClock)
{
    // Consent may have lapsed since the executor's own checks.
    if (consentGate && !consentGate->admits(envelope, wallClock()))
        co_return failedAttempt<ErasedValue>(ProviderOperationExecutor::consentRefusal());
    std::optional<ErasedAttemptResult> result;
    std::exception_ptr error;
    try {
        auto operating = (*operation)(envelope);
        result.emplace(co_await std::move(operating));
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        co_return failedAttempt<ErasedValue>(ProviderOperationExecutor::classifyAttemptError(error));
    if (gate->isCurrent(envelope.operationGeneration))
        co_return std::move(*result);
    throw ExecutorError(gate->isAbandoned() ? ExecutorError::Case::abandoned : ExecutorError::Case::staleEnvelope);
}

// Ends the registration on a task of its own, so that nothing the caller does cuts it short. The
// caller has Asio's throw_if_cancelled off.
runtime::Awaitable<void> finishRegistration(runtime::Executor workers,
                                            std::shared_ptr<SemanticValidationContentFinishing> registration)
{
    runtime::OneShot<void> done;
    auto finish = [registration, finished = done.completer()]() -> runtime::Awaitable<void> {
        try {
            auto finishing = registration->finish();
            co_await std::move(finishing);
        } catch (...) {
            // finish() never fails; the registration ends either way.
        }
        finished.complete();
    };
    runtime::Task<void>::spawn(workers, std::move(finish));
    try {
        co_await done.waitUncancellable();
    } catch (const runtime::AbandonedWaitError&) {
        // The workers were shut down under the task: nothing is left to wait for.
    }
}

runtime::Awaitable<ErasedExecution> executeThenFinish(runtime::Executor workers,
                                                      runtime::Awaitable<ErasedExecution> executing,
                                                      std::shared_ptr<SemanticValidationContentFinishing> registration)
{
    std::optional<ErasedExecution> execution;
    std::exception_ptr error;
    try {
        execution.emplace(co_await std::move(executing));
    } catch (...) {
        error = std::current_exception();
    }
    if (registration) {
        auto finishing = finishRegistration(std::move(workers), std::move(registration));
        co_await std::move(finishing);
    }
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*execution);
}

}  // namespace

runtime::Awaitable<ErasedExecution> ProviderOperationExecutor::executeErased(
    ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ErasedOperation operation)
{
    // The attempt's race decides what a cancelled caller gets, so Asio must not throw at each co_await.
    auto running = runtime::withThrowIfCancelledOff(
        executeRegistered(std::move(envelope), std::move(gate), std::move(consentGate), std::move(operation)));
    co_return co_await std::move(running);
}

runtime::Awaitable<ErasedExecution> ProviderOperationExecutor::executeWithFreshGateErased(
    ProviderOperationEnvelope envelope, std::shared_ptr<SemanticValidationContentFinishing> registration,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ErasedOperation operation)
{
    auto gate = std::make_shared<ProviderOperationGenerationGate>(envelope.operationGeneration);
    // A caller cancelled during the operation must still end the registration and get what the
    // operation ended with.
    auto running = runtime::withThrowIfCancelledOff(executeThenFinish(
        workers_, executeRegistered(std::move(envelope), std::move(gate), std::move(consentGate), std::move(operation)),
        std::move(registration)));
    co_return co_await std::move(running);
}

runtime::Awaitable<ErasedExecution> ProviderOperationExecutor::executeRegistered(
    ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> gate,
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate, ErasedOperation operation)
{
    if (!envelope.isValid() || envelope.attemptNumber != 1)
        throw ExecutorError(ExecutorError::Case::invalidEnvelope);
    if (consentGate && !consentGate->admits(envelope, wallClock_()))
        throw consentRefusal();
    if (!gate->isCurrent(envelope.operationGeneration))
        throw ExecutorError(ExecutorError::Case::staleEnvelope);

    auto record = std::make_shared<Record>(gate, envelope.operationGeneration);
    if (!registerRecord(record, envelope.operationID))
        throw ExecutorError(ExecutorError::Case::duplicateOperation);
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
    } end{this, record, envelope.operationID};

    auto sharedOperation = std::make_shared<ErasedOperation>(std::move(operation));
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

        auto attempting = runAttempt(attempt, record, consentGate, sharedOperation);
        auto result = co_await std::move(attempting);

        if (!gate->isCurrent(attempt.operationGeneration))
            throw ExecutorError(ExecutorError::Case::staleEnvelope);
        if (result) {
            const auto attemptCount = attempt.attemptNumber;
            co_return ErasedExecution{std::move(*result), std::move(attempt), attemptCount};
        }
        auto failure = std::move(result.error());
        if (attempt.operationKind == ProviderOperationKind::realtimeAppend || !failure.allowsAutomaticRetry() ||
            attempt.attemptNumber != 1 || !isBeforeDeadline(attempt))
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

runtime::Awaitable<ErasedAttemptResult>
ProviderOperationExecutor::runAttempt(const ProviderOperationEnvelope& attempt, std::shared_ptr<Record> record,
                                      std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                                      std::shared_ptr<ErasedOperation> operation)
{
    // Cancelling or abandoning the operation decides the attempt from outside: it interrupts the
    // race, which then ends with that failure. Installing runs an action at once when the gate has
    // moved, and an interruption before the race starts nothing.
    runtime::RaceInterruption decision;
    record->install(
        [decision] { decision.interrupt(std::make_exception_ptr(cancellationFailure())); },
        [decision] { decision.interrupt(std::make_exception_ptr(ExecutorError(ExecutorError::Case::abandoned))); });

    // The losers are cancelled and never waited for; a cancelled caller (also one already
    // cancelled) ends the race at once, before an operation not yet started can start.
    std::optional<std::optional<ErasedAttemptResult>> outcome;
    std::exception_ptr error;
    try {
        auto racing = runtime::withDeadline(workers_, *clock_, attempt.absoluteDeadline,
                                            runOperation(consentGate, attempt, operation, record->gate(), wallClock_),
                                            runtime::LoserPolicy::cancel, decision);
        outcome.emplace(co_await std::move(racing));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (runtime::isCancellation(error)) {
            record->cancel();
            throw cancellationFailure();
        }
        rethrowAttemptError(error);
    }
    if (!*outcome) {
        record->gate()->abandon();
        throw timeoutFailure();
    }
    co_return std::move(**outcome);
}

}  // namespace velmora::providers
