#include "providers/gemini/gemini_format.hpp"

#include "providers/gemini/gemini_transport.hpp"
#include "providers/wire/translation_instruction.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velmora::providers::gemini {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using Contract = ProviderWireContractError;
using Provenance = ProviderContentRejectionProvenance;

constexpr std::array<std::string_view, 4> safetyBlockReasons{"SAFETY", "BLOCKLIST", "PROHIBITED_CONTENT",
                                                             "IMAGE_SAFETY"};
constexpr std::array<std::string_view, 9> safetyFinishReasons{
    "SAFETY",          "BLOCKLIST",  "PROHIBITED_CONTENT", "SPII",
    "RECITATION",      "ESCALATION", "IMAGE_SAFETY",       "IMAGE_PROHIBITED_CONTENT",
    "IMAGE_RECITATION"};
constexpr std::array<std::string_view, 3> partMembers{"text", "thought", "thoughtSignature"};

[[noreturn]] void malformed() { throw Contract(Contract::Case::malformedPayload); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Present: the member exists and is not null.
const value* present(const object& parent, std::string_view key)
{
    const auto* member = parent.if_contains(key);
    return member != nullptr && !member->is_null() ? member : nullptr;
}

void checkPromptFeedback(const object& answer)
{
    const auto* feedback = present(answer, "promptFeedback");
    if (feedback == nullptr)
        return;
    if (!feedback->is_object())
        malformed();
    const auto* reason = present(feedback->get_object(), "blockReason");
    if (reason == nullptr)
        return;
    if (!reason->is_string())
        malformed();
    throw Contract::translationContentRejected(
        listed(safetyBlockReasons, reason->get_string()) ? Provenance::providerSafety : Provenance::opaque);
}

const object& onlyCandidate(const object& answer)
{
    const auto* candidates = answer.if_contains("candidates");
    if (candidates == nullptr || !candidates->is_array() || candidates->get_array().size() != 1 ||
        !candidates->get_array()[0].is_object())
        throw Contract(Contract::Case::invalidCardinality);
    const auto& candidate = candidates->get_array()[0].get_object();
    if (candidate.empty())
        malformed();
    return candidate;
}

void checkFinishAndRatings(const object& candidate)
{
    const auto* finish = candidate.if_contains("finishReason");
    if (finish == nullptr || !finish->is_string())
        malformed();
    if (finish->get_string() != "STOP")
        throw Contract::translationContentRejected(
            listed(safetyFinishReasons, finish->get_string()) ? Provenance::providerSafety : Provenance::opaque);
    const auto* ratings = present(candidate, "safetyRatings");
    if (ratings == nullptr)
        return;
    if (!ratings->is_array())
        malformed();
    bool blocked = false;
    for (const auto& rating : ratings->get_array()) {
        if (!rating.is_object())
            malformed();
        const auto* flag = present(rating.get_object(), "blocked");
        if (flag == nullptr)
            continue;
        if (!flag->is_bool())
            malformed();
        blocked = blocked || flag->get_bool();
    }
    if (blocked)
        throw Contract::translationContentRejected(Provenance::providerSafety);
}

std::string answerText(const object& candidate)
{
    const auto* content = present(candidate, "content");
    if (content == nullptr || !content->is_object())
        malformed();
    const auto& fields = content->get_object();
    if (const auto* role = fields.if_contains("role"); role != nullptr) {
        if (!role->is_string() || role->get_string() != "model")
            malformed();
    }
    const auto* parts = present(fields, "parts");
    if (parts == nullptr || !parts->is_array() || parts->get_array().empty() ||
        parts->get_array().size() > maximumGeminiAnswerParts)
        malformed();
    std::string text;
    bool contributed = false;
    for (const auto& entry : parts->get_array()) {
        if (!entry.is_object())
            malformed();
        const auto& part = entry.get_object();
        for (const auto& member : part) {
            if (!listed(partMembers, member.key()))
                malformed();
        }
        bool thought = false;
        if (const auto* flag = part.if_contains("thought"); flag != nullptr) {
            if (!flag->is_bool())
                malformed();
            thought = flag->get_bool();
        }
        if (part.if_contains("thoughtSignature") != nullptr)
            (void)requiredWireString(part, "thoughtSignature");
        const auto* partText = part.if_contains("text");
        if (partText == nullptr || !partText->is_string() || partText->get_string().size() > maximumWireStringBytes)
            malformed();
        if (thought)
            continue;
        contributed = true;
        const std::string_view piece = partText->get_string();
        if (text.size() + piece.size() > maximumWireStringBytes)
            malformed();
        text.append(piece);
    }
    if (!contributed || text.empty())
        malformed();
    return text;
}

std::vector<ProviderWireUsageValue> readUsage(const ProviderJSONObject& document)
{
    using usage::ProviderUsageMetric;
    std::vector<ProviderWireUsageValue> values;
    const auto* metadata = document.object().if_contains("usageMetadata");
    if (metadata == nullptr || !metadata->is_object())
        return values;
    const std::pair<std::string_view, ProviderUsageMetric> counts[] = {
        {"promptTokenCount", ProviderUsageMetric::inputTokens},
        {"candidatesTokenCount", ProviderUsageMetric::outputTokens},
        {"cachedContentTokenCount", ProviderUsageMetric::cachedInputTokens},
    };
    for (const auto& [key, metric] : counts) {
        if (auto count = optionalNonNegativeDecimal(document, metadata->get_object(), key))
            values.push_back({metric, *count, usage::ProviderUsageUnit::token});
    }
    return values;
}

}  // namespace

