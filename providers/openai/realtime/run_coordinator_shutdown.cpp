// The one way a run ends: everything torn down once, the event stream finished once.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "platform/log/log.hpp"

#include <boost/core/demangle.hpp>

#include <fmt/format.h>

#include <typeinfo>

namespace velmora::providers::openai {

namespace {

std::string executorCaseName(ProviderOperationExecutorError::Case value)
{
    return ProviderOperationExecutorError(value).what();
}

// The log argument: the case name, with a payload's codes in parentheses; for any other error its
// type name, never its message.
template <class Failure>
std::string failureDescription(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        if (const auto& carried = failure.providerFailure()) {
            return fmt::format("{}(code={} retry={} certainty={})", failure.what(), toString(carried->code),
                               json::enumToString(carried->retryDisposition),
                               json::enumToString(carried->outcomeCertainty));
        }
        if (const auto& executor = failure.executorFailure())
            return fmt::format("{}({})", failure.what(), executorCaseName(*executor));
        return failure.what();
    } catch (const std::exception& other) {
        return boost::core::demangle(typeid(other).name());
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::shutdown(std::exception_ptr error)
{
    auto self = this->shared_from_this();
    auto running = this->onStrand([self, error]() { return self->shutdownOnStrand(error); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::shutdownOnStrand(std::exception_ptr error)
{
    if (terminated_)
        co_return;
    terminated_ = true;

    if (auto serializer = std::exchange(outboundSerializer_, nullptr)) {
        auto invalidating = runtime::withThrowIfCancelledOff(serializer->invalidate());
        co_await std::move(invalidating);
    }
    operationExecutor_->abandonAllOperations();
    generationGate_->abandon();

    const auto waiterFailure = error ? error : std::make_exception_ptr(Failure(Failure::Case::cancelled));
    if (auto waiter = std::exchange(sessionReadyWaiter_, nullptr))
        waiter->resolve(waiterFailure);
    sessionReady_ = false;
    if (pendingDrain_) {
        commitLedger_.release(pendingDrain_->commitToken);
        pendingDrain_->waiter->resolve(waiterFailure);
        pendingDrain_.reset();
    }
    producerFence_->withLock([](core::TranscriptionProducerFence::Locked& locked) { locked.retireOpenDrain(); });
    if (auto watchdog = std::exchange(drainWatchdogTask_, std::nullopt))
        watchdog->cancel();
    if (auto producer = std::exchange(drainProducerTask_, std::nullopt))
        producer->cancel();
    drainProducerOwnerID_.reset();

    commitLedger_.clear();
    commitOutboundTickets_.clear();

    pendingServerVADItemIDs_.clear();
    awaitingFinalItemIDs_.clear();
    ledger_.retireAll();
    ledger_ = OpenAIRealtimeItemLedger();
    activeItemID_.reset();
    latestInputAt_.reset();

    if (auto receiver = std::exchange(receiverTask_, std::nullopt))
        receiver->cancel();
    if (auto connection = std::exchange(connection_, nullptr)) {
        try {
            auto closing = runtime::withThrowIfCancelledOff(connection->close());
            co_await std::move(closing);
        } catch (...) {
            // The connection ends once; a failure to close changes nothing for the run.
        }
    }

    if (!error) {
        continuation_.finish();
        co_return;
    }
    log::info(log::Category::asr, fmt::runtime(Policy::shutdownLine), failureDescription<Failure>(error));
    continuation_.finish(
        std::make_exception_ptr(realtimeModelProviderFailure<typename Policy::Tag>(error, profileID_)));
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
