// The constant description of one provider protocol: where and for which stages it runs, the
// protocol versions and families it speaks, its credential and authentication, where its origin,
// model list and processing boundary come from, its version labels and its factory's key.
#pragma once

#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/credential_reference.hpp"
#include "models/profiles/stage_configuration.hpp"
#include "providers/descriptors/provider_vocabulary.hpp"
#include "providers/descriptors/route_policy.hpp"
#include "providers/identity/provider_id.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::providers {

struct ModelProviderDescriptor {
    ProviderID providerID;
    std::string displayName;
    std::set<models::ExecutionLocation> supportedLocations;
    std::set<models::ModelStage> supportedStages;
    // The protocol versions a stage configuration of this provider may carry.
    std::set<std::string> protocolVersions;
    std::map<models::ModelStage, ProviderProtocolFamily> protocolFamilies;
    models::CredentialKind credentialKind = models::CredentialKind::none;
    std::set<ProviderAuthenticationMode> authenticationModes;
    ProviderOriginPolicy originPolicy = ProviderOriginPolicy::customNormalized;
    ProviderCatalogPolicy catalogPolicy = ProviderCatalogPolicy::none;
    ProviderBoundaryPolicy boundaryPolicy = ProviderBoundaryPolicy::derivedFromEndpoint;
    std::optional<std::string> pricingNamespace;
    std::string retryPolicyVersion;
    // A cloud provider's consent counts only when it names exactly this version.
    std::optional<std::string> privacyDisclosureVersion;
    ProviderFactoryKey factoryKey;

    // The seven built-in descriptors, in the order of ProviderID::allCases(); built once.
    static const std::vector<ModelProviderDescriptor>& builtIn();

    std::optional<ProviderProtocolFamily> protocolFamily(models::ModelStage stage) const;
    // Listed in supportedStages and with a protocol family.
    bool supportsStage(models::ModelStage stage) const;
    // The configuration a new stage of this provider starts from: the official providers' first
    // suggested model with their default languages; nothing for every other provider and stage.
    std::optional<models::StageConfiguration> defaultStageConfiguration(models::ModelStage stage) const;
    // The route policy of this provider's stage, computed afresh; nothing when the provider has
    // none for the stage, speaks another protocol family there, or its official origin is missing.
    std::optional<ProviderStageRuntimeRoutePolicy> stageRuntimeRoutePolicy(models::ModelStage stage) const;

    auto tie() const
    {
        return std::tie(providerID, displayName, supportedLocations, supportedStages, protocolVersions,
                        protocolFamilies, credentialKind, authenticationModes, originPolicy, catalogPolicy,
                        boundaryPolicy, pricingNamespace, retryPolicyVersion, privacyDisclosureVersion, factoryKey);
    }
    friend bool operator==(const ModelProviderDescriptor& a, const ModelProviderDescriptor& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ModelProviderDescriptor> {
    size_t operator()(const velmora::providers::ModelProviderDescriptor& descriptor) const noexcept;
};
