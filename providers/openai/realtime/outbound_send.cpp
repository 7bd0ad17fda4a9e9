#include "providers/openai/realtime/outbound_send.hpp"

#include "runtime/task.hpp"

#include <variant>

namespace velmora::providers::openai {

namespace {

using Done = std::monostate;

ProviderOperationFailure failureOf(std::exception_ptr error)
{
    return ProviderOperationFailure::fromError(error).value_or(
        ProviderOperationFailure(ModelProviderFailureCode::outcomeUnknown, ProviderRetryDisposition::manualOnly,
                                 ProviderOutcomeCertainty::unknownAcceptance));
}

std::exception_ptr abandoned()
{
    return std::make_exception_ptr(ProviderOperationExecutorError(ProviderOperationExecutorError::Case::abandoned));
}

}  // namespace

runtime::Awaitable<void>
sendOutboundMessage(std::shared_ptr<ProviderOperationExecutor> executor, ProviderOperationEnvelope envelope,
                    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                    std::shared_ptr<OpenAIRealtimeOutboundSerializer> serializer, OpenAIRealtimeOutboundTicket ticket,
                    runtime::BootClock::time_point deadline,
                    std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                    std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection, ProviderWireRequest request)
{
    // Each attempt of the executor runs this; the egress gate lets one of them send at most.
    auto operation = [serializer, ticket, deadline, generationGate, connection, request = std::move(request)](
                         ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<Done>> {
        const auto gate = serializer->egressGate();
        if (!gate->beginEgress(ticket, deadline))
            co_return failedAttempt<Done>(failureOf(abandoned()));
        std::exception_ptr error;
        if (!generationGate->isCurrent(0)) {
            error = abandoned();
        } else {
            try {
                auto sending = connection->send(request);
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (gate->endEgress(ticket)) {
            // The serializer stopped waiting for this ticket while it was on the wire: prompt it
            // from a task of its own, so the send never waits for the serializer's strand.
            runtime::Task<void>::spawn(serializer->executor(), [serializer] { return serializer->startNextIfIdle(); });
        }
        if (error)
            co_return failedAttempt<Done>(failureOf(error));
        co_return Done{};
    };
    auto executing =
        executor->executeWithFreshGate(std::move(envelope), nullptr, std::move(consentGate), std::move(operation));
    co_await std::move(executing);
}

}  // namespace velmora::providers::openai
