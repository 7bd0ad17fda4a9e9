// Test support: a semantic validation request that is consistent in every part (profile, route,
// the committed validation consent, its content identity, an active registration and an admitting
// semantic gate), and the validator over a given adapter.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/evidence/capability_consent_evidence.hpp"
#include "consent/records/cloud_processing_consent.hpp"
#include "platform/keychain/secret_bytes.hpp"
#include "providers/semantic/semantic_validator.hpp"

#include <memory>
#include <string>

namespace velmora::providers::testing {

struct SemanticRequestParts {
    std::string provider;
    models::ModelStage stage = models::ModelStage::translation;
    std::string modelID = "m1";
    ValidatedProviderOrigin origin{"https", "api.example.com", 443};
    std::string path;
    std::string protocolVersion;
    EndpointSecurityClass securityClass = EndpointSecurityClass::cloudHTTPS;
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
};

// The fence of the request's gate; retiring it revokes the consent.
struct SemanticRequest {
    CloudStageSemanticValidationRequest request;
    std::shared_ptr<consent::ProviderConsentEgressAuthorityFence> fence;
    std::shared_ptr<SemanticValidationContentScope> scope;
};

inline SemanticRequest makeSemanticRequest(const SemanticRequestParts& parts)
{
    const auto stage = parts.stage;
    models::ModelProfile profile;
    profile.id = models::ModelProfileID{"semantic-test"};
    profile.revision = 7;
    profile.displayName = "semantic test";
    profile.providerID = ProviderID{parts.provider};
    profile.executionLocation = models::ExecutionLocation::cloudService;
    profile.endpointOrigin = parts.origin;
    models::StageConfiguration configuration{stage, parts.modelID, parts.direction.source, std::nullopt, "",
                                             "",    std::nullopt};
    if (stage == models::ModelStage::translation)
        configuration.targetLanguage = parts.direction.target;
    profile.stageConfigurations[stage] = configuration;

    ValidatedProviderRoute route;
    route.origin = parts.origin;
    route.rootAbsolutePath = parts.path;
    route.stage = stage;
    route.modelID = parts.modelID;
    route.protocolVersion = parts.protocolVersion;
    route.capabilityFingerprint = "capability-fp";
    route.providerID = profile.providerID;
    route.executionLocation = models::ExecutionLocation::cloudService;
    route.boundary = ProcessingBoundary::publicCloud;
    route.securityClass = parts.securityClass;
    route.validatedAt = Date::now();

    const auto committedAt = Date::now().adding(-1);
    consent::CloudValidationConsentIdentity validation;
    validation.consentID = platform::randomUuid();
    validation.profileID = profile.id;
    validation.profileRevision = profile.revision;
    validation.providerID = profile.providerID;
    validation.endpointOrigin = route.origin;
    validation.stage = stage;
    validation.dataClasses = consent::requiredDataClasses(stage);
    validation.disclosureVersion = "v1";
    validation.validationIntentID = platform::randomUuid();
    validation.semanticProbeOperationID = platform::randomUuid();
    validation.acceptedAt = committedAt;
    validation.committedAt = committedAt;

    const SemanticValidationContentIdentity identity{validation.validationIntentID,
                                                     validation.semanticProbeOperationID,
                                                     profile.revision,
                                                     profile.providerID,
                                                     route.routeFingerprint(),
                                                     stage};
    auto scope = std::make_shared<SemanticValidationContentScope>();
    const auto generation = scope->activate(identity);
    auto fence = std::make_shared<consent::ProviderConsentEgressAuthorityFence>();
    consent::ProviderConsentEgressGate::Parameters gate;
    gate.phase = consent::ProviderConsentEgressGate::Phase::semanticContent;
    gate.evidence = consent::CapabilityConsentEvidence::fromSemanticValidationConsent(validation);
    gate.profileID = profile.id;
    gate.profileRevision = profile.revision;
    gate.providerID = profile.providerID;
    gate.stage = stage;
    gate.modelID = parts.modelID;
    gate.routeFingerprint = route.capabilityFingerprint;
    gate.expectedOperationID = validation.semanticProbeOperationID;
    gate.expectedLogicalRequestID = validation.validationIntentID;
    gate.authorityFence = fence;
    auto lease = std::make_shared<consent::InMemoryDraftCredentialLease>(
        stage,
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText("sk-test")));
    return {{profile, stage, route, lease, validation, identity,
             SemanticValidationContentRegistration(identity, generation, scope),
             consent::ProviderConsentEgressGate(std::move(gate)), parts.direction},
            fence,
            scope};
}

}  // namespace velmora::providers::testing
