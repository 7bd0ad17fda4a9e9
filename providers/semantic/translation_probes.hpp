// The translation probes over HTTP (OpenAI Responses, Gemini generateContent, OpenAI-compatible
// chat completions): one batch of the fixed sample sentences through the request builder,
// transport and decoder a live translation uses, passed when the answer carries their meaning in
// the target language and script.
#pragma once

#include "core/translation/translation_batch.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/probe_analysis/answer_analysis.hpp"
#include "providers/semantic/probe_adapter.hpp"
#include "providers/semantic/semantic_validation_request.hpp"

#include <array>
#include <functional>
#include <string>

namespace velmora::providers {

// Two random identifiers made once per process; probe item i carries element i.
const std::array<platform::Uuid, 2>& probeSegmentIDs();

core::TranslationBatch makeProbeTranslationBatch(const platform::Uuid& operationID, const platform::Uuid& workID,
                                                 const core::LanguageTag& source, const core::LanguageTag& target);

// The verdict with the analysis trace written to `trace` when there is one.
ProbeAnswerVerdict judgeTranslationProbeAnswer(const std::vector<std::string>& outputs,
                                               const std::vector<std::string>& inputs,
                                               const CloudStageSemanticValidationRequest& request,
                                               const ProbeDeveloperTrace& trace);

using ProbeHTTPPerform = std::function<runtime::Awaitable<std::string>(ProviderWireRequest request)>;
using ProbeHTTPDecode =
    std::function<ProviderWireTranslationResult(std::string_view body, const ProviderWireResponseContext& context)>;

// Returns when the answer passes; throws what ended the probe otherwise.
runtime::Awaitable<void> probeHTTPTranslation(CloudStageSemanticValidationRequest request,
                                              ProviderWireRequest wireRequest, core::TranslationBatch batch,
                                              ProviderOperationEnvelope envelope,
                                              std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                              ProbeHTTPPerform perform, ProbeHTTPDecode decode,
                                              ProbeDeveloperTrace trace = {});

// The batch of the envelope, the protocol's request and the adapter's transport.
runtime::Awaitable<void> probeProviderHTTPTranslation(std::shared_ptr<const CloudSemanticProbeAdapting> adapter,
                                                      CloudStageSemanticValidationRequest request,
                                                      models::StageConfiguration configuration,
                                                      ProviderOperationEnvelope envelope,
                                                      std::shared_ptr<ProviderOperationGenerationGate> generationGate,
                                                      ProbeDeveloperTrace trace = {});

}  // namespace velmora::providers
