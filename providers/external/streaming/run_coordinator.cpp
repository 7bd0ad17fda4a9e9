// The connection side of the run: the start, the receiver of each connection epoch, the audio,
// the reset with its one reconnect, and the end.
#include "providers/external/streaming/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers::external {

namespace {

using Case = ExternalProviderTransportFailure::Case;

RunOperationIdentity identityOf(const ExternalRunCoordinatorSettings& settings)
{
    RunOperationIdentity identity;
    identity.providerID = settings.providerID;
    identity.profileID = settings.profileID;
    identity.profileRevision = settings.profileRevision;
    identity.assignmentID = settings.assignmentID;
    identity.sessionID = settings.sessionID;
    identity.sessionEpoch = settings.sessionEpoch;
    identity.modelID = settings.route.modelID;
    identity.routeFingerprint = settings.route.capabilityFingerprint;
    identity.rootAbsolutePath = settings.route.rootAbsolutePath;
    return identity;
}

}  // namespace

ExternalRunCoordinator::ExternalRunCoordinator(ExternalRunCoordinatorSettings settings,
                                               std::shared_ptr<core::TranscriptionProducerFence> fence,
                                               RunEventEmitter emitter)
    : runtime::Actor(settings.executor), settings_(std::move(settings)), identity_(identityOf(settings_)),
      operationExecutor_(
          std::make_shared<ProviderOperationExecutor>(settings_.executor, settings_.clock, settings_.wallClock)),
      fence_(std::move(fence)), emitter_(std::move(emitter)),
      ledger_(std::max<std::int64_t>(settings_.initialSourceEpoch, 0)),
      results_(StreamingRunIdentity{settings_.runID, settings_.sessionID, settings_.sessionEpoch}, fence_)
{
}

std::shared_ptr<ExternalRunCoordinator>
ExternalRunCoordinator::make(ExternalRunCoordinatorSettings settings,
                             std::shared_ptr<core::TranscriptionProducerFence> fence, RunEventEmitter emitter)
{
    return std::shared_ptr<ExternalRunCoordinator>(
        new ExternalRunCoordinator(std::move(settings), std::move(fence), std::move(emitter)));
}

ProviderOperationEnvelope ExternalRunCoordinator::envelope(ProviderOperationKind kind, const Uuid& operationID) const
{
    return runOperationEnvelope(identity_, kind, operationID, connectionEpoch_, settings_.clock->now());
}

