#include "providers/semantic/translation_probes.hpp"

#include "providers/gemini/gemini_format.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/openai/wire/rest_formats.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/request_checks.hpp"

namespace velmora::providers {

namespace {

using Failure = CloudSemanticProbeFailure;

[[noreturn]] void fail(Failure::Case value) { throw Failure(value); }

std::string joinedLines(const std::vector<std::string>& texts)
{
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += texts[i];
    }
    return joined;
}

void note(const ProbeDeveloperTrace& trace, std::string line)
{
    if (trace)
        trace(line);
}

}  // namespace

const std::array<platform::Uuid, 2>& probeSegmentIDs()
{
    static const std::array<platform::Uuid, 2> ids{platform::randomUuid(), platform::randomUuid()};
    return ids;
}

core::TranslationBatch makeProbeTranslationBatch(const platform::Uuid& operationID, const platform::Uuid& workID,
                                                 const core::LanguageTag& source, const core::LanguageTag& target)
{
    const auto selection = makeProbeSampleSelection(source, operationID);
    core::TranslationBatch batch;
    batch.operationID = operationID;
    batch.workID = workID;
    batch.sessionID = platform::randomUuid();
    batch.sessionEpoch = 0;
    batch.assignmentID = platform::randomUuid();
    batch.sourceLanguage = source;
    batch.targetLanguage = target;
    const auto& ids = probeSegmentIDs();
    for (std::size_t i = 0; i < selection.texts.size() && i < ids.size(); ++i)
        batch.items.push_back({ids[i], 0, static_cast<std::int64_t>(i + 1), selection.texts[i]});
    return batch;
}

ProbeAnswerVerdict judgeTranslationProbeAnswer(const std::vector<std::string>& outputs,
                                               const std::vector<std::string>& inputs,
                                               const CloudStageSemanticValidationRequest& request,
                                               const ProbeDeveloperTrace& trace)
{
    ProbeAnalysisTrace analysis;
    const auto verdict = verifyTranslationProbeAnswer(
        outputs, inputs, request.direction.source, request.direction.target, knownCapabilitySupportsDirection(request),
        defaultProbeLanguageRecognizer(), trace ? &analysis : nullptr);
    if (trace) {
        for (const auto& line : analysis.lines)
            trace("analysis: " + line);
        trace("verdict: " + std::string(toString(verdict)));
    }
    return verdict;
}

runtime::Awaitable<void> probeHTTPTranslation(CloudStageSemanticValidationRequest request,
                                              ProviderWireRequest wireRequest, core::TranslationBatch batch,
                                              ProviderOperationEnvelope envelope,
                                              std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                              ProbeHTTPPerform perform, ProbeHTTPDecode decode,
                                              ProbeDeveloperTrace trace)
{
    auto registration = request.contentRegistration;
    if (!wireRequest.body)
        fail(Failure::Case::contentRegistrationRejected);
    auto recordingRequest = registration.recordRequestPayload(*wireRequest.body);
    bool recorded = co_await std::move(recordingRequest);
    if (!recorded)
        fail(Failure::Case::contentRegistrationRejected);
    admitProbeEgress(request, envelope);
    note(trace, "sent: " + std::to_string(wireRequest.body->size()) + " bytes to " + wireRequest.path);

    auto performing = perform(wireRequest);
    const std::string body = co_await std::move(performing);
    note(trace, "received: " + std::to_string(body.size()) + " bytes");
    auto recordingResponse = registration.recordResponsePayload(body);
    recorded = co_await std::move(recordingResponse);
    if (!recorded)
        fail(Failure::Case::contentRegistrationRejected);
    auto recordingBuffer = registration.recordParserBuffer(body);
    recorded = co_await std::move(recordingBuffer);
    if (!recorded)
        fail(Failure::Case::contentRegistrationRejected);

    const auto result = decode(body, ProviderWireResponseContext{envelope, generationGate});
    if (result.operationID != batch.operationID || result.outputs.size() != batch.items.size())
        fail(Failure::Case::protocolViolation);
    std::vector<std::string> outputs;
    for (const auto& output : result.outputs)
        outputs.push_back(output.text);
    const std::string decoded = joinedLines(outputs);
    note(trace, "decoded payload: " + decoded);
    auto recordingDecoded = registration.recordDecodedPayload(decoded);
    recorded = co_await std::move(recordingDecoded);
    if (!recorded)
        fail(Failure::Case::protocolViolation);

    std::vector<std::string> inputs;
    for (const auto& item : batch.items)
        inputs.push_back(item.text);
    if (judgeTranslationProbeAnswer(outputs, inputs, request, trace) != ProbeAnswerVerdict::accepted)
        fail(Failure::Case::protocolViolation);
}

runtime::Awaitable<void> probeProviderHTTPTranslation(std::shared_ptr<const CloudSemanticProbeAdapting> adapter,
                                                      CloudStageSemanticValidationRequest request,
                                                      models::StageConfiguration configuration,
                                                      ProviderOperationEnvelope envelope,
                                                      std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                      ProbeDeveloperTrace trace)
{
    const auto& providerID = request.profile.providerID;
    auto batch = makeProbeTranslationBatch(envelope.operationID, envelope.logicalRequestID, request.direction.source,
                                           request.direction.target);
    auto authorization = std::shared_ptr<const consent::ProviderAuthorizationLease>(request.authorization);
    ProviderWireRequest wireRequest;
    ProbeHTTPPerform perform;
    ProbeHTTPDecode decode;
    if (providerID.rawValue == providerIDs::openAIOfficial) {
        wireRequest = openai::makeResponsesTranslationRequest(batch, configuration.modelID);
        perform = [adapter, authorization](ProviderWireRequest wire) {
            return adapter->performOpenAITranslation(std::move(wire), authorization);
        };
        decode = [batch](std::string_view body, const ProviderWireResponseContext& context) {
            return openai::decodeResponsesTranslationResult(body, batch, context);
        };
    } else if (providerID.rawValue == providerIDs::geminiOfficial) {
        wireRequest = gemini::makeGeminiTranslationRequest(batch, configuration.modelID);
        perform = [adapter, authorization](ProviderWireRequest wire) {
            return adapter->performGeminiTranslation(std::move(wire), authorization);
        };
        decode = [batch](std::string_view body, const ProviderWireResponseContext& context) {
            return gemini::decodeGeminiTranslationAnswer(body, batch, context);
        };
    } else if (providerID.rawValue == providerIDs::openAICompatible) {
        wireRequest = openai::makeChatCompletionsTranslationRequest(batch, configuration.modelID);
        perform = [adapter, authorization, route = request.route](ProviderWireRequest wire) {
            return adapter->performCompatibleTranslation(route, std::move(wire), authorization);
        };
        decode = [batch](std::string_view body, const ProviderWireResponseContext& context) {
            return openai::decodeChatCompletionsTranslationResult(body, batch, context);
        };
    } else {
        fail(Failure::Case::protocolViolation);
    }
    auto probing =
        probeHTTPTranslation(std::move(request), std::move(wireRequest), std::move(batch), std::move(envelope),
                             std::move(generationGate), std::move(perform), std::move(decode), std::move(trace));
    co_await std::move(probing);
}

}  // namespace velmora::providers
