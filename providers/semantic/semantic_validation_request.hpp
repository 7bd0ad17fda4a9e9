// The input of one semantic validation of a cloud stage: built by the commit coordinator, read by
// the validator and every probe.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/gate/provider_consent_egress_gate.hpp"
#include "consent/records/draft_consent.hpp"
#include "core/language/language_direction.hpp"
#include "models/profiles/model_profile.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/validation_scope/semantic_validation_content_scope.hpp"

#include <memory>

namespace velmora::providers {

struct CloudStageSemanticValidationRequest {
    models::ModelProfile profile;
    models::ModelStage stage = models::ModelStage::translation;
    ValidatedProviderRoute route;
    std::shared_ptr<consent::ProviderAuthorizationLease> authorization;
    consent::CloudValidationConsentIdentity validationConsent;
    SemanticValidationContentIdentity contentIdentity;
    SemanticValidationContentRegistration contentRegistration;
    consent::ProviderConsentEgressGate consentGate;
    core::LanguageDirection direction;
};

}  // namespace velmora::providers
