#include "providers/operation/diagnostics_record.hpp"

#include "platform/hash/member_hash.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>

namespace velmora::providers {

namespace {

struct UuidMember {
    const char* key;
    std::optional<Uuid> ProviderDiagnosticsOpaqueIDs::*member;
};

constexpr UuidMember uuidMembers[] = {
    {"sessionID", &ProviderDiagnosticsOpaqueIDs::sessionID},
    {"assignmentID", &ProviderDiagnosticsOpaqueIDs::assignmentID},
    {"operationID", &ProviderDiagnosticsOpaqueIDs::operationID},
    {"attemptID", &ProviderDiagnosticsOpaqueIDs::attemptID},
    {"workID", &ProviderDiagnosticsOpaqueIDs::workID},
    {"validationIntentID", &ProviderDiagnosticsOpaqueIDs::validationIntentID},
    {"semanticProbeOperationID", &ProviderDiagnosticsOpaqueIDs::semanticProbeOperationID},
    {"credentialLeaseID", &ProviderDiagnosticsOpaqueIDs::credentialLeaseID},
};

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderDiagnosticsOpaqueIDs& ids)
{
    boost::json::object object;
    json::putOptional(object, "profileID", ids.profileID);
    for (const auto& [key, member] : uuidMembers) {
        if (const auto& value = ids.*member)
            object[key] = platform::lowercaseUuidString(*value);
    }
    jv = std::move(object);
}

ProviderDiagnosticsOpaqueIDs tag_invoke(const boost::json::value_to_tag<ProviderDiagnosticsOpaqueIDs>&,
                                        const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderDiagnosticsOpaqueIDs ids;
    ids.profileID = json::optional<models::ModelProfileID>(object, "profileID");
    for (const auto& [key, member] : uuidMembers) {
        const auto text = json::optional<std::string>(object, key);
        if (!text)
            continue;
        auto uuid = platform::parseUuid(*text);
        if (!uuid)
            throw json::DecodeError(json::DecodeErrorKind::unknownValue, key);
        ids.*member = *uuid;
    }
    return ids;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderDiagnosticRecord& record)
{
    jv = {
        {"providerID", boost::json::value_from(record.providerID)},
        {"modelID", record.modelID},
        {"stage", json::enumValue(record.stage)},
        {"safeCode", json::enumValue(record.safeCode)},
        {"occurredAt", json::isoDateValue(record.occurredAt)},
        {"count", record.count},
        {"opaqueIDs", boost::json::value_from(record.opaqueIDs)},
    };
}

ProviderDiagnosticRecord tag_invoke(const boost::json::value_to_tag<ProviderDiagnosticRecord>&,
                                    const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ProviderDiagnosticRecord record;
    record.providerID = json::required<ProviderID>(object, "providerID");
    record.modelID = json::required<std::string>(object, "modelID");
    record.stage = json::required<models::ModelStage>(object, "stage");
    record.safeCode = json::required<ModelProviderFailureCode>(object, "safeCode");
    const auto* occurredAt = object.if_contains("occurredAt");
    if (occurredAt == nullptr || occurredAt->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, "occurredAt");
    try {
        record.occurredAt = json::decodeISODate(*occurredAt);
    } catch (const json::DecodeError& error) {
        throw error.within("occurredAt");
    }
    record.count = json::required<std::int64_t>(object, "count");
    record.opaqueIDs = json::required<ProviderDiagnosticsOpaqueIDs>(object, "opaqueIDs");
    return record;
}

ProviderDiagnosticsCollector::AggregateKey
ProviderDiagnosticsCollector::AggregateKey::of(const ProviderDiagnosticRecord& record)
{
    return {record.providerID, record.modelID, record.stage, record.safeCode, record.opaqueIDs};
}

size_t ProviderDiagnosticsCollector::AggregateKeyHash::operator()(const AggregateKey& key) const noexcept
{
    return platform::hashMembers(key.tie());
}

bool ProviderDiagnosticsCollector::record(const ProviderDiagnosticRecord& occurrence)
{
    auto key = AggregateKey::of(occurrence);
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) {
        if (static_cast<std::int64_t>(records_.size()) >= maximumRecords_)
            return false;
        records_.emplace(std::move(key), occurrence);
        return true;
    }
    auto& held = found->second;
    held.count += occurrence.count;
    held.occurredAt = std::max(held.occurredAt, occurrence.occurredAt);
    return true;
}

std::vector<ProviderDiagnosticRecord> ProviderDiagnosticsCollector::records() const
{
    std::lock_guard lock(mutex_);
    std::vector<ProviderDiagnosticRecord> copies;
    copies.reserve(records_.size());
    for (const auto& [key, record] : records_)
        copies.push_back(record);
    return copies;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ProviderDiagnosticsOpaqueIDs>::operator()(
    const velmora::providers::ProviderDiagnosticsOpaqueIDs& ids) const noexcept
{
    return velmora::platform::hashMembers(ids.tie());
}

// Equal dates hash alike: the hash of a double takes negative zero as zero.
size_t std::hash<velmora::providers::ProviderDiagnosticRecord>::operator()(
    const velmora::providers::ProviderDiagnosticRecord& record) const noexcept
{
    return velmora::platform::hashMembers(record.tie());
}
