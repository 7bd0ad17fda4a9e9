// A source switch: everything of the current connection is dropped and the run reconnects under the
// next connection epoch, while its event stream and counters go on.
#include "providers/openai/realtime/run_coordinator.hpp"

namespace velmora::providers::openai {

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::restartForSourceEpoch(std::int64_t sourceEpoch,
                                                                               std::int64_t fragmentEpoch)
{
    auto self = this->shared_from_this();
    auto running = this->onStrand(
        [self, sourceEpoch, fragmentEpoch]() { return self->restartOnStrand(sourceEpoch, fragmentEpoch); });
    co_await std::move(running);
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::resetForRestart()
{
    operationExecutor_->abandonAllOperations();
    if (auto waiter = std::exchange(sessionReadyWaiter_, nullptr))
        waiter->resolve(std::make_exception_ptr(Failure(Failure::Case::cancelled)));
    hasUncommittedAudio_ = false;
    latestInputAt_.reset();
    commitLedger_.clear();
    commitOutboundTickets_.clear();
    pendingServerVADItemIDs_.clear();
    // The fence drains this run answers are given up: retiring touches only a drain still open.
    std::vector<std::int64_t> answeredDrains;
    if (pendingDrain_) {
        answeredDrains = pendingDrain_->producerOperationIDs;
        pendingDrain_->waiter->resolve(false);
        pendingDrain_.reset();
    }
    retireFenceDrains(answeredDrains);
    if (auto watchdog = std::exchange(drainWatchdogTask_, std::nullopt))
        watchdog->cancel();
    if (auto producer = std::exchange(drainProducerTask_, std::nullopt))
        producer->cancel();
    drainProducerOwnerID_.reset();
    awaitingFinalItemIDs_.clear();
    activeItemID_.reset();
    // No live item and no tombstone: the new connection's item ids start afresh.
    ledger_ = OpenAIRealtimeItemLedger();
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::restartOnStrand(std::int64_t sourceEpoch,
                                                                         std::int64_t fragmentEpoch)
{
    if (terminated_)
        co_return;
    auto previousConnection = std::exchange(connection_, nullptr);
    auto previousSerializer = std::exchange(outboundSerializer_, nullptr);
    if (auto receiver = std::exchange(receiverTask_, std::nullopt))
        receiver->cancel();
    const std::int64_t epoch = connectionEpoch_ + 1;
    connectionEpoch_ = epoch;
    const auto current = [&] { return !terminated_ && connectionEpoch_ == epoch; };

    if (previousSerializer) {
        // A task of its own: cancelling this call must not leave the old serializer half-ended.
        auto invalidating =
            runtime::Task<void>::spawn(executor_, [previousSerializer] { return previousSerializer->invalidate(); });
        auto invalidated = runtime::withThrowIfCancelledOff(invalidating.value());
        try {
            co_await std::move(invalidated);
        } catch (...) {
        }
        // A later restart or a shutdown ran meanwhile: resetting now would cancel its readiness wait
        // and put back this call's older epochs.
        if (!current())
            co_return;
    }

    resetForRestart();
    sourceEpoch_ = std::max<std::int64_t>(sourceEpoch, 0);
    fragmentEpoch_ = std::max<std::int64_t>(fragmentEpoch, 0);
    sessionReady_ = false;
    if (!started_ && !previousConnection && !connectionFactory_)
        co_return;

    const auto readinessBox = makeBox();
    sessionReadyWaiter_ = readinessBox;
    const auto deadline = clock_->now() + timings_.reconnectTimeout;
    const auto timeLeft = [&] { return deadline - clock_->now(); };

    std::exception_ptr error;
    if (previousConnection) {
        try {
            auto closing = runtime::withThrowIfCancelledOff(previousConnection->close());
            co_await std::move(closing);
        } catch (...) {
        }
    }
    if (!current())
        co_return;

    std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection;
    if (timeLeft() <= runtime::BootClock::duration::zero()) {
        error = std::make_exception_ptr(Failure(Failure::Case::connectionFailure));
    } else {
        try {
            auto opening = openConnection(timeLeft());
            connection = co_await std::move(opening);
        } catch (...) {
            error = std::current_exception();
        }
    }

    if (!error) {
        if (!current() || !generationGateCurrent()) {
            try {
                auto closing = runtime::withThrowIfCancelledOff(connection->close());
                co_await std::move(closing);
            } catch (...) {
            }
            co_return;
        }
        connection_ = connection;
        outboundSerializer_ = OpenAIRealtimeOutboundSerializer::make(executor_, epoch, clock_);
        nextOutboundTicket_ = 0;
        receiverTask_ =
            runtime::Task<void>::spawn(this->strand(), [weak = this->weak_from_this(), connection, epoch]() {
                return receive(weak, connection, epoch);
            });
        if (timeLeft() <= runtime::BootClock::duration::zero()) {
            if constexpr (Policy::compatible) {
                error = std::make_exception_ptr(Failure(Failure::Case::timedOut));
            } else {
                try {
                    auto closing = runtime::withThrowIfCancelledOff(connection->close());
                    co_await std::move(closing);
                } catch (...) {
                }
                error = std::make_exception_ptr(Failure(Failure::Case::connectionFailure));
            }
        } else {
            try {
                auto waiting = readinessBox->wait(timeLeft());
                (void)co_await std::move(waiting);
            } catch (...) {
                error = std::current_exception();
            }
        }
    }

    if (!error) {
        if (current() && connection_ == connection && sessionReadyWaiter_ == readinessBox)
            sessionReadyWaiter_ = nullptr;
        co_return;
    }
    if (sessionReadyWaiter_ == readinessBox)
        sessionReadyWaiter_ = nullptr;
    if (current()) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure::fromError(error)));
        co_await std::move(ending);
    }
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