ProviderWireRequest makeGeminiTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID)
{
    auto model = validateGeminiModelID(modelID);
    auto instruction = makeTranslationSystemInstruction(batch.sourceLanguage, batch.targetLanguage);
    auto payload = encodeTranslationBatchPayload(batch);
    object body{
        {"systemInstruction", object{{"parts", array{object{{"text", std::move(instruction)}}}}}},
        {"contents", array{object{{"role", "user"}, {"parts", array{object{{"text", std::move(payload)}}}}}}},
        {"generationConfig",
         object{{"temperature", 0},
                {"maxOutputTokens", 4096},
                {"responseMimeType", "application/json"},
                {"responseSchema", translationBatchResponseSchema()}}},
    };
    std::string path(geminiGenerateContentPrefix);
    path += model;
    path += geminiGenerateContentSuffix;
    return {ProviderWireRequest::Method::post, std::move(path), encodeProviderJSONObject(body)};
}

ProviderWireTranslationResult decodeGeminiTranslationAnswer(std::string_view body, const core::TranslationBatch& batch,
                                                            const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto& answer = document.object();
    if (present(answer, "error") != nullptr)
        malformed();
    checkPromptFeedback(answer);
    const auto& candidate = onlyCandidate(answer);
    checkFinishAndRatings(candidate);
    const auto text = answerText(candidate);
    ProviderWireTranslationResult result;
    try {
        result = decodeTranslationResultFromModelText(text, batch);
    } catch (const Contract&) {
        throw;
    } catch (...) {
        malformed();
    }
    result.usage = readUsage(document);
    return result;
}

std::vector<ProviderModelCandidate> decodeGeminiModelList(std::string_view body,
                                                          const ProviderWireResponseContext& context)
{
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto* models = present(document.object(), "models");
    if (models == nullptr || !models->is_array() || models->get_array().size() > maximumGeminiListedModels)
        malformed();
    std::vector<ProviderModelCandidate> candidates;
    std::unordered_set<std::string> seen;
    const ProviderID providerID{std::string(providerIDs::geminiOfficial)};
    for (const auto& entry : models->get_array()) {
        if (!entry.is_object())
            malformed();
        auto name = requiredWireString(entry.get_object(), "name");
        std::string_view model = name;
        if (model.starts_with("models/"))
            model.remove_prefix(7);
        try {
            if (validateGeminiModelID(model) != model)
                malformed();
        } catch (const Contract&) {
            malformed();
        }
        if (!seen.emplace(model).second)
            malformed();
        candidates.push_back({providerID, std::string(model)});
    }
    return candidates;
}

}  // namespace velmora::providers::gemini
