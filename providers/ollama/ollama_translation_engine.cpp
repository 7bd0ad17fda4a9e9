#include "providers/ollama/ollama_translation_engine.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"
#include "providers/wire/translation_instruction.hpp"
#include "runtime/cancellation.hpp"
#include "usage/records/provider_usage_record.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::ollama {

namespace {

// Removes an active gate on every way out of a batch.
template <class Release>
struct ScopeExit {
    Release release;
    ~ScopeExit() { release(); }
};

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
    ModelProviderFailure failure;
    failure.stage = models::ModelStage::translation;
    failure.profileID = fields_.profileID;
    failure.providerID = fields_.providerID;
    failure.code = ModelProviderFailureCode::protocolViolation;
    failure.userMessage = "翻譯服務回應不符合相容協定，請檢查模型設定。";
    failure.recoveryAction = ModelProviderRecoveryAction::editProfile;
    failure.retryDisposition = ProviderRetryDisposition::permanent;
    failure.outcomeCertainty = ProviderOutcomeCertainty::knownFailure;
    failure.isRetryable = false;
    failure.safeDiagnostics = {failure.code, failure.stage, failure.profileID, failure.providerID};
    return failure;
}

ProviderOperationFailure OllamaTranslationEngine::attemptFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OllamaTransportFailure& failure) {
        return failure.asProviderOperationFailure();
    } catch (const ProviderWireContractError& failure) {
        return operationFailure(failure);
    } catch (...) {
    }
    if (runtime::isCancellation(error)) {
        return {ModelProviderFailureCode::cancelled, ProviderRetryDisposition::manualOnly,
                ProviderOutcomeCertainty::knownFailure};
    }
    return {ModelProviderFailureCode::outcomeUnknown, ProviderRetryDisposition::manualOnly,
            ProviderOutcomeCertainty::unknownAcceptance};
}

std::size_t OllamaTranslationEngine::activeBatchCount() const
{
    std::lock_guard lock(gateMutex_);
    return activeGates_.size();
}

std::uint64_t OllamaTranslationEngine::currentEpoch() const
{
    std::lock_guard lock(epochMutex_);
    return epoch_;
}

bool OllamaTranslationEngine::registerGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate,
                                           const platform::Uuid& operationID)
{
    std::lock_guard lock(gateMutex_);
    return activeGates_.emplace(operationID, gate).second;
}

void OllamaTranslationEngine::unregisterGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate,
                                             const platform::Uuid& operationID)
{
    std::lock_guard lock(gateMutex_);
    auto found = activeGates_.find(operationID);
    if (found != activeGates_.end() && found->second == gate)
        activeGates_.erase(found);
}

runtime::Awaitable<core::TranslationBatchResult> OllamaTranslationEngine::translate(core::TranslationBatch batch)
{
    return run(std::move(batch), nullptr);
}

runtime::Awaitable<core::TranslationBatchResult>
OllamaTranslationEngine::translate(core::TranslationBatch batch,
                                   std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease)
{
    auto lease = std::dynamic_pointer_cast<DataPlaneSubmissionLease>(submissionLease);
    if (submissionLease && !lease && submissionLease->rejectsSubmission(submissionLease->defaultSubmissionID()))
        throw runtime::CancellationError();
    return run(std::move(batch), std::move(lease));
}

