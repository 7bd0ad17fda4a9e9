// Batch translation with a Gemini model: the batch, the direction and the engine's own route are
// checked before anything leaves, one provider operation per batch runs under the engine's
// executor with a 30-second deadline and the consent gate (a usable RetryInfo hint allows the one
// retry), an answer is accepted only while it still belongs to the batch, and its token counts
// reach the usage sink before the outputs return. Every failure is a ModelProviderFailure of the
// translation stage. The engine writes no log lines.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/gemini/gemini_transport.hpp"
#include "providers/operation/active_batch_gates.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <memory>

namespace velmora::providers::gemini {

struct GeminiTranslationEngineFields {
    std::shared_ptr<const GeminiTransport> transport;
    ValidatedProviderRoute route;
    std::string modelID;
    AuthorizationLease authorization;
    double batchDeadline = 30;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::shared_ptr<ProviderOperationExecutor> operationExecutor;
    std::shared_ptr<const ProviderConsentEgressGate> consentGate;
    bool requiresCloudConsent = true;
    ProviderUsageCallback usageSink;  // empty: usage is not reported
    core::LanguageDirection direction;
    // The clock the deadline counts on, and the dates of usage records.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

class GeminiTranslationEngine final : public core::TranslationEngine {
public:
    using Fields = GeminiTranslationEngineFields;
    static constexpr double batchDeadlineSeconds = 30;

    explicit GeminiTranslationEngine(Fields fields);

    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    // A DataPlaneSubmissionLease goes to the transport unchanged; any other admission is asked
    // first and a refusal ends as the cancellation error with nothing sent.
    runtime::Awaitable<core::TranslationBatchResult>
    translate(core::TranslationBatch batch,
              std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease) override;

    ModelProviderFailure consentMissingFailure() const;
    ModelProviderFailure ruleBrokenFailure() const;
    // An attempt's error as an operation failure; never throws.
    static ProviderOperationFailure attemptFailure(std::exception_ptr error);

    const Fields& fields() const { return fields_; }
    std::size_t activeBatchCount() const;

private:
    runtime::Awaitable<core::TranslationBatchResult> run(core::TranslationBatch batch,
                                                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease);

    Fields fields_;
    ActiveBatchGates gates_;
};

}  // namespace velmora::providers::gemini
