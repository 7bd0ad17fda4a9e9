// The REST formats of the two translation back ends and the model list: the Responses body of the
// official service, the chat-completions body of compatible services, their strict answer parsers
// with the token counts, and the model-list decoder.
#pragma once

#include "core/translation/translation_batch.hpp"
#include "providers/wire/wire_contract.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::openai {

inline constexpr std::string_view modelsPath = "/v1/models";
inline constexpr std::string_view responsesPath = "/v1/responses";
inline constexpr std::string_view chatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view translationSchemaName = "velmora_translation_batch_v1";
inline constexpr std::size_t maximumModelListEntries = 1000;

// Throw malformedPayload for an empty or over-long model identifier (and, for chat completions,
// one with a control or line-break character); the payload writer's errors pass through.
ProviderWireRequest makeResponsesTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID);
ProviderWireRequest makeChatCompletionsTranslationRequest(const core::TranslationBatch& batch,
                                                          std::string_view modelID);

// Refuse a stale context first, then the whole answer at its first violation; refusals, content
// filters and unfinished answers are translationContentRejected (providerSafety where the service
// names safety, opaque otherwise). Usage never refuses an answer.
ProviderWireTranslationResult decodeResponsesTranslationResult(std::string_view body,
                                                               const core::TranslationBatch& batch,
                                                               const ProviderWireResponseContext& context);
ProviderWireTranslationResult decodeChatCompletionsTranslationResult(std::string_view body,
                                                                     const core::TranslationBatch& batch,
                                                                     const ProviderWireResponseContext& context);

std::vector<ProviderModelCandidate> decodeModelListResponse(std::string_view body, const ProviderID& providerID,
                                                            const ProviderWireResponseContext& context);

}  // namespace velmora::providers::openai
