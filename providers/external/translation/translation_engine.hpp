// Batch translation through an external-compatible service: the batch is cut into requests
// within the model's announced limits and sent one after another, each under the operation
// executor with the consent gate and the batch's 5-second deadline; every answer passes the
// response check before its texts are paired with the batch's segments. Reports no usage. Every
// failure is a ModelProviderFailure of the translation stage.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/operation/active_batch_gates.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora::providers::external {

struct ExternalTranslationEngineFields {
    std::shared_ptr<ExternalProviderTransport> transport;
    ValidatedProviderRoute route;
    std::string modelID;
    std::shared_ptr<const consent::ModelCredentialLease> authorization;
    double batchDeadline = 5;
    std::optional<ExternalProviderRequestLimits> requestLimits;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::shared_ptr<const ProviderConsentEgressGate> consentGate;
    bool requiresCloudConsent = false;
    core::LanguageDirection direction;
    std::shared_ptr<ProviderOperationExecutor> operationExecutor;
    // The clock the batch deadline is counted on.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
};

// The effective per-request limits: non-positive or absent values give 200 segments and
// 1,048,576 bytes, larger ones are capped there.
struct EffectiveRequestLimits {
    std::size_t maxSegments = 200;
    std::size_t maxBytes = 1048576;
};
EffectiveRequestLimits effectiveLimits(const std::optional<ExternalProviderRequestLimits>& limits);

// Consecutive runs of items, each of 1 to maxSegments items and at most maxBytes UTF-8 bytes,
// filled greedily in item order: the count of items per run. Nothing for an item longer than
// maxBytes.
std::optional<std::vector<std::size_t>> splitIntoRequests(std::span<const core::TranslationInput> items,
                                                          EffectiveRequestLimits limits);

class ExternalTranslationEngine final : public core::TranslationEngine {
public:
    static constexpr double batchDeadlineSeconds = 5;

    explicit ExternalTranslationEngine(ExternalTranslationEngineFields fields);

    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override;
    // A DataPlaneSubmissionLease gives each request a child lease named by its request identifier;
    // any other admission is asked first and a refusal ends as a cancellation with nothing sent.
    runtime::Awaitable<core::TranslationBatchResult>
    translate(core::TranslationBatch batch,
              std::shared_ptr<core::DataPlaneSubmissionAdmitting> submissionLease) override;

    // The two failures the engine makes itself.
    ModelProviderFailure ruleBrokenFailure() const;
    ModelProviderFailure consentMissingFailure() const;

    const ExternalTranslationEngineFields& fields() const { return fields_; }

private:
    runtime::Awaitable<core::TranslationBatchResult> run(core::TranslationBatch batch,
                                                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease);
    ModelProviderFailure converted(std::exception_ptr error) const;

    ExternalTranslationEngineFields fields_;
    ActiveBatchGates gates_;  // only its epoch: requests run under fresh gates
};

}  // namespace velmora::providers::external
