// Provider failures described by identifiers and codes alone, aggregated by what failed and the
// work around it. A record holds no message, address, credential or content.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/failure/failure_code.hpp"
#include "providers/identity/provider_id.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace velmora::providers {

// The correlation identifiers of a record; each one optional.
struct ProviderDiagnosticsOpaqueIDs {
    std::optional<models::ModelProfileID> profileID;
    std::optional<Uuid> sessionID;
    std::optional<Uuid> assignmentID;
    std::optional<Uuid> operationID;
    std::optional<Uuid> attemptID;
    std::optional<Uuid> workID;
    std::optional<Uuid> validationIntentID;
    std::optional<Uuid> semanticProbeOperationID;
    std::optional<Uuid> credentialLeaseID;

    auto tie() const
    {
        return std::tie(profileID, sessionID, assignmentID, operationID, attemptID, workID, validationIntentID,
                        semanticProbeOperationID, credentialLeaseID);
    }
    friend bool operator==(const ProviderDiagnosticsOpaqueIDs& a, const ProviderDiagnosticsOpaqueIDs& b)
    {
        return a.tie() == b.tie();
    }
};

// One aggregated provider failure.
struct ProviderDiagnosticRecord {
    ProviderID providerID;
    std::string modelID;
    models::ModelStage stage = models::ModelStage::translation;
    ModelProviderFailureCode safeCode = ModelProviderFailureCode::genericProviderFailure;
    Date occurredAt;
    std::int64_t count = 1;
    ProviderDiagnosticsOpaqueIDs opaqueIDs;

    auto tie() const { return std::tie(providerID, modelID, stage, safeCode, occurredAt, count, opaqueIDs); }
    friend bool operator==(const ProviderDiagnosticRecord& a, const ProviderDiagnosticRecord& b)
    {
        return a.tie() == b.tie();
    }
};

// Identifiers as standard hyphenated UUID text, absent ones left out; reading takes a missing key
// and a null alike and refuses any other text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderDiagnosticsOpaqueIDs& ids);
ProviderDiagnosticsOpaqueIDs tag_invoke(const boost::json::value_to_tag<ProviderDiagnosticsOpaqueIDs>&,
                                        const boost::json::value& jv);
// All seven members, always written and required on reading; `occurredAt` as ISO-8601 text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderDiagnosticRecord& record);
ProviderDiagnosticRecord tag_invoke(const boost::json::value_to_tag<ProviderDiagnosticRecord>&,
                                    const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderDiagnosticsOpaqueIDs> {
    size_t operator()(const velmora::providers::ProviderDiagnosticsOpaqueIDs& ids) const noexcept;
};

template <>
struct std::hash<velmora::providers::ProviderDiagnosticRecord> {
    size_t operator()(const velmora::providers::ProviderDiagnosticRecord& record) const noexcept;
};

namespace velmora::providers {

// Holds diagnostic records aggregated by key, at most `maximumRecords` of them. Nothing in the
// application feeds or reads one yet.
class ProviderDiagnosticsCollector {
public:
    // What failed and the work around it; the time and the count lie outside the key.
    struct AggregateKey {
        ProviderID providerID;
        std::string modelID;
        models::ModelStage stage = models::ModelStage::translation;
        ModelProviderFailureCode safeCode = ModelProviderFailureCode::genericProviderFailure;
        ProviderDiagnosticsOpaqueIDs opaqueIDs;

        static AggregateKey of(const ProviderDiagnosticRecord& record);
        auto tie() const { return std::tie(providerID, modelID, stage, safeCode, opaqueIDs); }
        friend bool operator==(const AggregateKey& a, const AggregateKey& b) { return a.tie() == b.tie(); }
    };
    struct AggregateKeyHash {
        size_t operator()(const AggregateKey& key) const noexcept;
    };

    explicit ProviderDiagnosticsCollector(std::int64_t maximumRecords) : maximumRecords_(maximumRecords) { }

    std::int64_t maximumRecords() const { return maximumRecords_; }

    // Adds the occurrences to the record of the same key, which keeps the latest time; a new key
    // is refused (false) while the collector is full.
    bool record(const ProviderDiagnosticRecord& occurrence);

    // Copies of the records held, in no particular order.
    std::vector<ProviderDiagnosticRecord> records() const;

private:
    const std::int64_t maximumRecords_;
    mutable std::mutex mutex_;
    std::unordered_map<AggregateKey, ProviderDiagnosticRecord, AggregateKeyHash> records_;
};

}  // namespace velmora::providers
