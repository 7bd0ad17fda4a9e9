#include "providers/openai/wire/rest_formats.hpp"

#include "providers/wire/translation_instruction.hpp"

#include <unordered_set>

namespace velmora::providers::openai {

namespace {

using boost::json::array;
using boost::json::object;
using Contract = ProviderWireContractError;

[[noreturn]] void rejected(ProviderContentRejectionProvenance provenance)
{
    throw Contract::translationContentRejected(provenance);
}

object jsonSchemaFormat()
{
    return object{{"name", translationSchemaName}, {"strict", true}, {"schema", translationBatchResponseSchema()}};
}

// "error" may be absent or null only.
void requireNoError(const object& answer)
{
    const auto* error = answer.if_contains("error");
    if (error != nullptr && !error->is_null()) {
        throwMalformedPayload();
    }
}

const object* objectOrNull(const object& parent, std::string_view key)
{
    const auto* member = parent.if_contains(key);
    return member != nullptr && member->is_object() ? &member->get_object() : nullptr;
}

struct UsageNames {
    std::string_view input;
    std::string_view output;
    std::string_view details;
};

std::vector<ProviderWireUsageValue> readUsage(const ProviderJSONObject& document, const UsageNames& names)
{
    using usage::ProviderUsageMetric;
    std::vector<ProviderWireUsageValue> values;
    const auto* counts = objectOrNull(document.object(), "usage");
    if (counts == nullptr) {
        return values;
    }
    auto add = [&](ProviderUsageMetric metric, const object& parent, std::string_view key) {
        if (auto value = optionalNonNegativeDecimal(document, parent, key)) {
            values.push_back({metric, *value, usage::ProviderUsageUnit::token});
        }
    };
    add(ProviderUsageMetric::inputTokens, *counts, names.input);
    add(ProviderUsageMetric::outputTokens, *counts, names.output);
    if (const auto* details = objectOrNull(*counts, names.details)) {
        add(ProviderUsageMetric::cachedInputTokens, *details, "cached_tokens");
    }
    return values;
}

ProviderWireTranslationResult withUsage(std::string_view text, const core::TranslationBatch& batch,
                                        std::vector<ProviderWireUsageValue> usage)
{
    auto result = decodeTranslationResultFromModelText(text, batch);
    result.usage = std::move(usage);
    return result;
}

}  // namespace

ProviderWireRequest makeResponsesTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID)
{
    if (modelID.empty() || modelID.size() > maximumModelIdentifierBytes) {
        throwMalformedPayload();
    }
    const auto instruction = makeTranslationSystemInstruction(batch.sourceLanguage, batch.targetLanguage);
    auto payload = encodeTranslationBatchPayload(batch);
    object content{{"type", "input_text"}, {"text", std::move(payload)}};
    object message{{"role", "user"}, {"content", array{std::move(content)}}};
    object format = jsonSchemaFormat();
    format["type"] = "json_schema";
    object body{{"model", modelID},
                {"store", false},
                {"stream", false},
                {"instructions", instruction},
                {"input", array{std::move(message)}},
                {"text", object{{"format", std::move(format)}}},
                {"tools", array{}}};
    return {ProviderWireRequest::Method::post, std::string(responsesPath), encodeProviderJSONObject(body)};
}

ProviderWireRequest makeChatCompletionsTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID)
{
    if (!isValidModelIdentifier(modelID, maximumModelIdentifierBytes)) {
        throwMalformedPayload();
    }
    const auto instruction = makeTranslationSystemInstruction(batch.sourceLanguage, batch.targetLanguage);
    auto payload = encodeTranslationBatchPayload(batch);
    array messages{object{{"role", "system"}, {"content", instruction}},
                   object{{"role", "user"}, {"content", std::move(payload)}}};
    object body{{"model", modelID},
                {"stream", false},
                {"temperature", 0},
                {"messages", std::move(messages)},
                {"response_format", object{{"type", "json_schema"}, {"json_schema", jsonSchemaFormat()}}}};
    return {ProviderWireRequest::Method::post, std::string(chatCompletionsPath), encodeProviderJSONObject(body)};
}

