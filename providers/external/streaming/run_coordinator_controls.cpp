// The run's controls: snapshot, the drain barrier of a source switch and the finish at the end of
// the audio, each a bounded wait on the service's confirmation.
#include "providers/external/streaming/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"

namespace velmora::providers::external {

runtime::Awaitable<BoundedOutcome>
ExternalRunCoordinator::boundedControl(std::shared_ptr<ExternalASRConnection> connection, ASRControlMode mode,
                                       Uuid operationID, std::uint64_t through, std::chrono::milliseconds limit)
{
    auto operation = [connection, mode, operationID,
                      through](ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<bool>> {
        auto sending = connection->sendControl(mode, operationID, through);
        co_await std::move(sending);
        co_return true;
    };
    auto control = [](std::shared_ptr<ProviderOperationExecutor> executor, ProviderOperationEnvelope envelope,
                      std::shared_ptr<const ProviderConsentEgressAdmitting> gate,
                      decltype(operation) body) -> runtime::Awaitable<bool> {
        try {
            auto executing =
                executor->executeWithFreshGate(std::move(envelope), nullptr, std::move(gate), std::move(body));
            co_await std::move(executing);
        } catch (...) {
            co_return false;
        }
        co_return true;
    };
    auto body = control(operationExecutor_, envelope(ProviderOperationKind::finalize, operationID),
                        settings_.consentGate, std::move(operation));
    auto waiting = bounded(settings_.executor, *settings_.clock, limit, std::move(body));
    co_return co_await std::move(waiting);
}

runtime::Awaitable<void> ExternalRunCoordinator::finishInput()
{
    auto self = shared_from_this();
    auto running = onStrand([self]() { return self->finishOnStrand(); });
    co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::finishOnStrand()
{
    if (terminated_)
        co_return;
    const auto epoch = connectionEpoch_;
    if (connection_ && ledger_.lastSentSequence() != 0) {
        auto finishing = boundedControl(connection_, ASRControlMode::finish, platform::randomUuid(),
                                        ledger_.lastSentSequence(), settings_.deadlines.finish);
        (void)co_await std::move(finishing);
    }
    // After a reset during the finish the run stays open until its consumer stops it.
    if (isCurrent(epoch))
        terminateNow(std::nullopt);
}

runtime::Awaitable<void> ExternalRunCoordinator::snapshotFinalize()
{
    auto self = shared_from_this();
    auto running = onStrand([self]() { return self->snapshotOnStrand(); });
    co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::snapshotOnStrand()
{
    if (terminated_ || !connection_ || ledger_.lastConsumedSequence() == 0)
        co_return;
    auto snapshotting = boundedControl(connection_, ASRControlMode::snapshot, platform::randomUuid(),
                                       ledger_.lastConsumedSequence(), settings_.deadlines.snapshot);
    (void)co_await std::move(snapshotting);
}

runtime::Awaitable<void> ExternalRunCoordinator::drain(std::int64_t producerOperationID)
{
    auto self = shared_from_this();
    auto running = onStrand([self, producerOperationID]() { return self->drainOnStrand(producerOperationID); });
    co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::drainOnStrand(std::int64_t producerOperationID)
{
    askedDrains_.insert(producerOperationID);
    if (terminated_) {
        results_.retireProducerDrain(producerOperationID);
        co_return;
    }
    if (!connection_ || ledger_.lastSentSequence() == 0) {
        results_.completeQuiescently(producerOperationID);
        co_return;
    }
    const auto operationID = platform::randomUuid();
    const auto through = ledger_.lastSentSequence();
    results_.beginDrainClosure(operationID, PendingDrainClosure{producerOperationID, through, ledger_.scope()});
    const auto epoch = connectionEpoch_;
    ++drainsInFlight_[epoch];
    auto draining = boundedControl(connection_, ASRControlMode::drain, operationID, through, settings_.deadlines.drain);
    const auto outcome = co_await std::move(draining);
    if (--drainsInFlight_[epoch] == 0)
        drainsInFlight_.erase(epoch);

    if (!isCurrent(epoch)) {
        results_.removeDrainClosure(operationID);
        results_.retireProducerDrain(producerOperationID);
        co_return;
    }
    if (outcome != BoundedOutcome::success) {
        results_.removeDrainClosure(operationID);
        results_.retireProducerDrain(producerOperationID);
        resetConnectionAndReconnect();
        co_return;
    }
    if (!results_.acknowledgeDrain(operationID))
        results_.retireProducerDrain(producerOperationID);
}

}  // namespace velmora::providers::external
