// The static description of one provider protocol: where and for which stages it runs, the
// protocol versions and families it speaks, where its origin comes from and the version of its
// data-transfer disclosure.
#pragma once

#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/stage_configuration.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/registry/route_policy.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::providers {

// Where the endpoint origin comes from: none on the device, the provider's fixed official one, or
// one the profile supplies.
enum class ProviderOriginPolicy { onDevice, fixedOfficial, customNormalized };

struct ModelProviderDescriptor {
    ProviderID providerID;
    std::string displayName;
    std::set<models::ExecutionLocation> supportedLocations;
    std::set<models::ModelStage> supportedStages;
    std::set<std::string> protocolVersions;
    std::map<models::ModelStage, ProviderProtocolFamily> protocolFamilies;
    ProviderOriginPolicy originPolicy = ProviderOriginPolicy::customNormalized;
    // A cloud provider's consent counts only when it names exactly this version.
    std::optional<std::string> privacyDisclosureVersion;

    // The seven built-in descriptors, in identifier order.
    static const std::vector<ModelProviderDescriptor>& builtIn();

    std::optional<ProviderProtocolFamily> protocolFamily(models::ModelStage stage) const;
    // Listed in supportedStages and with a protocol family.
    bool supportsStage(models::ModelStage stage) const;
    // The suggested configuration of a new stage, for the two official providers only.
    std::optional<models::StageConfiguration> defaultStageConfiguration(models::ModelStage stage) const;
    std::optional<ProviderStageRuntimeRoutePolicy> stageRuntimeRoutePolicy(models::ModelStage stage) const;

    friend bool operator==(const ModelProviderDescriptor&, const ModelProviderDescriptor&) = default;
};

} // namespace velmora::providers
