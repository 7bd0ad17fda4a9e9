// Proves one cloud stage of a profile before it may be saved: checks that the request is
// consistent and belongs to the consent committed for exactly this validation, registers the
// synthetic content, runs the probe of the provider's protocol under its own operation envelope,
// deadline and egress gate, and answers the stage's capability record or the failure. Never
// throws; the registration is closed exactly once on every path.
#pragma once

#include "providers/catalog/stage_capability_record.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/semantic/probe_adapter.hpp"
#include "providers/semantic/semantic_validation_request.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velmora::providers {

using CloudStageSemanticValidationResult = std::expected<ProviderStageCapabilityRecord, ModelProviderFailure>;

class CloudStageSemanticValidating {
public:
    virtual ~CloudStageSemanticValidating() = default;
    // The record of a passed stage or the failure; never throws.
    virtual runtime::Awaitable<CloudStageSemanticValidationResult>
    validate(CloudStageSemanticValidationRequest request) const = 0;
};

// A plain value, copied freely; every call makes its own envelope, gate and executor.
class CloudProviderSemanticValidator final : public CloudStageSemanticValidating {
public:
    struct Settings {
        ProviderRegistry registry;
        std::shared_ptr<const CloudSemanticProbeAdapting> adapter;
        // From the moment a validation's envelope is built.
        std::chrono::nanoseconds operationDeadline = std::chrono::seconds(10);
        // Awaited by the external-compatible translation probe just before its egress check.
        std::function<runtime::Awaitable<void>()> beforeExternalTranslationEgress;
        // Where the executor runs the probe and its deadline.
        runtime::Executor executor;
        // The boot clock in the application; the envelope's deadline counts on it.
        std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
        std::function<Date()> wallClock = &Date::now;
        // Developer tools only: payload sizes, decoded payloads and the answer analysis, one line
        // each. The application installs none.
        std::function<void(const std::string& line)> developerTrace;
    };

    explicit CloudProviderSemanticValidator(Settings settings);

    runtime::Awaitable<CloudStageSemanticValidationResult>
    validate(CloudStageSemanticValidationRequest request) const override;

    ProviderStageCapabilityRecord makeCapabilityRecord(const CloudStageSemanticValidationRequest& request,
                                                       const models::StageConfiguration& configuration) const;

    // The probe of the request's provider and stage: returns, or throws what ended it.
    runtime::Awaitable<void> performProbe(CloudStageSemanticValidationRequest request,
                                          models::StageConfiguration configuration, ProviderOperationEnvelope envelope,
                                          std::shared_ptr<ProviderOperationGenerationGate> generationGate) const;

    runtime::Awaitable<void> probeExternalTranslation(CloudStageSemanticValidationRequest request,
                                                      models::StageConfiguration configuration,
                                                      ProviderOperationEnvelope envelope) const;
    runtime::Awaitable<void> probeExternalTranscription(CloudStageSemanticValidationRequest request,
                                                        models::StageConfiguration configuration,
                                                        ProviderOperationEnvelope envelope) const;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
};

}  // namespace velmora::providers
