#include "providers/gemini/gemini_translation_engine.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/gemini/gemini_format.hpp"
#include "providers/wire/batch_translation.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched new and delete once a coroutine
// frame is inlined into its caller; the allocation and the release are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::gemini {

GeminiTranslationEngine::GeminiTranslationEngine(Fields fields) : fields_(std::move(fields)) { }

ModelProviderFailure GeminiTranslationEngine::consentMissingFailure() const
{
    return translationConsentMissingFailure(fields_.profileID, fields_.providerID);
}

ModelProviderFailure GeminiTranslationEngine::ruleBrokenFailure() const
{
    return translationRuleBrokenFailure(fields_.profileID, fields_.providerID);
}

ProviderOperationFailure GeminiTranslationEngine::attemptFailure(std::exception_ptr error)
{
    return attemptFailureOf<GeminiTransportFailure>(
        std::move(error), [](const GeminiTransportFailure& failure) { return failure.asOperationFailure(); });
}

std::size_t GeminiTranslationEngine::activeBatchCount() const { return gates_.activeCount(); }

runtime::Awaitable<core::TranslationBatchResult> GeminiTranslationEngine::translate(core::TranslationBatch batch)
{
    return run(std::move(batch), nullptr);
}

runtime::Awaitable<core::TranslationBatchResult>
GeminiTranslationEngine::translate(core::TranslationBatch batch,
                                   std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease)
{
    auto lease = batchSubmissionLease(submissionLease);
    return run(std::move(batch), std::move(lease));
}

runtime::Awaitable<core::TranslationBatchResult>
GeminiTranslationEngine::run(core::TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    const auto& route = fields_.route;
    if (!asksForDirection(batch, fields_.direction))
        throw ruleBrokenFailure();
    if (fields_.requiresCloudConsent && !fields_.consentGate)
        throw consentMissingFailure();
    if (batch.items.empty())
        co_return core::TranslationBatchResult::answering(batch, {});
    std::string path(geminiGenerateContentPrefix);
    path += fields_.modelID;
    path += geminiGenerateContentSuffix;
    const bool routeMatches = batch.isValid() && route.providerID == fields_.providerID &&
        fields_.providerID.rawValue == providerIDs::geminiOfficial && route.stage == models::ModelStage::translation &&
        route.rootAbsolutePath == path && route.modelID == fields_.modelID &&
        platform::text::trimmedWhitespace(fields_.modelID) == fields_.modelID;
    if (!routeMatches || fields_.profileRevision < 0)
        throw ruleBrokenFailure();
    auto attempt = [this, batch, submissionLease](ProviderOperationEnvelope attemptEnvelope,
                                                  std::shared_ptr<ProviderOperationGenerationGate> gate)
        -> runtime::Awaitable<ProviderOperationAttemptResult<ProviderWireTranslationResult>> {
        try {
            auto request = makeGeminiTranslationRequest(batch, fields_.modelID);
            auto sending = fields_.transport->perform(std::move(request), fields_.authorization, submissionLease);
            auto body = co_await std::move(sending);
            ProviderWireResponseContext context{std::move(attemptEnvelope), gate};
            co_return decodeGeminiTranslationAnswer(body, batch, context);
        } catch (...) {
            co_return failedAttempt<ProviderWireTranslationResult>(attemptFailure(std::current_exception()));
        }
    };
    TranslationBatchOperation operation{{fields_.profileID, fields_.profileRevision, fields_.providerID,
                                         fields_.modelID, route.capabilityFingerprint, route.rootAbsolutePath},
                                        fields_.operationExecutor,
                                        fields_.consentGate,
                                        fields_.clock,
                                        batchDeadlineSeconds,
                                        fields_.usageSink,
                                        fields_.wallClock};
    auto running = runTranslationBatchOperation(gates_, std::move(operation), std::move(batch), std::move(attempt));
    co_return co_await std::move(running);
}

}  // namespace velmora::providers::gemini
