#include "providers/semantic/realtime_probes.hpp"

#include "core/language/language_keys.hpp"
#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/probe_main_hop.hpp"
#include "providers/semantic/request_checks.hpp"

#include <exception>
#include <type_traits>
#include <variant>

namespace velmora::providers {

namespace {

using Failure = CloudSemanticProbeFailure;
namespace event = openai::realtime_event;

[[noreturn]] void fail(Failure::Case value) { throw Failure(value); }

// Accepted only while the scope still runs this registration's validation.
runtime::Awaitable<bool> recordCurrentRequestPayload(SemanticValidationContentRegistration registration,
                                                     std::string bytes)
{
    co_return co_await detail::onMainThread<bool>([scope = registration.scope, identity = registration.identity,
                                                   generation = registration.generation,
                                                   bytes = std::move(bytes)]() mutable {
        return scope->isCurrent(identity, generation) && scope->recordRequestPayload(std::move(bytes), generation);
    });
}

void checkEffectiveConfiguration(const openai::OpenAIRealtimeEffectiveSessionConfiguration& configuration,
                                 const std::string& modelID, const std::string& language)
{
    if (configuration.sessionType != "transcription" || configuration.audioInputFormatType != "audio/pcm" ||
        configuration.audioInputSampleRate != openai::realtimeSampleRate ||
        configuration.transcriptionModel != modelID || configuration.language != language)
        fail(Failure::Case::protocolViolation);
}

using OpenConnection = std::function<runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>(
    std::string modelID, std::string language)>;

runtime::Awaitable<void> probeRealtimeTranscription(CloudStageSemanticValidationRequest request,
                                                    models::StageConfiguration configuration,
                                                    ProviderOperationEnvelope envelope,
                                                    std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                    OpenConnection open, RealtimeServerEventDecoder decode)
{
    const std::string language = core::languageBaseKey(request.direction.source.rawValue);
    const auto update =
        openai::makeRealtimeSessionUpdateRequest(probeSessionUpdateEventID(), configuration.modelID, language);
    if (!update.body)
        fail(Failure::Case::contentRegistrationRejected);
    const bool recorded = co_await request.contentRegistration.recordRequestPayload(*update.body);
    if (!recorded)
        fail(Failure::Case::contentRegistrationRejected);
    admitProbeEgress(request, envelope);

    auto connection = co_await open(configuration.modelID, language);

    std::exception_ptr error;
    try {
        auto append = openai::makeInputAudioBufferAppendRequest(probeAudioAppendEventID(), probeAudioPCM16());
        auto commit = openai::makeInputAudioBufferCommitRequest(probeAudioCommitEventID());
        co_await runRealtimeProbeExchange(connection, request, envelope, generationGate, configuration.modelID,
                                          language, std::move(append), std::move(commit), decode);
    } catch (...) {
        error = std::current_exception();
    }
    co_await connection->close();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace

runtime::Awaitable<void> runRealtimeProbeExchange(std::shared_ptr<openai::CloudSemanticRealtimeConnection> connection,
                                                  CloudStageSemanticValidationRequest request,
                                                  ProviderOperationEnvelope envelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                  std::string modelID, std::string language, ProviderWireRequest append,
                                                  ProviderWireRequest commit, RealtimeServerEventDecoder decode)
{
    auto registration = request.contentRegistration;
    for (const auto* outgoing : {&append, &commit}) {
        if (!outgoing->body)
            fail(Failure::Case::contentRegistrationRejected);
        const bool recorded = co_await recordCurrentRequestPayload(registration, *outgoing->body);
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);
    }

    const ProviderWireResponseContext context{envelope, generationGate};
    auto phase = RealtimeProbePhase::awaitingSessionCreated;
    const auto require = [&phase](RealtimeProbePhase required) {
        if (phase != required)
            fail(Failure::Case::protocolViolation);
    };
    for (;;) {
        auto received = co_await connection->events().next();
        if (!received)
            fail(Failure::Case::acknowledgementMissing);
        bool recorded = co_await registration.recordResponsePayload(*received);
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);
        recorded = co_await registration.recordParserBuffer(*received);
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);
        const auto decoded = decode(*received, context);
        recorded = co_await registration.recordDecodedPayload(realtimeEventPayload(decoded));
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);

