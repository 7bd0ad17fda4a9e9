// What every batch translation engine does the same way around its own transport: the direction
// check before a batch leaves, the two failures an engine makes itself, the envelope of a batch's
// operation, an attempt's error as an operation failure, the usage records of an accepted answer,
// and the one operation of a batch that a single request answers.
#pragma once

#include "core/language/language_direction.hpp"
#include "core/translation/translation_batch.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/operation/active_batch_gates.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/operation/submission_lease.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/cancellation.hpp"
#include "usage/records/provider_usage_record.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::providers {

// The lease a batch carries to its transport: a DataPlaneSubmissionLease as it is; any other
// admission is asked first, and a refusal throws runtime::CancellationError with nothing sent.
std::shared_ptr<DataPlaneSubmissionLease>
batchSubmissionLease(const std::shared_ptr<core::DataPlaneSubmissionAdmitting>& admission);

// Whether the batch asks for exactly the engine's direction, languages compared by identity.
bool asksForDirection(const core::TranslationBatch& batch, const core::LanguageDirection& direction);

// The cloud consent is missing (consentRequired) or the batch or the engine's own route breaks the
// engine's rules (protocolViolation); both are permanent and ask the user to edit the profile.
ModelProviderFailure translationConsentMissingFailure(const models::ModelProfileID& profileID,
                                                      const ProviderID& providerID);
ModelProviderFailure translationRuleBrokenFailure(const models::ModelProfileID& profileID,
                                                  const ProviderID& providerID);

// An attempt's error that is not the transport's own failure: a wire contract error by its case, a
// cancellation as cancelled, anything else as an outcome not known. Never throws.
ProviderOperationFailure untypedAttemptFailure(std::exception_ptr error);

// An attempt's error as an operation failure, the transport's own failure through `convert`.
template <class TransportFailure, class Convert>
ProviderOperationFailure attemptFailureOf(std::exception_ptr error, Convert convert)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransportFailure& failure) {
        return convert(failure);
    } catch (...) {
    }
    return untypedAttemptFailure(std::move(error));
}

// The profile, provider, model and route an engine's operations and usage records name.
struct TranslationEngineOrigin {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::string modelID;
    std::string routeFingerprint;
    std::string rootAbsolutePath;
};

// The first attempt's envelope of a translation operation for the batch, with a new attempt
// identifier, generation 0 and the given segments in order.
ProviderOperationEnvelope makeTranslationEnvelope(const TranslationEngineOrigin& origin,
                                                  const core::TranslationBatch& batch,
                                                  runtime::BootClock::time_point absoluteDeadline,
                                                  std::vector<Uuid> orderedSegmentIDs);

// Gives the sink one terminal record per usage value of the accepted attempt, in order, each dated
// when it is made; a value that makes no valid record is left out. Nothing without a sink.
runtime::Awaitable<void>
reportTranslationUsage(const std::function<runtime::Awaitable<void>(usage::ProviderUsageRecord)>& sink,
                       const std::function<Date()>& wallClock, const TranslationEngineOrigin& origin,
                       const std::vector<ProviderWireUsageValue>& values, const ProviderOperationEnvelope& envelope,
                       const core::TranslationBatch& batch);

// One attempt of a batch's operation under its envelope and generation gate: sends the request and
// decodes the answer, reporting its errors as a failed attempt.
using TranslationBatchAttempt =
    std::function<runtime::Awaitable<ProviderOperationAttemptResult<ProviderWireTranslationResult>>(
        ProviderOperationEnvelope attemptEnvelope, std::shared_ptr<ProviderOperationGenerationGate> gate)>;

// What a batch's operation runs under besides its attempt.
struct TranslationBatchOperation {
    TranslationEngineOrigin origin;
    std::shared_ptr<ProviderOperationExecutor> executor;
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;  // empty: none asked
    std::shared_ptr<runtime::Clock> clock;
    double deadlineSeconds = 30;
    std::function<runtime::Awaitable<void>(usage::ProviderUsageRecord)> usageSink;  // empty: not reported
    std::function<Date()> wallClock;
};

// Runs a checked, non-empty batch as one provider operation under a new gate registered in
// `gates` for the batch's operation (a batch of an operation already running breaks the rules).
// The answer is accepted only while the engine's epoch and the gate are still those of the batch
// and it names the batch's operation and segments in order; its usage reaches the sink before the
// outputs return. Every failure is a ModelProviderFailure of the translation stage.
runtime::Awaitable<core::TranslationBatchResult> runTranslationBatchOperation(ActiveBatchGates& gates,
                                                                              TranslationBatchOperation operation,
                                                                              core::TranslationBatch batch,
                                                                              TranslationBatchAttempt attempt);

}  // namespace velmora::providers
