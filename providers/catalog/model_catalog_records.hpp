// The value types of a provider's model catalog as fetched at one time: the snapshot of one
// provider connection with its fetch state, its models with their candidate and validated stages,
// the reduced reason of a failed fetch, the connection it belongs to and the key it is stored
// under. Plain values; nothing in the application fetches, stores or reads a catalog yet.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/json/json.hpp"
#include "providers/catalog/stage_capability_record.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/failure/failure_code.hpp"
#include "providers/identity/provider_id.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora::providers {

enum class ProviderModelCatalogState { loading, loaded, failed, stale };

enum class ProviderModelStaleness { current, stale, removed };

// Why a catalog fetch failed, reduced to identifiers: no message, URL or host.
struct ProviderCatalogSafeFailure {
    ModelProviderFailureCode code = ModelProviderFailureCode::genericProviderFailure;
    std::optional<models::ModelStage> stage;
    ProviderID providerID;

    auto tie() const { return std::tie(code, stage, providerID); }
    friend bool operator==(const ProviderCatalogSafeFailure& a, const ProviderCatalogSafeFailure& b)
    {
        return a.tie() == b.tie();
    }
};

struct ProviderModelRecord {
    ProviderID providerID;
    std::string modelID;
    std::optional<std::string> displayName;
    std::set<models::ModelStage> candidateStages;
    std::map<models::ModelStage, ProviderStageCapabilityRecord> validatedCapabilities;
    std::optional<ProcessingBoundary> boundaryHint;
    std::optional<std::string> catalogVersion;
    Date lastDiscoveredAt;
    ProviderModelStaleness staleness = ProviderModelStaleness::current;
    std::optional<std::string> pricingLookupKey;

    auto tie() const
    {
        return std::tie(providerID, modelID, displayName, candidateStages, validatedCapabilities, boundaryHint,
                        catalogVersion, lastDiscoveredAt, staleness, pricingLookupKey);
    }
    friend bool operator==(const ProviderModelRecord& a, const ProviderModelRecord& b) { return a.tie() == b.tie(); }
};

struct ProviderModelCatalogSnapshot {
    ProviderID providerID;
    std::optional<models::ModelProfileID> profileID;
    std::optional<std::int64_t> profileRevision;
    std::optional<ValidatedProviderOrigin> endpointOrigin;
    // In the catalog's order, which equality respects.
    std::vector<ProviderModelRecord> records;
    std::int64_t generation = 0;
    ProviderModelCatalogState state = ProviderModelCatalogState::loading;
    std::optional<ProviderCatalogSafeFailure> safeFailure;
    Date fetchedAt;
    std::optional<std::string> sourceVersion;
    std::optional<std::string> etag;
    std::string validationVersion;

    auto tie() const
    {
        return std::tie(providerID, profileID, profileRevision, endpointOrigin, records, generation, state, safeFailure,
                        fetchedAt, sourceVersion, etag, validationVersion);
    }
    friend bool operator==(const ProviderModelCatalogSnapshot& a, const ProviderModelCatalogSnapshot& b)
    {
        return a.tie() == b.tie();
    }
};

// The provider connection a catalog belongs to: a profile's provider, identity, location, origin
// and stages, with the label of the validation rules in force.
struct ProviderConnectionReference {
    ProviderID providerID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::localService;
    std::optional<ValidatedProviderOrigin> endpointOrigin;
    models::StageConfigurations stageConfigurations;
    std::string validationVersion;

    auto tie() const
    {
        return std::tie(providerID, profileID, profileRevision, executionLocation, endpointOrigin, stageConfigurations,
                        validationVersion);
    }
    friend bool operator==(const ProviderConnectionReference& a, const ProviderConnectionReference& b)
    {
        return a.tie() == b.tie();
    }
};

// Where one catalog is stored: a catalog of another revision, origin or set of validation rules
// is another entry. No JSON form.
struct ProviderCatalogStoreKey {
    ProviderID providerID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::optional<ValidatedProviderOrigin> endpointOrigin;
    std::string validationVersion;

    auto tie() const { return std::tie(providerID, profileID, profileRevision, endpointOrigin, validationVersion); }
    friend bool operator==(const ProviderCatalogStoreKey& a, const ProviderCatalogStoreKey& b)
    {
        return a.tie() == b.tie();
    }
};

// JSON: objects keyed by the field names; optional fields left out when empty (missing and null
// read as none); enumerations by case name; stage sets as arrays of stage names and stage maps as
// arrays alternating stage and value; timestamps as seconds since 2001. Reading judges shapes,
// never values.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderModelCatalogState state);
ProviderModelCatalogState tag_invoke(const boost::json::value_to_tag<ProviderModelCatalogState>&,
                                     const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderModelStaleness staleness);
ProviderModelStaleness tag_invoke(const boost::json::value_to_tag<ProviderModelStaleness>&,
                                  const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderCatalogSafeFailure& failure);
ProviderCatalogSafeFailure tag_invoke(const boost::json::value_to_tag<ProviderCatalogSafeFailure>&,
                                      const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderModelRecord& record);
ProviderModelRecord tag_invoke(const boost::json::value_to_tag<ProviderModelRecord>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ProviderModelCatalogSnapshot& snapshot);
ProviderModelCatalogSnapshot tag_invoke(const boost::json::value_to_tag<ProviderModelCatalogSnapshot>&,
                                        const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ProviderConnectionReference& reference);
ProviderConnectionReference tag_invoke(const boost::json::value_to_tag<ProviderConnectionReference>&,
                                       const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderModelCatalogState> {
    using E = velmora::providers::ProviderModelCatalogState;
    static constexpr std::array values{
        std::pair{E::loading, std::string_view{"loading"}},
        std::pair{E::loaded, std::string_view{"loaded"}},
        std::pair{E::failed, std::string_view{"failed"}},
        std::pair{E::stale, std::string_view{"stale"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderModelStaleness> {
    using E = velmora::providers::ProviderModelStaleness;
    static constexpr std::array values{
        std::pair{E::current, std::string_view{"current"}},
        std::pair{E::stale, std::string_view{"stale"}},
        std::pair{E::removed, std::string_view{"removed"}},
    };
};

template <>
struct std::hash<velmora::providers::ProviderCatalogSafeFailure> {
    size_t operator()(const velmora::providers::ProviderCatalogSafeFailure& failure) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderModelRecord> {
    size_t operator()(const velmora::providers::ProviderModelRecord& record) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderModelCatalogSnapshot> {
    size_t operator()(const velmora::providers::ProviderModelCatalogSnapshot& snapshot) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderConnectionReference> {
    size_t operator()(const velmora::providers::ProviderConnectionReference& reference) const noexcept;
};
template <>
struct std::hash<velmora::providers::ProviderCatalogStoreKey> {
    size_t operator()(const velmora::providers::ProviderCatalogStoreKey& key) const noexcept;
};
