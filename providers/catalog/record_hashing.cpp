// Hashes of the capability and catalog records, from the member lists their equality compares.
#include "platform/hash/member_hash.hpp"
#include "providers/catalog/model_catalog_records.hpp"
#include "providers/catalog/stage_capability_record.hpp"

using velmora::platform::hashMembers;
using namespace velmora::providers;

size_t std::hash<CapabilityLimits>::operator()(const CapabilityLimits& limits) const noexcept
{
    return hashMembers(limits.tie());
}

size_t std::hash<ProviderLanguagePair>::operator()(const ProviderLanguagePair& pair) const noexcept
{
    return hashMembers(pair.tie());
}

size_t std::hash<ProviderStageCapabilityRecord>::operator()(const ProviderStageCapabilityRecord& record) const noexcept
{
    return hashMembers(record.tie());
}

size_t std::hash<ProviderCatalogSafeFailure>::operator()(const ProviderCatalogSafeFailure& failure) const noexcept
{
    return hashMembers(failure.tie());
}

size_t std::hash<ProviderModelRecord>::operator()(const ProviderModelRecord& record) const noexcept
{
    return hashMembers(record.tie());
}

size_t std::hash<ProviderModelCatalogSnapshot>::operator()(const ProviderModelCatalogSnapshot& snapshot) const noexcept
{
    return hashMembers(snapshot.tie());
}

size_t std::hash<ProviderConnectionReference>::operator()(const ProviderConnectionReference& reference) const noexcept
{
    return hashMembers(reference.tie());
}

size_t std::hash<ProviderCatalogStoreKey>::operator()(const ProviderCatalogStoreKey& key) const noexcept
{
    return hashMembers(key.tie());
}
