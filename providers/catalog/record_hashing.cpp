// Hashes of the capability and catalog records: each covers exactly the fields its equality
// compares, ordered containers in their (content-determined) order, the records list in its order.
#include "providers/catalog/model_catalog_records.hpp"
#include "providers/catalog/stage_capability_record.hpp"

#include <boost/container_hash/hash.hpp>

namespace velmora::providers {
namespace {

template <class T>
void combine(size_t& seed, const T& value)
{
    boost::hash_combine(seed, std::hash<T>{}(value));
}

template <class T>
void combine(size_t& seed, const std::optional<T>& value)
{
    boost::hash_combine(seed, value.has_value());
    if (value)
        combine(seed, *value);
}

void combineText(size_t& seed, const std::string& text) { boost::hash_combine(seed, text); }

void combineText(size_t& seed, const std::optional<std::string>& text) { boost::hash_combine(seed, text); }

void combineDate(size_t& seed, Date date) { boost::hash_combine(seed, date.secondsSinceReference); }

void combineFailure(size_t& seed, const ModelProviderFailure& failure)
{
    boost::hash_combine(seed, failure.stage);
    boost::hash_combine(seed, failure.profileID.rawValue);
    boost::hash_combine(seed, failure.providerID.rawValue);
    boost::hash_combine(seed, failure.code);
    boost::hash_combine(seed, failure.userMessage);
    boost::hash_combine(seed, failure.recoveryAction);
    boost::hash_combine(seed, failure.retryDisposition);
    boost::hash_combine(seed, failure.outcomeCertainty);
    boost::hash_combine(seed, failure.isRetryable);
    boost::hash_combine(seed, failure.safeDiagnostics.code);
    boost::hash_combine(seed, failure.safeDiagnostics.stage);
    boost::hash_combine(seed, failure.safeDiagnostics.profileID.rawValue);
    boost::hash_combine(seed, failure.safeDiagnostics.providerID.rawValue);
    boost::hash_combine(seed, failure.contentRejectionProvenance);
}

void combineConfiguration(size_t& seed, const models::StageConfiguration& configuration)
{
    boost::hash_combine(seed, configuration.stage);
    boost::hash_combine(seed, configuration.modelID);
    combine(seed, configuration.sourceLanguage);
    combine(seed, configuration.targetLanguage);
    boost::hash_combine(seed, configuration.protocolVersion);
    boost::hash_combine(seed, configuration.capabilityFingerprint);
    combine(seed, configuration.languageCapability);
}

} // namespace
} // namespace velmora::providers

using namespace velmora::providers;

size_t std::hash<CapabilityLimits>::operator()(const CapabilityLimits& limits) const noexcept
{
    size_t seed = 0;
    boost::hash_combine(seed, limits.maxSegmentsPerRequest);
    boost::hash_combine(seed, limits.maxUTF8BytesPerRequest);
    return seed;
}

size_t std::hash<ProviderLanguagePair>::operator()(const ProviderLanguagePair& pair) const noexcept
{
    size_t seed = 0;
    combine(seed, pair.source);
    combine(seed, pair.target);
    return seed;
}

size_t std::hash<ProviderStageCapabilityRecord>::operator()(const ProviderStageCapabilityRecord& record) const noexcept
{
    size_t seed = 0;
    combine(seed, record.providerID);
    combine(seed, record.profileID);
    boost::hash_combine(seed, record.profileRevision);
    boost::hash_combine(seed, record.stage);
    combineText(seed, record.modelID);
    combine(seed, record.route);
    combineText(seed, record.protocolVersion);
    boost::hash_combine(seed, record.semanticProbeKind);
    combineText(seed, record.capabilityFingerprint);
    combine(seed, record.languagePair);
    combine(seed, record.limits);
    boost::hash_combine(seed, record.verifiedAt.has_value());
    if (record.verifiedAt)
        combineDate(seed, *record.verifiedAt);
    boost::hash_combine(seed, record.status);
    boost::hash_combine(seed, record.failure.has_value());
    if (record.failure)
        combineFailure(seed, *record.failure);
    combineText(seed, record.supersededFingerprint);
    return seed;
}

size_t std::hash<ProviderCatalogSafeFailure>::operator()(const ProviderCatalogSafeFailure& failure) const noexcept
{
    size_t seed = 0;
    boost::hash_combine(seed, failure.code);
    boost::hash_combine(seed, failure.stage);
    combine(seed, failure.providerID);
    return seed;
}

size_t std::hash<ProviderModelRecord>::operator()(const ProviderModelRecord& record) const noexcept
{
    size_t seed = 0;
    combine(seed, record.providerID);
    combineText(seed, record.modelID);
    combineText(seed, record.displayName);
    boost::hash_range(seed, record.candidateStages.begin(), record.candidateStages.end());
    for (const auto& [stage, capability] : record.validatedCapabilities) {
        boost::hash_combine(seed, stage);
        combine(seed, capability);
    }
    boost::hash_combine(seed, record.boundaryHint);
    combineText(seed, record.catalogVersion);
    combineDate(seed, record.lastDiscoveredAt);
    boost::hash_combine(seed, record.staleness);
    combineText(seed, record.pricingLookupKey);
    return seed;
}

size_t std::hash<ProviderModelCatalogSnapshot>::operator()(const ProviderModelCatalogSnapshot& snapshot) const noexcept
{
    size_t seed = 0;
    combine(seed, snapshot.providerID);
    combine(seed, snapshot.profileID);
    boost::hash_combine(seed, snapshot.profileRevision);
    combine(seed, snapshot.endpointOrigin);
    boost::hash_combine(seed, snapshot.records.size());
    for (const auto& record : snapshot.records)
        combine(seed, record);
    boost::hash_combine(seed, snapshot.generation);
    boost::hash_combine(seed, snapshot.state);
    combine(seed, snapshot.safeFailure);
    combineDate(seed, snapshot.fetchedAt);
    combineText(seed, snapshot.sourceVersion);
    combineText(seed, snapshot.etag);
    combineText(seed, snapshot.validationVersion);
    return seed;
}

size_t std::hash<ProviderConnectionReference>::operator()(const ProviderConnectionReference& reference) const noexcept
{
    size_t seed = 0;
    combine(seed, reference.providerID);
    combine(seed, reference.profileID);
    boost::hash_combine(seed, reference.profileRevision);
    boost::hash_combine(seed, reference.executionLocation);
    combine(seed, reference.endpointOrigin);
    for (const auto& [stage, configuration] : reference.stageConfigurations) {
        boost::hash_combine(seed, stage);
        combineConfiguration(seed, configuration);
    }
    combineText(seed, reference.validationVersion);
    return seed;
}

size_t std::hash<ProviderCatalogStoreKey>::operator()(const ProviderCatalogStoreKey& key) const noexcept
{
    size_t seed = 0;
    combine(seed, key.providerID);
    combine(seed, key.profileID);
    boost::hash_combine(seed, key.profileRevision);
    combine(seed, key.endpointOrigin);
    combineText(seed, key.validationVersion);
    return seed;
}
