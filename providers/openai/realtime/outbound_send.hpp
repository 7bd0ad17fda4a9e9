// The one way a realtime run's appends and commits leave after the start: a provider operation of
// the run's executor, behind the consent gate, that claims its ticket's egress, checks the run is
// still current, sends, and prompts the serializer when its egress was the one holding it back.
#pragma once

#include "providers/envelope/consent_egress.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/openai/realtime/outbound_serializer.hpp"
#include "providers/openai/transport/realtime_connection.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/clock.hpp"

#include <memory>

namespace velmora::providers::openai {

// Returns when the executor's run succeeds, otherwise throws what it throws. A refused egress (gate
// invalidated, ticket not active, deadline passed) or a run no longer at generation 0 sends nothing
// and fails as `cancelled`; an unclassified send error as `outcomeUnknown`.
runtime::Awaitable<void>
sendOutboundMessage(std::shared_ptr<ProviderOperationExecutor> executor, ProviderOperationEnvelope envelope,
                    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate,
                    std::shared_ptr<OpenAIRealtimeOutboundSerializer> serializer, OpenAIRealtimeOutboundTicket ticket,
                    runtime::BootClock::time_point deadline,
                    std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                    std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection, ProviderWireRequest request);

}  // namespace velmora::providers::openai
