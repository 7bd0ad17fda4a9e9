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

    // The caller may be the receiver that step 12 cancels: the two awaited steps run as tasks of
    // their own, so that cancelling the caller cannot cut them short.
    if (auto serializer = std::exchange(outboundSerializer_, nullptr)) {
        auto invalidating = runtime::Task<void>::spawn(executor_, [serializer] { return serializer->invalidate(); });
        auto invalidated = runtime::withThrowIfCancelledOff(invalidating.value());
        try {
            co_await std::move(invalidated);
        } catch (...) {
        }
    }
    operationExecutor_->abandonAllOperations();
    generationGate_->abandon();

    const auto waiterFailure = error ? error : std::make_exception_ptr(Failure(Failure::Case::cancelled));
    if (auto waiter = std::exchange(sessionReadyWaiter_, nullptr))
        waiter->resolve(waiterFailure);
    sessionReady_ = false;
    // The fence's drain that this run answers is given up with it.
    std::vector<std::int64_t> answeredDrains;
    if (pendingDrain_) {
        answeredDrains = pendingDrain_->producerOperationIDs;
        commitLedger_.release(pendingDrain_->commitToken);
        pendingDrain_->waiter->resolve(waiterFailure);
        pendingDrain_.reset();
    }
    producerFence_->withLock([&](core::TranscriptionProducerFence::Locked& locked) {
        for (const auto operationID : answeredDrains)
            locked.retireDrain(operationID);
    });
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

    // The receiver is cancelled once its connection is closed: a shutdown that the receiver itself
    // is running must not cancel its own close.
    auto receiver = std::exchange(receiverTask_, std::nullopt);
    if (auto connection = std::exchange(connection_, nullptr)) {
        auto closing = runtime::Task<void>::spawn(executor_, [connection] { return connection->close(); });
        auto closed = runtime::withThrowIfCancelledOff(closing.value());
        try {
            co_await std::move(closed);
        } catch (...) {
            // The connection ends once; a failure to close changes nothing for the run.
        }
    }

    if (receiver)
        receiver->cancel();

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
