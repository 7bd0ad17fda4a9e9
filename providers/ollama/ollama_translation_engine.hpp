// Batch translation with a model served by Ollama on this computer or the LAN, through its native
// chat interface: the batch, the direction and the engine's own route are checked before anything
// leaves, one provider operation per batch runs under the engine's executor with a 30-second
// deadline (no consent gate: the transport checks the LAN consent itself, and no Ollama failure
// is retried), the chat envelope is read strictly, an answer is accepted only while it still
// belongs to the batch, and its counts and durations reach the usage sink before the outputs
// return. Every failure is a ModelProviderFailure of the translation stage. No log lines.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/ollama/ollama_transport.hpp"
#include "providers/operation/active_batch_gates.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <memory>
#include <string_view>

namespace velmora::providers::ollama {

struct OllamaTranslationEngineFields {
    std::shared_ptr<const OllamaTransport> transport;
    ValidatedProviderRoute route;
    std::string modelID;
    AuthorizationLease authorization;
    double batchDeadline = 30;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::shared_ptr<ProviderOperationExecutor> operationExecutor;
    ProviderUsageCallback usageSink;  // empty: usage is not reported
    core::LanguageDirection direction;
    // The clock the deadline counts on, and the dates of usage records.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

// The chat request of one batch: the shared instruction as the system message, the payload as the
// user message, the answer schema as "format", "stream" false and temperature 0. Throws
// ProviderWireContractError (malformedPayload for a refused model identifier).
ProviderWireRequest makeOllamaTranslationRequest(const core::TranslationBatch& batch, std::string_view modelID);

// Throws ProviderWireContractError, or the JSON reader's own error for a body or an answer text
// that is not JSON.
ProviderWireTranslationResult decodeOllamaTranslationAnswer(std::string_view body, const core::TranslationBatch& batch,
                                                            const ProviderWireResponseContext& context);

class OllamaTranslationEngine final : public core::TranslationEngine {
public:
    using Fields = OllamaTranslationEngineFields;
    static constexpr double batchDeadlineSeconds = 30;

    explicit OllamaTranslationEngine(Fields fields);

    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    // A DataPlaneSubmissionLease goes to the transport unchanged; any other admission is asked
    // first and a refusal ends as the cancellation error with nothing sent.
    runtime::Awaitable<core::TranslationBatchResult>
    translate(core::TranslationBatch batch,
              std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease) override;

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

}  // namespace velmora::providers::ollama