        if (std::holds_alternative<event::SessionCreated>(decoded)) {
            require(RealtimeProbePhase::awaitingSessionCreated);
            phase = RealtimeProbePhase::awaitingSessionUpdated;
        } else if (const auto* updated = std::get_if<event::SessionUpdated>(&decoded)) {
            require(RealtimeProbePhase::awaitingSessionUpdated);
            checkEffectiveConfiguration(updated->configuration, modelID, language);
            // The gate is asked before each send: a consent revoked after the append keeps the commit.
            admitProbeEgress(request, envelope);
            co_await connection->send(append);
            admitProbeEgress(request, envelope);
            co_await connection->send(commit);
            phase = RealtimeProbePhase::audioSent;
        } else if (std::holds_alternative<event::Committed>(decoded)) {
            require(RealtimeProbePhase::audioSent);
            co_return;
        } else if (std::holds_alternative<event::ItemAdded>(decoded) ||
                   std::holds_alternative<event::ItemDone>(decoded) ||
                   std::holds_alternative<event::SpeechStopped>(decoded) ||
                   std::holds_alternative<event::Delta>(decoded) || std::holds_alternative<event::Completed>(decoded)) {
            require(RealtimeProbePhase::audioSent);
        } else if (std::holds_alternative<event::Failed>(decoded)) {
            fail(Failure::Case::protocolViolation);
        } else if (const auto* error = std::get_if<event::ProviderError>(&decoded)) {
            if (error->errorType != openai::OpenAIRealtimeProviderErrorType::invalidRequestError ||
                error->errorCode != openai::OpenAIRealtimeProviderErrorCode::inputAudioBufferCommitEmpty)
                throw openai::operationFailure(error->errorCode);
        }
        // Unrecognized events are recorded and otherwise ignored.
    }
}

runtime::Awaitable<void>
probeOpenAIRealtimeTranscription(std::shared_ptr<const CloudSemanticProbeAdapting> adapter,
                                 CloudStageSemanticValidationRequest request, models::StageConfiguration configuration,
                                 ProviderOperationEnvelope envelope,
                                 std::shared_ptr<ProviderOperationGenerationGate> generationGate)
{
    auto authorization = request.authorization;
    OpenConnection open = [adapter, authorization](std::string modelID, std::string language) {
        return adapter->openOpenAIRealtimeConnection(authorization, std::move(modelID), std::move(language),
                                                     probeSessionUpdateEventID());
    };
    auto probing =
        probeRealtimeTranscription(std::move(request), std::move(configuration), std::move(envelope),
                                   std::move(generationGate), std::move(open), &openai::decodeRealtimeServerEvent);
    co_await std::move(probing);
}

runtime::Awaitable<void>
probeCompatibleRealtimeTranscription(std::shared_ptr<const CloudSemanticProbeAdapting> adapter,
                                     CloudStageSemanticValidationRequest request,
                                     models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
                                     std::shared_ptr<ProviderOperationGenerationGate> generationGate)
{
    auto authorization = request.authorization;
    OpenConnection open = [adapter, authorization, route = request.route](std::string modelID, std::string language) {
        return adapter->openCompatibleRealtimeConnection(route, authorization, std::move(modelID), std::move(language),
                                                         probeSessionUpdateEventID());
    };
    auto probing = probeRealtimeTranscription(std::move(request), std::move(configuration), std::move(envelope),
                                              std::move(generationGate), std::move(open),
                                              &openai::decodeCompatibleRealtimeServerEvent);
    co_await std::move(probing);
}

}  // namespace velmora::providers
