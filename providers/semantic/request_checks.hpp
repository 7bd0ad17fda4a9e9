// What the semantic validator checks before it probes (the route's probe contract, the validation
// consent), the texts of a translation probe, the consent admission of every probe request, the
// probe kind recorded for a provider and stage, and the failures a probe ends in.
#pragma once

#include "platform/json/date.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/catalog/stage_capability_record.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/probe_analysis/probe_tables.hpp"
#include "providers/semantic/semantic_validation_request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

// Whether the route has exactly the shape the probe of its provider and stage speaks to.
bool routeMatchesProbeContract(const ValidatedProviderRoute& route, std::string_view modelID);

// Whether the request's validation consent is the one committed for this very validation.
bool validationConsentMatches(const CloudStageSemanticValidationRequest& request, Date now);

ProbeSampleSelection makeProbeSampleSelection(const core::LanguageTag& source,
                                              const std::optional<platform::Uuid>& operationID);
// [1, 0] or [0, 1]: varies between validations, fixed within one probe operation.
std::array<int, 2> probeSampleOrder(std::string_view languageKey, const std::optional<platform::Uuid>& operationID);
std::uint64_t fnv1a64(std::string_view text);
std::vector<std::string> prefixedWithNumberTokens(const std::vector<std::string>& texts);

// Throws the permanent consentRequired ProviderOperationFailure when the request's gate does not
// admit the envelope now.
void admitProbeEgress(const CloudStageSemanticValidationRequest& request, const ProviderOperationEnvelope& envelope);

ModelProviderFailure probeFailure(const CloudStageSemanticValidationRequest& request,
                                  ModelProviderFailureCategory category);
ModelProviderFailure probeFailure(const CloudStageSemanticValidationRequest& request,
                                  const ProviderOperationFailure& operationFailure);

CapabilityProbeKind capabilityProbeKindForSemanticProbe(const ProviderID& providerID, models::ModelStage stage);

// Whether the built-in capability catalog supports the request's direction for the model of the
// profile's translation stage.
bool knownCapabilitySupportsDirection(const CloudStageSemanticValidationRequest& request);

}  // namespace velmora::providers
