#include "providers/operation/operation_executor.hpp"

#include "providers/failure/transport_failure.hpp"


#include <vector>

namespace velmora::providers {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

namespace detail {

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

} // namespace detail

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

void ProviderOperationExecutor::rethrowWaitError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure&) {
        throw;
    } catch (const ProviderOperationExecutorError&) {
        throw;
    } catch (...) {
    }
    throw unclassifiedFailure();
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

Uuid ProviderOperationExecutor::makeAttemptID()
{
    return platform::randomUuid();
}

namespace {

runtime::Awaitable<void> finishIn(std::shared_ptr<SemanticValidationContentFinishing> registration, runtime::OneShot<void> done)
{
    try {
        auto finishing = registration->finish();
        co_await std::move(finishing);
    } catch (...) {
        // finish() never fails; the registration ends either way.
    }
    done.complete();
}

} // namespace

runtime::Awaitable<void> ProviderOperationExecutor::finishRegistration(
    runtime::Executor workers, std::shared_ptr<SemanticValidationContentFinishing> registration)
{
    // On a task of its own, so that the caller's cancellation cannot cut the registration's end short.
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    runtime::OneShot<void> done;
    auto start = [registration, done] { return finishIn(registration, done); };
    runtime::Task<void>::spawn(workers, std::move(start));
    co_await done.waitUncancellable();
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

} // namespace velmora::providers
