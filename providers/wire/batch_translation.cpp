#include "providers/wire/batch_translation.hpp"

#include "core/language/language_keys.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers {

std::shared_ptr<DataPlaneSubmissionLease>
batchSubmissionLease(const std::shared_ptr<core::DataPlaneSubmissionAdmitting>& admission)
{
    auto lease = std::dynamic_pointer_cast<DataPlaneSubmissionLease>(admission);
    if (admission && !lease && admission->rejectsSubmission(admission->defaultSubmissionID()))
        throw runtime::CancellationError();
    return lease;
}

bool asksForDirection(const core::TranslationBatch& batch, const core::LanguageDirection& direction)
{
    return core::languageIdentityKey(batch.sourceLanguage.rawValue) ==
        core::languageIdentityKey(direction.source.rawValue) &&
        core::languageIdentityKey(batch.targetLanguage.rawValue) ==
        core::languageIdentityKey(direction.target.rawValue);
}

ModelProviderFailure translationConsentMissingFailure(const models::ModelProfileID& profileID,
                                                      const ProviderID& providerID)
{
    ModelProviderFailure failure;
    failure.stage = models::ModelStage::translation;
    failure.profileID = profileID;
    failure.providerID = providerID;
    failure.code = ModelProviderFailureCode::consentRequired;
    failure.userMessage = "翻譯尚未取得雲端處理同意，請確認設定後再試。";
    failure.recoveryAction = ModelProviderRecoveryAction::editProfile;
    failure.retryDisposition = ProviderRetryDisposition::permanent;
    failure.outcomeCertainty = ProviderOutcomeCertainty::knownFailure;
    failure.isRetryable = false;
    failure.safeDiagnostics = {failure.code, failure.stage, failure.profileID, failure.providerID};
    return failure;
}

ModelProviderFailure translationRuleBrokenFailure(const models::ModelProfileID& profileID, const ProviderID& providerID)
{
    auto failure = translationConsentMissingFailure(profileID, providerID);
    failure.code = ModelProviderFailureCode::protocolViolation;
    failure.userMessage = "翻譯服務回應不符合相容協定，請檢查模型設定。";
    failure.safeDiagnostics.code = failure.code;
    return failure;
}

ProviderOperationEnvelope makeTranslationEnvelope(const TranslationEngineOrigin& origin,
                                                  const core::TranslationBatch& batch,
                                                  runtime::BootClock::time_point absoluteDeadline,
                                                  std::vector<Uuid> orderedSegmentIDs)
{
    ProviderOperationEnvelope envelope;
    envelope.providerID = origin.providerID;
    envelope.stage = models::ModelStage::translation;
    envelope.operationKind = ProviderOperationKind::translationBatch;
    envelope.operationID = batch.operationID;
    envelope.logicalRequestID = batch.workID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.sessionID = batch.sessionID;
    envelope.sessionEpoch = batch.sessionEpoch;
    envelope.assignmentID = batch.assignmentID;
    envelope.profileID = origin.profileID;
    envelope.profileRevision = origin.profileRevision;
    envelope.modelID = origin.modelID;
    envelope.routeFingerprint = origin.routeFingerprint;
    envelope.rootAbsolutePath = origin.rootAbsolutePath;
    envelope.absoluteDeadline = absoluteDeadline;
    envelope.orderedSegmentIDs = std::move(orderedSegmentIDs);
    envelope.operationGeneration = 0;
    return envelope;
}

ProviderOperationFailure untypedAttemptFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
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

runtime::Awaitable<void>
reportTranslationUsage(const std::function<runtime::Awaitable<void>(usage::ProviderUsageRecord)>& sink,
                       const std::function<Date()>& wallClock, const TranslationEngineOrigin& origin,
                       const std::vector<ProviderWireUsageValue>& values, const ProviderOperationEnvelope& envelope,
                       const core::TranslationBatch& batch)
{
    if (!sink || values.empty())
        co_return;
    for (const auto& value : values) {
        usage::ProviderUsageRecordFields record;
        record.sessionID = batch.sessionID;
        record.sessionEpoch = batch.sessionEpoch;
        record.assignmentID = batch.assignmentID;
        record.profileID = origin.profileID;
        record.profileRevision = origin.profileRevision;
        record.routeFingerprint = origin.routeFingerprint;
        record.operationID = envelope.operationID;
        record.attemptID = envelope.attemptID;
        record.operationKind = ProviderOperationKind::translationBatch;
        record.stage = models::ModelStage::translation;
        record.providerID = origin.providerID;
        record.modelID = origin.modelID;
        record.source = usage::ProviderUsageSource::providerResponse;
        record.authoritySlot = usage::ProviderUsageAuthoritySlot::terminalResponse;
        record.valueSemantics = usage::ProviderUsageValueSemantics::terminalTotal;
        record.reportingStatus = usage::ProviderUsageReportingStatus::reported;
        record.metric = value.metric;
        record.value = value.value;
        record.unit = value.unit;
        record.receivedAt = wallClock();
        auto made = usage::ProviderUsageRecord::make(std::move(record));
        if (!made)
            continue;
        auto recording = sink(std::move(*made));
        co_await std::move(recording);
    }
}

runtime::Awaitable<core::TranslationBatchResult> runTranslationBatchOperation(ActiveBatchGates& gates,
                                                                              TranslationBatchOperation operation,
                                                                              core::TranslationBatch batch,
                                                                              TranslationBatchAttempt attempt)
{
    const auto& origin = operation.origin;
    const auto epoch = gates.currentEpoch();
    const auto deadline = operation.clock->now() + runtime::durationFromSeconds(operation.deadlineSeconds);
    auto gate = std::make_shared<ProviderOperationGenerationGate>();
    if (!gates.registerGate(gate, batch.operationID))
        throw translationRuleBrokenFailure(origin.profileID, origin.providerID);
    const ActiveBatchGates::Registration registration(gates, gate, batch.operationID);
    const auto envelope = makeTranslationEnvelope(origin, batch, deadline, batch.segmentIDs());

    auto attemptUnderGate = [attempt = std::move(attempt), gate](ProviderOperationEnvelope attemptEnvelope) {
        return attempt(std::move(attemptEnvelope), gate);
    };
    std::optional<ProviderOperationExecution<ProviderWireTranslationResult>> execution;
    try {
        auto executing =
            operation.executor->execute(envelope, gate, operation.consentGate, std::move(attemptUnderGate));
        execution.emplace(co_await std::move(executing));
        bool accepted = gates.currentEpoch() == epoch && gate->isCurrent(execution->envelope.operationGeneration) &&
            execution->value.operationID == batch.operationID && execution->value.outputs.size() == batch.items.size();
        for (std::size_t i = 0; accepted && i < batch.items.size(); ++i)
            accepted = execution->value.outputs[i].segmentID == batch.items[i].segmentID;
        if (!accepted)
            throw ProviderOperationExecutorError(ProviderOperationExecutorError::Case::staleEnvelope);
    } catch (const ModelProviderFailure&) {
        throw;
    } catch (...) {
        throw ModelProviderFailure::fromError(std::current_exception(), models::ModelStage::translation,
                                              origin.profileID, origin.providerID);
    }
    auto reporting = reportTranslationUsage(operation.usageSink, operation.wallClock, origin, execution->value.usage,
                                            execution->envelope, batch);
    co_await std::move(reporting);
    co_return core::TranslationBatchResult::answering(batch, std::move(execution->value.outputs));
}

}  // namespace velmora::providers
