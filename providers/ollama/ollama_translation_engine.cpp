#include "providers/ollama/ollama_translation_engine.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/wire/batch_translation.hpp"
#include "providers/wire/translation_instruction.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::ollama {

namespace {

using boost::json::array;
using boost::json::object;
using Contract = ProviderWireContractError;

[[noreturn]] void malformed() { throw Contract(Contract::Case::malformedPayload); }

}  // namespace

ProviderWireRequest makeOllamaTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID)
{
    if (!isValidModelIdentifier(modelID, maximumModelIdentifierBytes))
        malformed();
    auto instruction = makeTranslationSystemInstruction(batch.sourceLanguage, batch.targetLanguage);
    auto payload = encodeTranslationBatchPayload(batch);
    object body{{"model", modelID},
                {"messages",
                 array{object{{"role", "system"}, {"content", std::move(instruction)}},
                       object{{"role", "user"}, {"content", std::move(payload)}}}},
                {"stream", false},
                {"format", translationBatchResponseSchema()},
                {"options", object{{"temperature", 0}}}};
    return {ProviderWireRequest::Method::post, std::string(ollamaChatPath), encodeProviderJSONObject(body)};
}

ProviderWireTranslationResult decodeOllamaTranslationAnswer(std::string_view body, const core::TranslationBatch& batch,
                                                            const ProviderWireResponseContext& context)
{
    using usage::ProviderUsageMetric;
    using usage::ProviderUsageUnit;
    requireCurrent(context);
    const auto document = decodeProviderJSONObject(body);
    const auto& answer = document.object();
    if (const auto* error = answer.if_contains("error"); error != nullptr && !error->is_null())
        malformed();
    const auto* done = answer.if_contains("done");
    if (done == nullptr || !done->is_bool() || !done->get_bool())
        malformed();
    const auto* message = answer.if_contains("message");
    if (message == nullptr || !message->is_object())
        malformed();
    const auto& fields = message->get_object();
    const auto* role = fields.if_contains("role");
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant")
        malformed();
    for (std::string_view refused : {"tool_calls", "images", "thinking"}) {
        if (fields.contains(refused))
            malformed();
    }
    if (const auto* reason = answer.if_contains("done_reason"); reason != nullptr) {
        if (!reason->is_string())
            malformed();
        if (reason->get_string() != "stop")
            throw Contract::translationContentRejected(ProviderContentRejectionProvenance::opaque);
    }
    const auto content = requiredWireString(fields, "content");
    auto result = decodeTranslationResultFromModelText(content, batch);
    const std::pair<std::string_view, std::pair<ProviderUsageMetric, ProviderUsageUnit>> figures[] = {
        {"prompt_eval_count", {ProviderUsageMetric::promptEvalCount, ProviderUsageUnit::token}},
        {"prompt_eval_duration", {ProviderUsageMetric::promptEvalDuration, ProviderUsageUnit::nanosecond}},
        {"eval_count", {ProviderUsageMetric::evalCount, ProviderUsageUnit::token}},
        {"eval_duration", {ProviderUsageMetric::evalDuration, ProviderUsageUnit::nanosecond}},
        {"load_duration", {ProviderUsageMetric::loadDuration, ProviderUsageUnit::nanosecond}},
        {"total_duration", {ProviderUsageMetric::totalDuration, ProviderUsageUnit::nanosecond}},
    };
    result.usage.clear();
    for (const auto& [key, kind] : figures) {
        if (auto value = optionalNonNegativeDecimal(document, answer, key))
            result.usage.push_back({kind.first, *value, kind.second});
    }
    return result;
}

OllamaTranslationEngine::OllamaTranslationEngine(Fields fields) : fields_(std::move(fields)) { }

ModelProviderFailure OllamaTranslationEngine::ruleBrokenFailure() const
{
    return translationRuleBrokenFailure(fields_.profileID, fields_.providerID);
}

ProviderOperationFailure OllamaTranslationEngine::attemptFailure(std::exception_ptr error)
{
    return attemptFailureOf<OllamaTransportFailure>(
        std::move(error), [](const OllamaTransportFailure& failure) { return failure.asProviderOperationFailure(); });
}

std::size_t OllamaTranslationEngine::activeBatchCount() const { return gates_.activeCount(); }

runtime::Awaitable<core::TranslationBatchResult> OllamaTranslationEngine::translate(core::TranslationBatch batch)
{
    return run(std::move(batch), nullptr);
}

runtime::Awaitable<core::TranslationBatchResult>
OllamaTranslationEngine::translate(core::TranslationBatch batch,
                                   std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease)
{
    auto lease = batchSubmissionLease(submissionLease);
    return run(std::move(batch), std::move(lease));
}

runtime::Awaitable<core::TranslationBatchResult>
OllamaTranslationEngine::run(core::TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    const auto& route = fields_.route;
    if (!asksForDirection(batch, fields_.direction))
        throw ruleBrokenFailure();
    if (batch.items.empty())
        co_return core::TranslationBatchResult::answering(batch, {});
    const bool routeMatches = batch.isValid() && route.providerID == fields_.providerID &&
        fields_.providerID.rawValue == providerIDs::ollamaNative && route.stage == models::ModelStage::translation &&
        route.rootAbsolutePath == ollamaChatPath && route.modelID == fields_.modelID &&
        platform::text::trimmedWhitespace(fields_.modelID) == fields_.modelID;
    if (!routeMatches || fields_.profileRevision < 0)
        throw ruleBrokenFailure();
    auto attempt = [this, batch, submissionLease](ProviderOperationEnvelope attemptEnvelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> gate)
        -> runtime::Awaitable<ProviderOperationAttemptResult<ProviderWireTranslationResult>> {
        try {
            auto request = makeOllamaTranslationRequest(batch, fields_.modelID);
            auto sending =
                fields_.transport->perform(std::move(request), fields_.route, fields_.authorization, submissionLease);
            auto body = co_await std::move(sending);
            ProviderWireResponseContext context{std::move(attemptEnvelope), gate};
            co_return decodeOllamaTranslationAnswer(body, batch, context);
        } catch (...) {
            co_return failedAttempt<ProviderWireTranslationResult>(attemptFailure(std::current_exception()));
        }
    };
    TranslationBatchOperation operation{{fields_.profileID, fields_.profileRevision, fields_.providerID,
                                         fields_.modelID, route.capabilityFingerprint, route.rootAbsolutePath},
                                        fields_.operationExecutor,
                                        nullptr,
                                        fields_.clock,
                                        batchDeadlineSeconds,
                                        fields_.usageSink,
                                        fields_.wallClock};
    auto running = runTranslationBatchOperation(gates_, std::move(operation), std::move(batch), std::move(attempt));
    co_return co_await std::move(running);
}

}  // namespace velmora::providers::ollama
