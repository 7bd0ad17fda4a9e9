#include "platform/text/unicode_text.hpp"
#include "providers/external/protocol/asr_frames.hpp"
#include "providers/external/transport/asr_connection.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/request_checks.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "providers/semantic/translation_probes.hpp"

#include <set>

namespace velmora::providers {

namespace {

using Failure = CloudSemanticProbeFailure;
using Violation = ExternalProviderProtocolViolation;

[[noreturn]] void fail(Failure::Case value) { throw Failure(value); }

void note(const std::function<void(const std::string&)>& trace, const std::string& line)
{
    if (trace)
        trace(line);
}

// The checks the request must pass before it is built; nothing has been sent.
void checkProbeTranslationRequest(const std::string& modelID,
                                  const std::vector<external::TranslationProviderSegment>& segments)
{
    if (platform::text::isBlank(modelID))
        throw Violation(Violation::Case::malformedTranslationRequest);
    if (segments.empty() || segments.size() > 200)
        throw Violation(Violation::Case::malformedTranslationRequest);
    std::set<platform::Uuid> ids;
    std::size_t bytes = 0;
    for (const auto& segment : segments) {
        if (!ids.insert(segment.id).second)
            throw Violation(Violation::Case::malformedTranslationRequest);
        if (platform::text::isBlank(segment.text))
            throw Violation(Violation::Case::malformedTranslationRequest);
        bytes += segment.text.size();
    }
    if (bytes > 1048576)
        throw Violation(Violation::Case::malformedTranslationRequest);
}

}  // namespace

runtime::Awaitable<void>
CloudProviderSemanticValidator::probeExternalTranslation(CloudStageSemanticValidationRequest request,
                                                         models::StageConfiguration configuration,
                                                         ProviderOperationEnvelope envelope) const
{
    const auto& operationID = request.contentIdentity.semanticProbeOperationID;
    const auto selection = makeProbeSampleSelection(request.direction.source, operationID);
    std::vector<external::TranslationProviderSegment> segments;
    const auto& ids = probeSegmentIDs();
    for (std::size_t i = 0; i < selection.texts.size() && i < ids.size(); ++i)
        segments.push_back({ids[i], selection.texts[i]});
    checkProbeTranslationRequest(configuration.modelID, segments);

    external::TranslationProviderRequest translation;
    translation.protocolVersion = "1.0";
    translation.requestID = operationID;
    translation.modelID = configuration.modelID;
    translation.sourceLanguage = request.direction.source;
    translation.targetLanguage = request.direction.target;
    translation.segments = segments;

    if (settings_.beforeExternalTranslationEgress) {
        auto waiting = settings_.beforeExternalTranslationEgress();
        co_await std::move(waiting);
    }
    admitProbeEgress(request, envelope);
    note(settings_.developerTrace,
         "sent: " + std::to_string(external::encodeTranslationRequest(translation).size()) + " bytes to /v1/translate");
    auto translating = settings_.adapter->translateExternalSemanticProbe(
        translation, request.route, request.authorization, request.contentRegistration);
    const auto response = co_await std::move(translating);
    const auto outputs = response.validatedTranslations(translation);
    if (outputs.empty())
        fail(Failure::Case::protocolViolation);

    std::string decoded;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        decoded += (i > 0 ? "\n" : "") + outputs[i];
    note(settings_.developerTrace, "decoded payload: " + decoded);
    auto recording = request.contentRegistration.recordDecodedPayload(decoded);
    const bool recorded = co_await std::move(recording);
    if (!recorded)
        fail(Failure::Case::protocolViolation);

    std::vector<std::string> inputs;
    for (const auto& segment : segments)
        inputs.push_back(segment.text);
    if (judgeTranslationProbeAnswer(outputs, inputs, request, settings_.developerTrace) != ProbeAnswerVerdict::accepted)
        fail(Failure::Case::protocolViolation);
}

runtime::Awaitable<void>
CloudProviderSemanticValidator::probeExternalTranscription(CloudStageSemanticValidationRequest request,
                                                           models::StageConfiguration configuration,
                                                           ProviderOperationEnvelope envelope) const
{
    ASRStreamConfiguration stream;
    stream.clientSessionID = platform::randomUuid();
    stream.sessionEpoch = 0;
    stream.modelID = configuration.modelID;
    stream.language = request.direction.source;
    stream.audio = ExternalASRAudioFormat{16000, 1, "f32le"};
    const std::string hello = external::encodeHelloFrame(stream);
    auto recordingHello = request.contentRegistration.recordRequestPayload(hello);
    if (!co_await std::move(recordingHello))
        fail(Failure::Case::contentRegistrationRejected);
    note(settings_.developerTrace, "hello: " + std::to_string(hello.size()) + " bytes");
    admitProbeEgress(request, envelope);

    auto opening = settings_.adapter->openExternalASRConnection(stream, request.route, request.authorization,
                                                                request.contentRegistration);
    const auto connection = co_await std::move(opening);

    std::exception_ptr error;
    try {
        const auto& samples = probeToneSamples();
        if (samples.empty())
            throw Violation(Violation::Case::invalidAudioFrame);
        const std::string frame = external::ExternalASRFrameCodec::encodeAudioFrame(1, 0, samples);
        auto recordingFrame = request.contentRegistration.recordRequestPayload(frame);
        if (!co_await std::move(recordingFrame))
            fail(Failure::Case::contentRegistrationRejected);
        note(settings_.developerTrace, "audio frame: " + std::to_string(frame.size()) + " bytes");
        admitProbeEgress(request, envelope);
        auto sending = connection->sendAudio(1, 0, samples);
        co_await std::move(sending);
        admitProbeEgress(request, envelope);
        auto draining = connection->sendControl(external::ASRControlMode::drain,
                                                request.contentIdentity.semanticProbeOperationID, 1);
        co_await std::move(draining);
        note(settings_.developerTrace, "drain completed through sequence 1");
    } catch (...) {
        error = std::current_exception();
    }
    // Closed on every path, with `cancelled`.
    auto closing = connection->cancel();
    co_await std::move(closing);
    if (error)
        std::rethrow_exception(error);
}

}  // namespace velmora::providers
