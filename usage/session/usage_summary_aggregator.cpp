#include "usage/session/usage_summary_aggregator.hpp"

#include "platform/text/collation.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace velmora::usage {

using platform::text::canonicallyEqual;
using platform::text::nfcNormalized;
using Semantics = ProviderUsageValueSemantics;
using Status = ProviderUsageReportingStatus;

ProviderUsageMetricIdentity ProviderUsageMetricIdentity::of(const ProviderUsageDedupeIdentity& identity)
{
    return {identity.operationID, identity.attemptID,        identity.stage,  identity.providerID,
            identity.modelID,     identity.routeFingerprint, identity.metric, identity.unit};
}

bool operator==(const ProviderUsageMetricIdentity& a, const ProviderUsageMetricIdentity& b)
{
    return a.operationID == b.operationID && a.attemptID == b.attemptID && a.stage == b.stage &&
        canonicallyEqual(a.providerID.rawValue, b.providerID.rawValue) && canonicallyEqual(a.modelID, b.modelID) &&
        canonicallyEqual(a.routeFingerprint, b.routeFingerprint) && a.metric == b.metric && a.unit == b.unit;
}

std::size_t ProviderUsageMetricIdentityHash::operator()(const ProviderUsageMetricIdentity& identity) const noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, boost::hash<Uuid>{}(identity.operationID));
    boost::hash_combine(seed, boost::hash<Uuid>{}(identity.attemptID));
    boost::hash_combine(seed, static_cast<int>(identity.stage));
    boost::hash_combine(seed, nfcNormalized(identity.providerID.rawValue));
    boost::hash_combine(seed, nfcNormalized(identity.modelID));
    boost::hash_combine(seed, nfcNormalized(identity.routeFingerprint));
    boost::hash_combine(seed, static_cast<int>(identity.metric));
    boost::hash_combine(seed, static_cast<int>(identity.unit));
    return seed;
}

ProviderUsageSummaryAggregator::ProviderUsageSummaryAggregator(Uuid sessionID, Uuid assignmentID,
                                                               std::optional<std::int64_t> sessionEpoch, Date startedAt,
                                                               std::string disclaimerVersion)
    : sessionID_(sessionID), assignmentID_(assignmentID), sessionEpoch_(sessionEpoch), startedAt_(startedAt),
      disclaimerVersion_(std::move(disclaimerVersion))
{
}

void ProviderUsageSummaryAggregator::noteOperation(const ProviderUsageRecord& record)
{
    operationIDs_.insert(record.fields().operationID);
    attemptIDs_.insert(record.fields().attemptID);
    statuses_.push_back(record.fields().reportingStatus);
}

