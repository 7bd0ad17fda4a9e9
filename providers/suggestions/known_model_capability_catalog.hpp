// The languages some providers' stages are known to accept without asking the service: defaults
// per provider and stage, and room for per-model overrides. The effective capability of a
// profile's stage (the catalog's answer, else the stage's own) is effectiveLanguageCapability of
// the model profiles, which take this catalog.
#pragma once

#include "models/language/model_language_capability.hpp"
#include "models/language/model_stage.hpp"
#include "providers/identity/provider_id.hpp"

#include <map>
#include <string>
#include <string_view>

namespace velmora::providers {

struct KnownModelCapabilityCatalog {
    struct DefaultKey {
        ProviderID providerID;
        models::ModelStage stage;
        friend auto operator<=>(const DefaultKey& a, const DefaultKey& b)
        {
            if (auto c = a.providerID.rawValue <=> b.providerID.rawValue; c != 0)
                return c;
            return a.stage <=> b.stage;
        }
        friend bool operator==(const DefaultKey&, const DefaultKey&) = default;
    };
    struct OverrideKey {
        ProviderID providerID;
        std::string normalizedModelID;
        models::ModelStage stage;
        friend auto operator<=>(const OverrideKey& a, const OverrideKey& b)
        {
            if (auto c = a.providerID.rawValue <=> b.providerID.rawValue; c != 0)
                return c;
            if (auto c = a.normalizedModelID <=> b.normalizedModelID; c != 0)
                return c;
            return a.stage <=> b.stage;
        }
        friend bool operator==(const OverrideKey&, const OverrideKey&) = default;
    };

    std::map<DefaultKey, models::ModelLanguageCapability> providerDefaults;
    std::map<OverrideKey, models::ModelLanguageCapability> modelOverrides;

    // The compiled-in catalog, built once.
    static const KnownModelCapabilityCatalog& builtIn();

    // The model identifier as the catalog keys it: trimmed of white space and lower-cased.
    static std::string normalizedModelID(std::string_view modelID);

    // The catalog's capability for a model of a provider at a stage: the model's override first,
    // then the provider's default; nothing when the catalog knows neither.
    const models::ModelLanguageCapability* knownCapability(const ProviderID& providerID, std::string_view modelID,
                                                           models::ModelStage stage) const;
};

}  // namespace velmora::providers