runtime::Awaitable<void> ExternalRunCoordinator::start(std::shared_ptr<ExternalASRConnection> preflight)
{
    auto self = shared_from_this();
    auto running = onStrand([self, preflight]() { return self->startOnStrand(preflight); });
    co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::startOnStrand(std::shared_ptr<ExternalASRConnection> preflight)
{
    if (settings_.requiresCloudConsent && !settings_.consentGate) {
        cancelConnection(preflight);
        terminateNow(Failure(Case::connectionClosed));
        co_return;
    }
    if (terminated_ || started_) {
        cancelConnection(preflight);
        co_return;
    }
    started_ = true;
    const auto epoch = connectionEpoch_;
    auto connection = std::move(preflight);
    if (!connection) {
        std::exception_ptr error;
        try {
            auto connecting = connect();
            connection = co_await std::move(connecting);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (isCurrent(epoch))
                terminateNow(runTransportFailure(error));
            co_return;
        }
    }
    if (!isCurrent(epoch)) {
        cancelConnection(connection);
        co_return;
    }
    connection_ = connection;
    startReceiver(std::move(connection), epoch);
}

runtime::Awaitable<std::shared_ptr<ExternalASRConnection>> ExternalRunCoordinator::connect()
{
    using Connection = std::shared_ptr<ExternalASRConnection>;
    auto operation = [transport = settings_.transport, configuration = settings_.configuration, route = settings_.route,
                      authorization = settings_.authorization](
                         ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<Connection>> {
        auto opening = transport->openASRConnection(configuration, route, authorization, nullptr);
        co_return co_await std::move(opening);
    };
    auto executing = operationExecutor_->executeWithFreshGate(
        envelope(ProviderOperationKind::startPreflight, platform::randomUuid()), nullptr, settings_.consentGate,
        std::move(operation));
    auto execution = co_await std::move(executing);
    co_return std::move(execution.value);
}

void ExternalRunCoordinator::startReceiver(std::shared_ptr<ExternalASRConnection> connection, std::int64_t epoch)
{
    std::weak_ptr<ExternalRunCoordinator> weak = shared_from_this();
    // A previous receiver is let go, not cancelled: its epoch is stale and its outcome is dropped.
    receiverTask_ = runtime::Task<void>::spawn(settings_.executor, [weak, connection = std::move(connection), epoch] {
        return receive(weak, connection, epoch);
    });
}

runtime::Awaitable<void> ExternalRunCoordinator::receive(std::weak_ptr<ExternalRunCoordinator> weak,
                                                         std::shared_ptr<ExternalASRConnection> connection,
                                                         std::int64_t epoch)
{
    std::exception_ptr error;
    try {
        for (;;) {
            auto reading = connection->events().next();
            auto event = co_await std::move(reading);
            if (!event)
                break;
            auto self = weak.lock();
            if (!self)
                co_return;
            auto handling = self->onStrand([self, event = std::move(*event), epoch]() mutable {
                return self->handleOnStrand(std::move(event), epoch);
            });
            co_await std::move(handling);
        }
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    // A receiver cancelled by a reset or the end must still report nothing: the strand step drops
    // a stale epoch, and it runs with cancellation off so that the check is made.
    auto ending = runtime::withThrowIfCancelledOff(
        self->onStrand([self, error, epoch]() { return self->receiverEndedOnStrand(error, epoch); }));
    try {
        co_await std::move(ending);
    } catch (...) {
    }
}

runtime::Awaitable<void> ExternalRunCoordinator::receiverEndedOnStrand(std::exception_ptr error, std::int64_t epoch)
{
    if (!isCurrent(epoch))
        co_return;
    if (!error) {
        terminateNow(std::nullopt);
        co_return;
    }
    // A drain in flight on this connection gets the same failure through its control and answers
    // it with the one reconnect; the run ends here only when no drain will.
    if (drainInFlight(epoch))
        co_return;
    terminateNow(runTransportFailure(error));
}

bool ExternalRunCoordinator::drainInFlight(std::int64_t epoch) const
{
    const auto found = drainsInFlight_.find(epoch);
    return found != drainsInFlight_.end() && found->second > 0;
}

runtime::Awaitable<void> ExternalRunCoordinator::handleOnStrand(ExternalASREvent event, std::int64_t epoch)
{
    if (!isCurrent(epoch))
        co_return;
    try {
        if (const auto* consumed = std::get_if<ExternalASRConsumed>(&event)) {
            ledger_.acknowledge(consumed->throughSequence);
        } else if (const auto* result = std::get_if<ExternalASRVolatile>(&event)) {
            if (!emit(results_.volatileResult(*result, connectionEpoch_)))
                co_return;
        } else if (const auto* finalResult = std::get_if<ExternalASRFinal>(&event)) {
            if (!emit(results_.finalResult(*finalResult, connectionEpoch_)))
                co_return;
        } else if (const auto* remote = std::get_if<ExternalASRRemoteError>(&event)) {
            if (remote->fatal)
                terminateNow(Failure(Case::connectionClosed));
        } else if (const auto* boundary = std::get_if<ExternalASRControlBoundary>(&event)) {
            if (!results_.markerReceived(boundary->operationID))
                terminateNow(Failure(Case::protocolViolation));
        }
    } catch (const Failure& failure) {
        terminateNow(failure);
    }
}

bool ExternalRunCoordinator::emit(core::TranscriptionEvent event)
{
    const auto outcome = emitter_.emit(std::move(event));
    if (outcome == EmitOutcome::droppedFinal)
        terminateNow(Failure(Case::receiveBacklogExceeded));
    return RunEventEmitter::runGoesOn(outcome);
}

runtime::Awaitable<void> ExternalRunCoordinator::append(core::AudioChunk chunk)
{
    auto self = shared_from_this();
    auto running =
        onStrand([self, chunk = std::move(chunk)]() mutable { return self->appendOnStrand(std::move(chunk)); });
    co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::appendOnStrand(core::AudioChunk chunk)
{
    if (terminated_)
        co_return;
    auto frame = ledger_.take(chunk, connection_ != nullptr);
    if (!frame)
        co_return;
    if (!results_.recordSequence(frame->sequence, frame->scope)) {
        terminateNow(Failure(Case::protocolViolation));
        co_return;
    }
    const auto epoch = connectionEpoch_;
    std::exception_ptr error;
    try {
        auto sending = sendAudio(connection_, *frame, std::move(chunk.samples));
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    // A send that failed on a connection a drain is answering is left to that drain.
    if (error && isCurrent(epoch) && !drainInFlight(epoch))
        terminateNow(runTransportFailure(error));
}

runtime::Awaitable<void> ExternalRunCoordinator::sendAudio(std::shared_ptr<ExternalASRConnection> connection,
                                                           OutgoingAudioFrame frame, std::vector<float> samples)
{
    auto operation = [connection, sequence = frame.sequence, capture = frame.captureMicroseconds,
                      samples = std::move(samples)](
                         ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<bool>> {
        auto sending = connection->sendAudio(sequence, capture, samples);
        co_await std::move(sending);
        co_return true;
    };
    auto executing = operationExecutor_->executeWithFreshGate(
        envelope(ProviderOperationKind::realtimeAppend, platform::randomUuid()), nullptr, settings_.consentGate,
        std::move(operation));
    co_await std::move(executing);
}

void ExternalRunCoordinator::resetConnectionAndReconnect()
{
    if (terminated_)
        return;
    const auto epoch = ++connectionEpoch_;
    auto connection = std::exchange(connection_, nullptr);
    if (auto receiver = std::exchange(receiverTask_, std::nullopt))
        receiver->cancel();
    ledger_.resetConnection();
    results_.resetConnection();
    results_.abandonPendingDrains();
    cancelConnection(std::move(connection));
    if (auto previous = std::exchange(reconnectTask_, std::nullopt))
        previous->cancel();
    ++reconnects_;
    std::weak_ptr<ExternalRunCoordinator> weak = shared_from_this();
    reconnectTask_ = runtime::Task<void>::spawn(settings_.executor, [weak, epoch]() -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto reconnecting = self->onStrand([self, epoch]() { return self->reconnectOnStrand(epoch); });
        co_await std::move(reconnecting);
    });
}

runtime::Awaitable<void> ExternalRunCoordinator::reconnectOnStrand(std::int64_t epoch)
{
    if (!isCurrent(epoch))
        co_return;
    std::shared_ptr<ExternalASRConnection> connection;
    std::exception_ptr error;
    try {
        auto connecting = connect();
        connection = co_await std::move(connecting);
    } catch (...) {
        error = std::current_exception();
    }
    if (!isCurrent(epoch)) {
        cancelConnection(std::move(connection));
        co_return;
    }
    if (error) {
        terminateNow(runTransportFailure(error));
        co_return;
    }
    connection_ = connection;
    startReceiver(std::move(connection), epoch);
}

void ExternalRunCoordinator::cancelConnection(std::shared_ptr<ExternalASRConnection> connection)
{
    if (!connection)
        return;
    // A task of its own: the caller may be the task that the cancel would cut short.
    runtime::Task<void>::spawn(settings_.executor, [connection]() -> runtime::Awaitable<void> {
        auto cancelling = connection->cancel();
        co_await std::move(cancelling);
    });
}

runtime::Awaitable<void> ExternalRunCoordinator::terminate(std::optional<Failure> failure)
{
    auto self = shared_from_this();
    auto running = onStrand([self, failure]() -> runtime::Awaitable<void> {
        self->terminateNow(failure);
        co_return;
    });
    co_await std::move(running);
}

void ExternalRunCoordinator::terminateNow(std::optional<Failure> failure)
{
    if (terminated_)
        return;
    terminated_ = true;
    // The fence's open drain is retired with the run: the fence names no drain but by its operation,
    // and the drains this run was asked for are the ones it answers.
    fence_->withLock([this](core::TranscriptionProducerFence::Locked& locked) {
        for (const auto operationID : askedDrains_)
            locked.retireDrain(operationID);
    });
    results_.abandonPendingDrains();
    operationExecutor_->abandonAllOperations();
    auto connection = std::exchange(connection_, nullptr);
    if (auto receiver = std::exchange(receiverTask_, std::nullopt))
        receiver->cancel();
    if (auto reconnect = std::exchange(reconnectTask_, std::nullopt))
        reconnect->cancel();
    if (failure) {
        emitter_.continuation().finish(std::make_exception_ptr(ModelProviderFailure::fromError(
            std::make_exception_ptr(*failure), settings_.route.stage, settings_.profileID, settings_.providerID)));
    } else {
        emitter_.continuation().finish();
    }
    cancelConnection(std::move(connection));
}

runtime::Awaitable<std::optional<std::int64_t>> ExternalRunCoordinator::consumedWatermark()
{
    auto self = shared_from_this();
    auto running = onStrand(
        [self]() -> runtime::Awaitable<std::optional<std::int64_t>> { co_return self->ledger_.consumedWatermark(); });
    co_return co_await std::move(running);
}

runtime::Awaitable<std::optional<std::int64_t>> ExternalRunCoordinator::producedEventWatermark()
{
    auto self = shared_from_this();
    auto running = onStrand(
        [self]() -> runtime::Awaitable<std::optional<std::int64_t>> { co_return self->results_.eventSequence(); });
    co_return co_await std::move(running);
}

runtime::Awaitable<void> ExternalRunCoordinator::setSourceEpoch(std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
{
    auto self = shared_from_this();
    auto running = onStrand([self, sourceEpoch, fragmentEpoch]() -> runtime::Awaitable<void> {
        self->ledger_.setScope(sourceEpoch, fragmentEpoch);
        co_return;
    });
    co_await std::move(running);
}

runtime::Awaitable<ExternalRunCoordinator::Observation> ExternalRunCoordinator::observe()
{
    auto self = shared_from_this();
    auto running = onStrand([self]() -> runtime::Awaitable<Observation> {
        Observation seen;
        seen.terminated = self->terminated_;
        seen.connected = self->connection_ != nullptr;
        seen.connectionEpoch = self->connectionEpoch_;
        seen.reconnects = self->reconnects_;
        seen.pulledChunks = self->ledger_.pulledChunks();
        seen.lastSentSequence = self->ledger_.lastSentSequence();
        seen.lastConsumedSequence = self->ledger_.lastConsumedSequence();
        seen.pendingAudio = self->ledger_.pendingCount();
        co_return seen;
    });
    co_return co_await std::move(running);
}

}  // namespace velmora::providers::external
