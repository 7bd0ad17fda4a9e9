// Gemini generateContent JSON for one translation batch and back: the shared instruction, payload
// and answer schema go out; the answer's safety signals become content rejections that say who
// rejected the text, the non-thought parts are joined into the model's answer text for the shared
// decoder and output guard, and the token counts come back as usage. The model list reader takes
// the first page the service returns.
#pragma once

#include "core/translation/translation_batch.hpp"
#include "providers/wire/wire_contract.hpp"

#include <string_view>
#include <vector>

namespace velmora::providers::gemini {

inline constexpr std::size_t maximumGeminiAnswerParts = 64;
inline constexpr std::size_t maximumGeminiListedModels = 1000;

// Throws ProviderWireContractError (malformedPayload for a refused model, before the payload).
ProviderWireRequest makeGeminiTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID);

// Throws ProviderWireContractError, or the JSON reader's own error for a body that is not JSON.
ProviderWireTranslationResult decodeGeminiTranslationAnswer(std::string_view body, const core::TranslationBatch& batch,
                                                            const ProviderWireResponseContext& context);

std::vector<ProviderModelCandidate> decodeGeminiModelList(std::string_view body,
                                                          const ProviderWireResponseContext& context);

}  // namespace velmora::providers::gemini
