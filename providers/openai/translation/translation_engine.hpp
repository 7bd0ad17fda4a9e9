// Batch translation through the Responses interface of the official service or chat completions
// of a compatible one: the batch and the engine's own route are checked before anything leaves,
// one provider operation per batch runs under the engine's executor with a 30-second deadline and
// the consent gate, an answer is accepted only while it still belongs to the batch, and its token
// counts reach the usage sink before the outputs return. Every failure is a ModelProviderFailure
// of the translation stage. Engines write no log lines.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/operation/active_batch_gates.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <memory>

namespace velmora::providers::openai {

template <class Transport>
struct OpenAITranslationEngineFields {
    std::shared_ptr<const Transport> transport;
    ValidatedProviderRoute route;
    std::string modelID;
    AuthorizationLease authorization;
    double batchDeadline = 30;  // stored for the registry; each batch uses its fixed 30 seconds
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::shared_ptr<ProviderOperationExecutor> operationExecutor;
    std::shared_ptr<const ProviderConsentEgressGate> consentGate;
    bool requiresCloudConsent = true;
    ProviderUsageCallback usageSink;  // empty: usage is not reported
    core::LanguageDirection direction;
    // The clock the executor counts deadlines on.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

template <class Policy>
class OpenAIFamilyTranslationEngine final : public core::TranslationEngine {
public:
    using Transport = OpenAIFamilyTransport<Policy>;
    using Fields = OpenAITranslationEngineFields<Transport>;

    static constexpr double batchDeadlineSeconds = 30;

    explicit OpenAIFamilyTranslationEngine(Fields fields);

    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    // A DataPlaneSubmissionLease goes to the transport unchanged; any other admission is asked
    // first and a refusal ends as the cancellation error with nothing sent.
    runtime::Awaitable<core::TranslationBatchResult>
    translate(core::TranslationBatch batch,
              std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease) override;

    // The two failures the engine makes itself.
    ModelProviderFailure consentMissingFailure() const;
    ModelProviderFailure ruleBrokenFailure() const;

    // The engine's own conversion of its transport's failure (404 is a protocol violation here).
    static ProviderOperationFailure providerOperationFailure(const typename Policy::Failure& failure);
    // An attempt's error as an operation failure.
    static ProviderOperationFailure attemptFailure(std::exception_ptr error);

    const Fields& fields() const { return fields_; }
    std::size_t activeBatchCount() const;

private:
    runtime::Awaitable<core::TranslationBatchResult> run(core::TranslationBatch batch,
                                                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease);

    Fields fields_;
    ActiveBatchGates gates_;
};

using OpenAITranslationEngine = OpenAIFamilyTranslationEngine<OpenAITransportPolicy>;
using OpenAICompatibleTranslationEngine = OpenAIFamilyTranslationEngine<OpenAICompatibleTransportPolicy>;

extern template class OpenAIFamilyTranslationEngine<OpenAITransportPolicy>;
extern template class OpenAIFamilyTranslationEngine<OpenAICompatibleTransportPolicy>;

}  // namespace velmora::providers::openai
