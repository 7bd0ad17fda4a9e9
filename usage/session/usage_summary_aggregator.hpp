// Folds the usage records of one stage of one session into running values, one per dedupe
// identity, so that a value reported twice, replayed, late, out of sequence or by two authorities
// counts at most once; and builds the stage's summary on request.
//
// A plain object: only its session's collector reaches it, on the collector's strand.
#pragma once

#include "usage/records/provider_usage_record.hpp"
#include "usage/session/session_usage_summary.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::usage {

// One metric of one attempt whichever authority reports it: the dedupe identity without its slot.
struct ProviderUsageMetricIdentity {
    Uuid operationID{};
    Uuid attemptID{};
    models::ModelStage stage = models::ModelStage::translation;
    providers::ProviderID providerID;
    std::string modelID;
    std::string routeFingerprint;
    ProviderUsageMetric metric = ProviderUsageMetric::inputTokens;
    ProviderUsageUnit unit = ProviderUsageUnit::token;

    static ProviderUsageMetricIdentity of(const ProviderUsageDedupeIdentity& identity);
    friend bool operator==(const ProviderUsageMetricIdentity& a, const ProviderUsageMetricIdentity& b);
};

struct ProviderUsageMetricIdentityHash {
    std::size_t operator()(const ProviderUsageMetricIdentity& identity) const noexcept;
};

class ProviderUsageSummaryAggregator {
public:
    ProviderUsageSummaryAggregator(Uuid sessionID, Uuid assignmentID, std::optional<std::int64_t> sessionEpoch,
                                   Date startedAt, std::string disclaimerVersion);

    // Takes a record that already passed validation; never fails, every rejection is silent.
    void ingest(const ProviderUsageRecord& record);

    // Reads the state without changing it.
    SessionUsageSummary summary(std::optional<Date> endedAt) const;

private:
    struct DeltaEventBinding {
        ProviderUsageDedupeIdentity identity;
        Decimal value;
    };
    struct AggregateState {
        ProviderUsageRecord record;  // labels the entry
        Decimal value;
        std::optional<std::int64_t> cumulativeSequence;
        std::unordered_map<std::string, Decimal> deltaValuesByEventID;  // keyed by the identifier's NFC form
    };

    void noteOperation(const ProviderUsageRecord& record);

    Uuid sessionID_;
    Uuid assignmentID_;
    std::optional<std::int64_t> sessionEpoch_;
    Date startedAt_;
    std::string disclaimerVersion_;

    std::unordered_map<ProviderUsageDedupeIdentity, AggregateState> aggregates_;
    std::unordered_map<std::string, DeltaEventBinding> deltaEventsByID_;  // keyed by NFC form
    std::unordered_map<ProviderUsageMetricIdentity, ProviderUsageAuthoritySlot, ProviderUsageMetricIdentityHash>
        authorityByMetric_;
    std::unordered_map<ProviderUsageMetricIdentity, ProviderUsageDedupeIdentity, ProviderUsageMetricIdentityHash>
        identityByMetric_;
    std::unordered_set<ProviderUsageMetricIdentity, ProviderUsageMetricIdentityHash> conflictingMetrics_;
    std::unordered_set<Uuid, boost::hash<Uuid>> operationIDs_;
    std::unordered_set<Uuid, boost::hash<Uuid>> attemptIDs_;
    std::vector<ProviderUsageReportingStatus> statuses_;
};

}  // namespace velmora::usage
