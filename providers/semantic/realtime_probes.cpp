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

void note(const ProbeDeveloperTrace& trace, const std::string& line)
{
    if (trace)
        trace(line);
}

// Accepted only while the scope still runs this registration's validation. Not a coroutine: the
// body travels to the main thread whole.
runtime::Awaitable<bool> recordCurrentRequestPayload(const SemanticValidationContentRegistration& registration,
                                                     const std::optional<std::string>& body)
{
    std::function<bool()> record = [scope = registration.scope, identity = registration.identity,
                                    generation = registration.generation, bytes = body.value_or(std::string())]() {
        return scope->isCurrent(identity, generation) && scope->recordRequestPayload(bytes, generation);
    };
    return detail::onMainThread<bool>(std::move(record));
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
                                                    OpenConnection open, RealtimeServerEventDecoder decode,
                                                    ProbeDeveloperTrace trace)
{
    const std::string language = core::languageBaseKey(request.direction.source.rawValue);
    const auto update =
        openai::makeRealtimeSessionUpdateRequest(probeSessionUpdateEventID(), configuration.modelID, language);
    if (!update.body)
        fail(Failure::Case::contentRegistrationRejected);
    auto recordingUpdate = request.contentRegistration.recordRequestPayload(*update.body);
    const bool recorded = co_await std::move(recordingUpdate);
    if (!recorded)
        fail(Failure::Case::contentRegistrationRejected);
    admitProbeEgress(request, envelope);
    note(trace, "session.update: " + std::to_string(update.body->size()) + " bytes");

    auto opening = open(configuration.modelID, language);
    auto connection = co_await std::move(opening);

    std::exception_ptr error;
    try {
        auto append = openai::makeInputAudioBufferAppendRequest(probeAudioAppendEventID(), probeAudioPCM16());
        auto commit = openai::makeInputAudioBufferCommitRequest(probeAudioCommitEventID());
        auto exchanging = runRealtimeProbeExchange(connection, request, envelope, generationGate, configuration.modelID,
                                                   language, std::move(append), std::move(commit), decode, trace);
        co_await std::move(exchanging);
    } catch (...) {
        error = std::current_exception();
    }
    auto closing = connection->close();
    co_await std::move(closing);
    if (error)
        std::rethrow_exception(error);
}

}  // namespace

runtime::Awaitable<void> runRealtimeProbeExchange(std::shared_ptr<openai::CloudSemanticRealtimeConnection> connection,
                                                  CloudStageSemanticValidationRequest request,
                                                  ProviderOperationEnvelope envelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                  std::string modelID, std::string language, ProviderWireRequest append,
                                                  ProviderWireRequest commit, RealtimeServerEventDecoder decode,
                                                  ProbeDeveloperTrace trace)
{
    auto registration = request.contentRegistration;
    // Both are recorded before anything is sent; the scope then holds the commit's body.
    if (!append.body || !commit.body)
        fail(Failure::Case::contentRegistrationRejected);
    auto recordingAppend = recordCurrentRequestPayload(registration, append.body);
    if (!co_await std::move(recordingAppend))
        fail(Failure::Case::contentRegistrationRejected);
    auto recordingCommit = recordCurrentRequestPayload(registration, commit.body);
    if (!co_await std::move(recordingCommit))
        fail(Failure::Case::contentRegistrationRejected);

    const ProviderWireResponseContext context{envelope, generationGate};
    auto phase = RealtimeProbePhase::awaitingSessionCreated;
    const auto require = [&phase](RealtimeProbePhase required) {
        if (phase != required)
            fail(Failure::Case::protocolViolation);
    };
    for (;;) {
        auto reading = connection->events().next();
        auto received = co_await std::move(reading);
        if (!received)
            fail(Failure::Case::acknowledgementMissing);
        auto recordingResponse = registration.recordResponsePayload(*received);
        bool recorded = co_await std::move(recordingResponse);
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);
        auto recordingBuffer = registration.recordParserBuffer(*received);
        recorded = co_await std::move(recordingBuffer);
        if (!recorded)
            fail(Failure::Case::contentRegistrationRejected);
        const auto decoded = decode(*received, context);
        note(trace,
             "received: " + std::to_string(received->size()) + " bytes, decoded " + realtimeEventPayload(decoded));
        auto recordingDecoded = registration.recordDecodedPayload(realtimeEventPayload(decoded));
        recorded = co_await std::move(recordingDecoded);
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
            note(trace,
                 "input_audio_buffer.append: " + std::to_string(append.body->size()) + " bytes (" +
                     std::to_string(probeAudioPCM16().size()) + " bytes of PCM)");
            auto sendingAppend = connection->send(append);
            co_await std::move(sendingAppend);
            admitProbeEgress(request, envelope);
            note(trace, "input_audio_buffer.commit: " + std::to_string(commit.body->size()) + " bytes");
            auto sendingCommit = connection->send(commit);
            co_await std::move(sendingCommit);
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

runtime::Awaitable<void> probeOpenAIRealtimeTranscription(
    std::shared_ptr<const CloudSemanticProbeAdapting> adapter, CloudStageSemanticValidationRequest request,
    models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
    std::shared_ptr<ProviderOperationGenerationGate> generationGate, ProbeDeveloperTrace trace)
{
    auto authorization = request.authorization;
    OpenConnection open = [adapter, authorization](std::string modelID, std::string language) {
        return adapter->openOpenAIRealtimeConnection(authorization, std::move(modelID), std::move(language),
                                                     probeSessionUpdateEventID());
    };
    auto probing = probeRealtimeTranscription(std::move(request), std::move(configuration), std::move(envelope),
                                              std::move(generationGate), std::move(open),
                                              &openai::decodeRealtimeServerEvent, std::move(trace));
    co_await std::move(probing);
}

runtime::Awaitable<void> probeCompatibleRealtimeTranscription(
    std::shared_ptr<const CloudSemanticProbeAdapting> adapter, CloudStageSemanticValidationRequest request,
    models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
    std::shared_ptr<ProviderOperationGenerationGate> generationGate, ProbeDeveloperTrace trace)
{
    auto authorization = request.authorization;
    OpenConnection open = [adapter, authorization, route = request.route](std::string modelID, std::string language) {
        return adapter->openCompatibleRealtimeConnection(route, authorization, std::move(modelID), std::move(language),
                                                         probeSessionUpdateEventID());
    };
    auto probing = probeRealtimeTranscription(std::move(request), std::move(configuration), std::move(envelope),
                                              std::move(generationGate), std::move(open),
                                              &openai::decodeCompatibleRealtimeServerEvent, std::move(trace));
    co_await std::move(probing);
}

}  // namespace velmora::providers