runtime::Awaitable<core::TranslationBatchResult>
OllamaTranslationEngine::run(core::TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    const auto& route = fields_.route;
    if (core::languageIdentityKey(batch.sourceLanguage.rawValue) !=
            core::languageIdentityKey(fields_.direction.source.rawValue) ||
        core::languageIdentityKey(batch.targetLanguage.rawValue) !=
            core::languageIdentityKey(fields_.direction.target.rawValue)) {
        throw ruleBrokenFailure();
    }
    if (batch.items.empty())
        co_return core::TranslationBatchResult::answering(batch, {});
    const bool routeMatches = batch.isValid() && route.providerID == fields_.providerID &&
        fields_.providerID.rawValue == providerIDs::ollamaNative && route.stage == models::ModelStage::translation &&
        route.rootAbsolutePath == ollamaChatPath && route.modelID == fields_.modelID &&
        platform::text::trimmedWhitespace(fields_.modelID) == fields_.modelID;
    if (!routeMatches || fields_.profileRevision < 0)
        throw ruleBrokenFailure();
    const auto epoch = currentEpoch();
    const auto deadline = fields_.clock->now() + runtime::durationFromSeconds(batchDeadlineSeconds);
    auto gate = std::make_shared<ProviderOperationGenerationGate>();
    if (!registerGate(gate, batch.operationID))
        throw ruleBrokenFailure();
    ScopeExit cleanup{[this, gate, operationID = batch.operationID] { unregisterGate(gate, operationID); }};

    ProviderOperationEnvelope envelope;
    envelope.providerID = fields_.providerID;
    envelope.stage = models::ModelStage::translation;
    envelope.operationKind = ProviderOperationKind::translationBatch;
    envelope.operationID = batch.operationID;
    envelope.logicalRequestID = batch.workID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.sessionID = batch.sessionID;
    envelope.sessionEpoch = batch.sessionEpoch;
    envelope.assignmentID = batch.assignmentID;
    envelope.profileID = fields_.profileID;
    envelope.profileRevision = fields_.profileRevision;
    envelope.modelID = fields_.modelID;
    envelope.routeFingerprint = route.capabilityFingerprint;
    envelope.rootAbsolutePath = route.rootAbsolutePath;
    envelope.absoluteDeadline = deadline;
    envelope.orderedSegmentIDs = batch.segmentIDs();
    envelope.operationGeneration = 0;

    auto attempt = [this, batch, submissionLease, gate](ProviderOperationEnvelope attemptEnvelope)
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

    std::optional<ProviderOperationExecution<ProviderWireTranslationResult>> execution;
    try {
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;
        auto executing = fields_.operationExecutor->execute(envelope, gate, std::move(consentGate), std::move(attempt));
        execution.emplace(co_await std::move(executing));
        bool accepted = currentEpoch() == epoch && gate->isCurrent(execution->envelope.operationGeneration) &&
            execution->value.operationID == batch.operationID && execution->value.outputs.size() == batch.items.size();
        for (std::size_t i = 0; accepted && i < batch.items.size(); ++i)
            accepted = execution->value.outputs[i].segmentID == batch.items[i].segmentID;
        if (!accepted)
            throw ProviderOperationExecutorError(ProviderOperationExecutorError::Case::staleEnvelope);
    } catch (const ModelProviderFailure&) {
        throw;
    } catch (...) {
        throw ModelProviderFailure::fromError(std::current_exception(), models::ModelStage::translation,
                                              fields_.profileID, fields_.providerID);
    }
    auto reporting = reportUsage(execution->value.usage, execution->envelope, batch);
    co_await std::move(reporting);
    co_return core::TranslationBatchResult::answering(batch, std::move(execution->value.outputs));
}

runtime::Awaitable<void> OllamaTranslationEngine::reportUsage(const std::vector<ProviderWireUsageValue>& values,
                                                              const ProviderOperationEnvelope& envelope,
                                                              const core::TranslationBatch& batch)
{
    if (!fields_.usageSink || values.empty())
        co_return;
    for (const auto& value : values) {
        usage::ProviderUsageRecordFields record;
        record.sessionID = batch.sessionID;
        record.sessionEpoch = batch.sessionEpoch;
        record.assignmentID = batch.assignmentID;
        record.profileID = fields_.profileID;
        record.profileRevision = fields_.profileRevision;
        record.routeFingerprint = fields_.route.capabilityFingerprint;
        record.operationID = envelope.operationID;
        record.attemptID = envelope.attemptID;
        record.operationKind = ProviderOperationKind::translationBatch;
        record.stage = models::ModelStage::translation;
        record.providerID = fields_.providerID;
        record.modelID = fields_.modelID;
        record.source = usage::ProviderUsageSource::providerResponse;
        record.authoritySlot = usage::ProviderUsageAuthoritySlot::terminalResponse;
        record.valueSemantics = usage::ProviderUsageValueSemantics::terminalTotal;
        record.reportingStatus = usage::ProviderUsageReportingStatus::reported;
        record.metric = value.metric;
        record.value = value.value;
        record.unit = value.unit;
        record.receivedAt = fields_.wallClock();
        auto made = usage::ProviderUsageRecord::make(std::move(record));
        if (!made)
            continue;
        auto recording = fields_.usageSink(std::move(*made));
        co_await std::move(recording);
    }
}

}  // namespace velmora::providers::ollama