ProviderWireTranslationResult decodeResponsesTranslationResult(std::string_view body,
                                                               const core::TranslationBatch& batch,
                                                               const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto& answer = document.object();
    requireNoError(answer);
    const auto* status = answer.if_contains("status");
    if (status == nullptr || !status->is_string()) {
        throwMalformedPayload();
    }
    if (status->get_string() == "incomplete") {
        const auto* details = objectOrNull(answer, "incomplete_details");
        if (details == nullptr) {
            throwMalformedPayload();
        }
        const auto* reason = details->if_contains("reason");
        if (reason == nullptr || !reason->is_string()) {
            throwMalformedPayload();
        }
        rejected(reason->get_string() == "content_filter" ? ProviderContentRejectionProvenance::providerSafety
                                                          : ProviderContentRejectionProvenance::opaque);
    }
    if (status->get_string() != "completed") {
        throwMalformedPayload();
    }
    if (const auto* details = answer.if_contains("incomplete_details"); details != nullptr && !details->is_null()) {
        throwMalformedPayload();
    }
    const auto* output = answer.if_contains("output");
    if (output == nullptr || !output->is_array()) {
        throwMalformedPayload();
    }
    const object* message = nullptr;
    for (const auto& item : output->get_array()) {
        if (!item.is_object() || item.get_object().empty()) {
            throwMalformedPayload();
        }
        const auto type = requiredWireString(item.get_object(), "type");
        if (type == "reasoning") {
            continue;
        }
        if (type != "message" || message != nullptr) {
            throwMalformedPayload();
        }
        message = &item.get_object();
    }
    if (message == nullptr) {
        throwMalformedPayload();
    }
    const auto* role = message->if_contains("role");
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant") {
        throwMalformedPayload();
    }
    const auto* content = message->if_contains("content");
    if (content == nullptr || !content->is_array() || content->get_array().size() != 1 ||
        !content->get_array()[0].is_object()) {
        throwMalformedPayload();
    }
    const auto& part = content->get_array()[0].get_object();
    const auto* partType = part.if_contains("type");
    if (partType == nullptr || !partType->is_string()) {
        throwMalformedPayload();
    }
    if (partType->get_string() == "refusal") {
        (void)requiredWireString(part, "refusal");
        rejected(ProviderContentRejectionProvenance::providerSafety);
    }
    if (partType->get_string() != "output_text") {
        throwMalformedPayload();
    }
    const auto text = requiredWireString(part, "text");
    return withUsage(text, batch, readUsage(document, {"input_tokens", "output_tokens", "input_tokens_details"}));
}

ProviderWireTranslationResult decodeChatCompletionsTranslationResult(std::string_view body,
                                                                     const core::TranslationBatch& batch,
                                                                     const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto& answer = document.object();
    requireNoError(answer);
    const auto* choices = answer.if_contains("choices");
    if (choices == nullptr || !choices->is_array() || choices->get_array().size() != 1 ||
        !choices->get_array()[0].is_object()) {
        throwMalformedPayload();
    }
    const auto& choice = choices->get_array()[0].get_object();
    const auto* finishReason = choice.if_contains("finish_reason");
    if (finishReason == nullptr || !finishReason->is_string()) {
        throwMalformedPayload();
    }
    const auto* message = objectOrNull(choice, "message");
    if (message == nullptr) {
        throwMalformedPayload();
    }
    const auto* role = message->if_contains("role");
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant") {
        throwMalformedPayload();
    }
    if (message->contains("tool_calls") || message->contains("function_call")) {
        throwMalformedPayload();
    }
    if (const auto* refusal = message->if_contains("refusal"); refusal != nullptr && !refusal->is_null()) {
        if (!refusal->is_string()) {
            throwMalformedPayload();
        }
        rejected(ProviderContentRejectionProvenance::providerSafety);
    }
    if (finishReason->get_string() == "stop") {
        const auto text = requiredWireString(*message, "content");
        return withUsage(text, batch,
                         readUsage(document, {"prompt_tokens", "completion_tokens", "prompt_tokens_details"}));
    }
    rejected(finishReason->get_string() == "content_filter" ? ProviderContentRejectionProvenance::providerSafety
                                                            : ProviderContentRejectionProvenance::opaque);
}

std::vector<ProviderModelCandidate> decodeModelListResponse(std::string_view body, const ProviderID& providerID,
                                                            const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto* data = document.object().if_contains("data");
    if (data == nullptr || !data->is_array() || data->get_array().size() > maximumModelListEntries) {
        throwMalformedPayload();
    }
    std::vector<ProviderModelCandidate> candidates;
    candidates.reserve(data->get_array().size());
    std::unordered_set<std::string> seen;
    for (const auto& entry : data->get_array()) {
        if (!entry.is_object()) {
            throwMalformedPayload();
        }
        auto id = requiredWireString(entry.get_object(), "id");
        if (!isValidModelIdentifier(id, maximumModelIdentifierBytes) || !seen.insert(id).second) {
            throwMalformedPayload();
        }
        candidates.push_back({providerID, std::move(id)});
    }
    return candidates;
}

}  // namespace velmora::providers::openai
