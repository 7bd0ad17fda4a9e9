// The start: consent and route checks, the connection, the serializer and receiver of its epoch,
// and the wait for the service's session confirmation.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "core/language/language_keys.hpp"
#include "platform/uuid/uuid_text.hpp"

#include "platform/text/unicode_text.hpp"

namespace velmora::providers::openai {

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::start()
{
    auto self = this->shared_from_this();
    auto running = this->onStrand([self]() { return self->startOnStrand(); });
    co_await std::move(running);
}

template <class Policy>
bool RealtimeRunCoordinator<Policy>::compatibleStartChecksPass() const
{
    const std::string& model = configuration_.modelID;
    return route_.stage == models::ModelStage::transcription &&
        route_.providerID.rawValue == OpenAICompatibleRealtimeTag::providerID &&
        route_.rootAbsolutePath == realtimePath && route_.urlPath() == realtimePath && route_.modelID == model &&
        platform::text::trimmedWhitespace(model) == model &&
        (!authorization_ || authorization_->stage() == models::ModelStage::transcription) && profileRevision_ >= 0;
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::startOnStrand()
{
    if (terminated_ || started_)
        co_return;
    if (requiresCloudConsent_ && !consentGate_) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure(Failure::Case::connectionFailure)));
        co_await std::move(ending);
        co_return;
    }
    started_ = true;
    if (Policy::compatible && !compatibleStartChecksPass()) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure(Failure::Case::protocolViolation)));
        co_await std::move(ending);
        co_return;
    }

    const std::int64_t epoch = connectionEpoch_;
    const auto readinessBox = makeBox();
    sessionReadyWaiter_ = readinessBox;
    const auto stale = [&] { return terminated_ || connectionEpoch_ != epoch; };
    const auto clearWaiter = [&] {
        if (sessionReadyWaiter_ == readinessBox)
            sessionReadyWaiter_ = nullptr;
    };

    std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection;
    std::exception_ptr error;
    try {
        auto opening = openConnection(timings_.connectTimeout);
        connection = co_await std::move(opening);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        clearWaiter();
        if (!stale()) {
            auto ending = shutdownOnStrand(std::make_exception_ptr(Failure::fromError(error)));
            co_await std::move(ending);
        }
        co_return;
    }
    if (stale() || !generationGateCurrent()) {
        // The run ended or moved on while connecting: this connection is nobody's.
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
    std::weak_ptr<RealtimeRunCoordinator> weak = this->shared_from_this();
    receiverTask_ = runtime::Task<void>::spawn(
        this->strand(), [weak, connection, epoch]() { return receive(weak, connection, epoch); });

    try {
        auto waiting = readinessBox->wait(timings_.initialReadinessTimeout.value_or(
            std::chrono::duration_cast<runtime::BootClock::duration>(Policy::initialReadinessTimeout)));
        (void)co_await std::move(waiting);
    } catch (...) {
        error = std::current_exception();
    }
    clearWaiter();
    if (error && !stale()) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure::fromError(error)));
        co_await std::move(ending);
    }
}

template <class Policy>
runtime::Awaitable<std::shared_ptr<OpenAIRealtimeConnectionProtocol>>
RealtimeRunCoordinator<Policy>::openConnection(runtime::BootClock::duration timeout)
{
    if (connectionFactory_) {
        auto opening = connectionFactory_(timeout);
        co_return co_await std::move(opening);
    }
    const auto envelope = operationEnvelope(ProviderOperationKind::startPreflight, clock_->now() + timeout);

    using Connection = std::shared_ptr<OpenAIRealtimeConnectionProtocol>;
    // Runs off the strand and reads fixed fields only.
    auto operation = [transport = transport_, authorization = authorization_, model = configuration_.modelID,
                      language = core::languageBaseKey(configuration_.language.rawValue)](
                         ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<Connection>> {
        std::exception_ptr error;
        try {
            AuthorizationLease lease = authorization;
            auto connecting = transport->openRealtimeConnection(lease, model, language, platform::randomUuid());
            Connection connection = co_await std::move(connecting);
            co_return connection;
        } catch (...) {
            error = std::current_exception();
        }
        co_return failedAttempt<Connection>(ProviderOperationFailure::fromError(error).value_or(
            ProviderOperationFailure(ModelProviderFailureCode::outcomeUnknown, ProviderRetryDisposition::manualOnly,
                                     ProviderOutcomeCertainty::unknownAcceptance)));
    };
    auto executing = operationExecutor_->executeWithFreshGate(envelope, nullptr, consentGate_, std::move(operation));
    auto execution = co_await std::move(executing);
    co_return std::move(execution.value);
}

template <class Policy>
runtime::Awaitable<void>
RealtimeRunCoordinator<Policy>::receive(std::weak_ptr<RealtimeRunCoordinator> weak,
                                        std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection,
                                        std::int64_t epoch)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    std::exception_ptr error;
    try {
        // Spawned over the coordinator's strand, the receiver handles each message in place: the
        // messages the connection has already buffered are applied in one turn of the strand.
        for (;;) {
            auto reading = connection->events().next();
            auto message = co_await std::move(reading);
            if (!message)
                break;
            self->assertOnStrand();
            auto handling = self->handleOnStrand(std::move(*message), epoch);
            co_await std::move(handling);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A cancelled receiver belongs to a connection that was taken away: nothing to report.
    if (error && runtime::isCancellation(error))
        co_return;
    auto ending = runtime::withThrowIfCancelledOff(self->onStrand([self, epoch, error]() -> runtime::Awaitable<void> {
        if (self->terminated_ || self->connectionEpoch_ != epoch)
            co_return;
        auto failure = error ? Failure::fromError(error) : Failure(Failure::Case::connectionFailure);
        auto shutting = self->shutdownOnStrand(std::make_exception_ptr(failure));
        co_await std::move(shutting);
    }));
    co_await std::move(ending);
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
