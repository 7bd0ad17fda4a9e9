#include "providers/catalog/model_catalog_records.hpp"

namespace velmora::providers {

using models::ModelStage;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderModelCatalogState state)
{
    jv = json::enumValue(state);
}

ProviderModelCatalogState tag_invoke(const boost::json::value_to_tag<ProviderModelCatalogState>&,
                                     const boost::json::value& jv)
{
    return json::Decoder<ProviderModelCatalogState>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderModelStaleness staleness)
{
    jv = json::enumValue(staleness);
}

ProviderModelStaleness tag_invoke(const boost::json::value_to_tag<ProviderModelStaleness>&,
                                  const boost::json::value& jv)
{
    return json::Decoder<ProviderModelStaleness>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderCatalogSafeFailure& failure)
{
    boost::json::object object{{"code", json::enumValue(failure.code)},
                               {"providerID", boost::json::value_from(failure.providerID)}};
    if (failure.stage)
        object["stage"] = json::enumValue(*failure.stage);
    jv = std::move(object);
}

ProviderCatalogSafeFailure tag_invoke(const boost::json::value_to_tag<ProviderCatalogSafeFailure>&,
                                      const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<ModelProviderFailureCode>(object, "code"), json::optional<ModelStage>(object, "stage"),
            json::required<ProviderID>(object, "providerID")};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderModelRecord& record)
{
    boost::json::object object{
        {"providerID", boost::json::value_from(record.providerID)},
        {"modelID", record.modelID},
        {"candidateStages", models::stageSetValue(record.candidateStages)},
        {"validatedCapabilities", models::stageMapValue(record.validatedCapabilities)},
        {"lastDiscoveredAt", json::dateValue(record.lastDiscoveredAt)},
        {"staleness", json::enumValue(record.staleness)},
    };
    json::putOptional(object, "displayName", record.displayName);
    json::putOptional(object, "boundaryHint", record.boundaryHint);
    json::putOptional(object, "catalogVersion", record.catalogVersion);
    json::putOptional(object, "pricingLookupKey", record.pricingLookupKey);
    jv = std::move(object);
}

ProviderModelRecord tag_invoke(const boost::json::value_to_tag<ProviderModelRecord>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderModelRecord record;
    record.providerID = json::required<ProviderID>(object, "providerID");
    record.modelID = json::required<std::string>(object, "modelID");
    record.displayName = json::optional<std::string>(object, "displayName");
    record.candidateStages = json::required<std::set<ModelStage>>(object, "candidateStages");
    record.validatedCapabilities =
        json::required<std::map<ModelStage, ProviderStageCapabilityRecord>>(object, "validatedCapabilities");
    record.boundaryHint = json::optional<ProcessingBoundary>(object, "boundaryHint");
    record.catalogVersion = json::optional<std::string>(object, "catalogVersion");
    record.lastDiscoveredAt = json::required<Date>(object, "lastDiscoveredAt");
    record.staleness = json::required<ProviderModelStaleness>(object, "staleness");
    record.pricingLookupKey = json::optional<std::string>(object, "pricingLookupKey");
    return record;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ProviderModelCatalogSnapshot& snapshot)
{
    boost::json::array records;
    for (const auto& record : snapshot.records)
        records.push_back(boost::json::value_from(record));
    boost::json::object object{
        {"providerID", boost::json::value_from(snapshot.providerID)},
        {"records", std::move(records)},
        {"generation", snapshot.generation},
        {"state", json::enumValue(snapshot.state)},
        {"fetchedAt", json::dateValue(snapshot.fetchedAt)},
        {"validationVersion", snapshot.validationVersion},
    };
    json::putOptional(object, "profileID", snapshot.profileID);
    json::putOptional(object, "profileRevision", snapshot.profileRevision);
    json::putOptional(object, "endpointOrigin", snapshot.endpointOrigin);
    json::putOptional(object, "safeFailure", snapshot.safeFailure);
    json::putOptional(object, "sourceVersion", snapshot.sourceVersion);
    json::putOptional(object, "etag", snapshot.etag);
    jv = std::move(object);
}

ProviderModelCatalogSnapshot tag_invoke(const boost::json::value_to_tag<ProviderModelCatalogSnapshot>&,
                                        const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderModelCatalogSnapshot snapshot;
    snapshot.providerID = json::required<ProviderID>(object, "providerID");
    snapshot.profileID = json::optional<models::ModelProfileID>(object, "profileID");
    snapshot.profileRevision = json::optional<std::int64_t>(object, "profileRevision");
    snapshot.endpointOrigin = json::optional<ValidatedProviderOrigin>(object, "endpointOrigin");
    snapshot.records = json::required<std::vector<ProviderModelRecord>>(object, "records");
    snapshot.generation = json::required<std::int64_t>(object, "generation");
    snapshot.state = json::required<ProviderModelCatalogState>(object, "state");
    snapshot.safeFailure = json::optional<ProviderCatalogSafeFailure>(object, "safeFailure");
    snapshot.fetchedAt = json::required<Date>(object, "fetchedAt");
    snapshot.sourceVersion = json::optional<std::string>(object, "sourceVersion");
    snapshot.etag = json::optional<std::string>(object, "etag");
    snapshot.validationVersion = json::required<std::string>(object, "validationVersion");
    return snapshot;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ProviderConnectionReference& reference)
{
    boost::json::object object{
        {"providerID", boost::json::value_from(reference.providerID)},
        {"profileID", boost::json::value_from(reference.profileID)},
        {"profileRevision", reference.profileRevision},
        {"executionLocation", json::enumValue(reference.executionLocation)},
        {"stageConfigurations", models::stageMapValue(reference.stageConfigurations)},
        {"validationVersion", reference.validationVersion},
    };
    json::putOptional(object, "endpointOrigin", reference.endpointOrigin);
    jv = std::move(object);
}

ProviderConnectionReference tag_invoke(const boost::json::value_to_tag<ProviderConnectionReference>&,
                                       const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderConnectionReference reference;
    reference.providerID = json::required<ProviderID>(object, "providerID");
    reference.profileID = json::required<models::ModelProfileID>(object, "profileID");
    reference.profileRevision = json::required<std::int64_t>(object, "profileRevision");
    reference.executionLocation = json::required<models::ExecutionLocation>(object, "executionLocation");
    reference.endpointOrigin = json::optional<ValidatedProviderOrigin>(object, "endpointOrigin");
    reference.stageConfigurations = json::required<models::StageConfigurations>(object, "stageConfigurations");
    reference.validationVersion = json::required<std::string>(object, "validationVersion");
    return reference;
}

}  // namespace velmora::providers