void ProviderUsageSummaryAggregator::ingest(const ProviderUsageRecord& record)
{
    const auto& f = record.fields();
    if (!isRuntimeOperationKind(f.operationKind))
        return;
    if (f.sessionID != sessionID_ || f.assignmentID != assignmentID_)
        return;
    if (sessionEpoch_ && f.sessionEpoch != sessionEpoch_)
        return;
    const auto identity = record.dedupeIdentity();
    if (!identity) {
        noteOperation(record);
        return;
    }
    const auto metric = ProviderUsageMetricIdentity::of(*identity);
    if (conflictingMetrics_.contains(metric))
        return;
    // Two authorities reporting one metric of one attempt: neither wins, for good.
    if (auto slot = authorityByMetric_.find(metric);
        slot != authorityByMetric_.end() && slot->second != f.authoritySlot) {
        if (auto held = identityByMetric_.find(metric); held != identityByMetric_.end())
            aggregates_.erase(held->second);
        conflictingMetrics_.insert(metric);
        authorityByMetric_.erase(metric);
        identityByMetric_.erase(metric);
        return;
    }
    authorityByMetric_.insert_or_assign(metric, f.authoritySlot);
    identityByMetric_.insert_or_assign(metric, *identity);

    const Decimal& value = *f.value;
    const auto eventKey = f.providerEventID ? std::optional(nfcNormalized(*f.providerEventID)) : std::nullopt;
    // Within one aggregator an event identifier carries one value of one identity.
    if (f.valueSemantics == Semantics::delta && eventKey) {
        if (auto bound = deltaEventsByID_.find(*eventKey); bound != deltaEventsByID_.end()) {
            if (!(bound->second.identity == *identity) || bound->second.value != value)
                return;
            if (!aggregates_.contains(*identity)) {
                noteOperation(record);
                return;
            }
        }
    }

    auto found = aggregates_.find(*identity);
    if (found == aggregates_.end()) {
        AggregateState state{record, value, f.usageSequence, {}};
        if (f.valueSemantics == Semantics::delta && eventKey) {
            state.deltaValuesByEventID.emplace(*eventKey, value);
            deltaEventsByID_.insert_or_assign(*eventKey, DeltaEventBinding{*identity, value});
        }
        aggregates_.emplace(*identity, std::move(state));
        noteOperation(record);
        return;
    }
    auto& state = found->second;
    if (state.record.fields().valueSemantics != f.valueSemantics)
        return;
    switch (f.valueSemantics) {
    case Semantics::terminalTotal:
        // A repeat counts; another total is dropped and the first stays.
        if (value == state.value)
            noteOperation(record);
        return;
    case Semantics::cumulativeSnapshot:
        if (!f.usageSequence || !state.cumulativeSequence)
            return;
        if (*f.usageSequence < *state.cumulativeSequence) {
            noteOperation(record);  // stale: counted, changes nothing
        } else if (*f.usageSequence == *state.cumulativeSequence) {
            if (value == state.value)
                noteOperation(record);
        } else {
            state.record = record;
            state.value = value;
            state.cumulativeSequence = f.usageSequence;
            noteOperation(record);
        }
        return;
    case Semantics::delta: {
        if (!eventKey)
            return;
        if (auto known = state.deltaValuesByEventID.find(*eventKey); known != state.deltaValuesByEventID.end()) {
            if (known->second == value)
                noteOperation(record);
            return;
        }
        const Decimal sum = state.value + value;
        if (!isFinite(sum) || sum < 0)
            return;
        state.deltaValuesByEventID.emplace(*eventKey, value);
        state.value = sum;
        deltaEventsByID_.insert_or_assign(*eventKey, DeltaEventBinding{*identity, value});
        noteOperation(record);
        return;
    }
    }
}

SessionUsageSummary ProviderUsageSummaryAggregator::summary(std::optional<Date> endedAt) const
{
    struct Sorted {
        std::array<std::string, 8> key;
        SessionUsageSummaryEntry entry;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(aggregates_.size());
    for (const auto& [identity, state] : aggregates_) {
        const auto& r = state.record.fields();
        if (!r.metric || !r.unit)
            continue;
        auto entry =
            SessionUsageSummaryEntry::make({r.profileID, r.profileRevision, r.routeFingerprint, r.stage, r.providerID,
                                            r.modelID, *r.metric, *r.unit, state.value, r.source});
        if (!entry)
            continue;
        // Plain text order of the normalised texts; the revision compares as its decimal digits.
        std::array<std::string, 8> key{
            std::string(toString(r.stage)),      nfcNormalized(r.providerID.rawValue), nfcNormalized(r.modelID),
            nfcNormalized(r.routeFingerprint),   std::string(toString(*r.metric)),     std::string(toString(*r.unit)),
            nfcNormalized(r.profileID.rawValue), std::to_string(r.profileRevision),
        };
        sorted.push_back({std::move(key), std::move(*entry)});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) { return a.key < b.key; });

    SessionUsageSummary summary;
    summary.sessionID = sessionID_;
    summary.assignmentID = assignmentID_;
    summary.startedAt = startedAt_;
    summary.endedAt = endedAt;
    for (auto& item : sorted)
        summary.entries.push_back(std::move(item.entry));
    summary.operationCount = static_cast<std::int64_t>(operationIDs_.size());
    summary.requestCount = static_cast<std::int64_t>(attemptIDs_.size());
    summary.retryCount = std::max<std::int64_t>(0, summary.requestCount - summary.operationCount);
    const std::set<Status> distinct(statuses_.begin(), statuses_.end());
    if (distinct.empty() || distinct == std::set{Status::notProvided})
        summary.availability = SessionUsageAvailability::notProvided;
    else if (distinct == std::set{Status::reported})
        summary.availability = SessionUsageAvailability::available;
    else if (distinct == std::set{Status::unavailable})
        summary.availability = SessionUsageAvailability::unavailable;
    else
        summary.availability = SessionUsageAvailability::partiallyAvailable;
    summary.disclaimerVersion = disclaimerVersion_;
    return summary;
}

}  // namespace velmora::usage
