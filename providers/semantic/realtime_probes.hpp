// The realtime transcription probes of the official OpenAI service and of OpenAI-compatible
// services: one "session.update" (sent by the transport as it connects), a confirmed session, one
// append of the probe tone and one commit, passed when the service acknowledges the commit. No
// transcript is judged.
#pragma once

#include "providers/openai/transport/realtime_connection.hpp"
#include "providers/openai/wire/realtime_messages.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/semantic/probe_adapter.hpp"
#include "providers/semantic/semantic_validation_request.hpp"

#include <memory>
#include <string>

namespace velmora::providers {

enum class RealtimeProbePhase { awaitingSessionCreated, awaitingSessionUpdated, audioSent };

using RealtimeServerEventDecoder = openai::OpenAIRealtimeServerEvent (*)(std::string_view message,
                                                                         const ProviderWireResponseContext& context);

// Returns once the service acknowledges the committed audio; throws what ended it otherwise.
// Records every request body and received message under the request's registration.
runtime::Awaitable<void> runRealtimeProbeExchange(std::shared_ptr<openai::CloudSemanticRealtimeConnection> connection,
                                                  CloudStageSemanticValidationRequest request,
                                                  ProviderOperationEnvelope envelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                  std::string modelID, std::string language, ProviderWireRequest append,
                                                  ProviderWireRequest commit, RealtimeServerEventDecoder decode,
                                                  ProbeDeveloperTrace trace = {});

runtime::Awaitable<void> probeOpenAIRealtimeTranscription(
    std::shared_ptr<const CloudSemanticProbeAdapting> adapter, CloudStageSemanticValidationRequest request,
    models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
    std::shared_ptr<ProviderOperationGenerationGate> generationGate, ProbeDeveloperTrace trace = {});
runtime::Awaitable<void> probeCompatibleRealtimeTranscription(
    std::shared_ptr<const CloudSemanticProbeAdapting> adapter, CloudStageSemanticValidationRequest request,
    models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
    std::shared_ptr<ProviderOperationGenerationGate> generationGate, ProbeDeveloperTrace trace = {});

}  // namespace velmora::providers
