#include "usage/session/session_usage_collector.hpp"

#include "platform/text/collation.hpp"

namespace velmora::usage {

using platform::text::canonicallyEqual;

std::shared_ptr<SessionProviderUsageCollector> SessionProviderUsageCollector::make(runtime::Executor executor,
                                                                                   Uuid sessionID, Date startedAt,
                                                                                   SnapshotsByStage snapshotsByStage)
{
    return std::shared_ptr<SessionProviderUsageCollector>(
        new SessionProviderUsageCollector(std::move(executor), sessionID, startedAt, std::move(snapshotsByStage)));
}

SessionProviderUsageCollector::SessionProviderUsageCollector(runtime::Executor executor, Uuid sessionID, Date startedAt,
                                                             SnapshotsByStage snapshotsByStage)
    : Actor(std::move(executor)), sessionID_(sessionID), startedAt_(startedAt),
      snapshotsByStage_(std::move(snapshotsByStage))
{
}

runtime::Awaitable<void> SessionProviderUsageCollector::beginSession(std::int64_t sessionEpoch)
{
    return onStrand([self = shared_from_this(), sessionEpoch]() -> runtime::Awaitable<void> {
        // Beginning twice, or with another epoch, is outside the contract and changes nothing.
        if (sessionEpoch < 0 || self->lifecycle_.state != LifecycleCase::inactive)
            co_return;
        std::map<models::ModelStage, ProviderUsageSummaryAggregator> aggregators;
        for (const auto& [stage, snapshot] : self->snapshotsByStage_)
            aggregators.emplace(stage,
                                ProviderUsageSummaryAggregator(
                                    self->sessionID_, snapshot.assignment.assignmentID, sessionEpoch, self->startedAt_,
                                    std::string(SessionUsageSummary::currentDisclaimerVersion)));
        self->aggregators_ = std::move(aggregators);
        self->lifecycle_ = {LifecycleCase::active, sessionEpoch};
    });
}

runtime::Awaitable<void> SessionProviderUsageCollector::record(ProviderUsageRecord record)
{
    return onStrand([self = shared_from_this(), record = std::move(record)]() -> runtime::Awaitable<void> {
        self->route(record);
        co_return;
    });
}

void SessionProviderUsageCollector::route(const ProviderUsageRecord& record)
{
    const auto& f = record.fields();
    if (lifecycle_.state != LifecycleCase::active)
        return;
    if (!isRuntimeOperationKind(f.operationKind))
        return;
    if (f.sessionID != sessionID_ || f.sessionEpoch != lifecycle_.sessionEpoch)
        return;
    const auto snapshot = snapshotsByStage_.find(f.stage);
    if (snapshot == snapshotsByStage_.end())
        return;
    const auto& assignment = snapshot->second.assignment;
    if (f.assignmentID != assignment.assignmentID)
        return;
    if (!canonicallyEqual(f.profileID.rawValue, assignment.profileID.rawValue) ||
        f.profileRevision != assignment.profileRevision ||
        !canonicallyEqual(f.providerID.rawValue, assignment.providerID.rawValue) ||
        !canonicallyEqual(f.modelID, assignment.modelID) ||
        !canonicallyEqual(f.routeFingerprint, assignment.capabilityFingerprint))
        return;
    auto aggregator = aggregators_.find(f.stage);
    if (aggregator == aggregators_.end())
        return;
    aggregator->second.ingest(record);
}

std::vector<SessionUsageSummary> SessionProviderUsageCollector::summariesNow(std::optional<Date> endedAt) const
{
    std::vector<SessionUsageSummary> result;
    result.reserve(2);
    for (const auto stage : models::allModelStages)
        if (auto aggregator = aggregators_.find(stage); aggregator != aggregators_.end())
            result.push_back(aggregator->second.summary(endedAt));
    return result;
}

runtime::Awaitable<std::vector<SessionUsageSummary>> SessionProviderUsageCollector::freezeSummaries(Date endedAt)
{
    return onStrand([self = shared_from_this(), endedAt]() -> runtime::Awaitable<std::vector<SessionUsageSummary>> {
        if (self->frozenSummaries_)
            co_return *self->frozenSummaries_;
        const bool wasActive = self->lifecycle_.state == LifecycleCase::active;
        self->lifecycle_ = {LifecycleCase::retired, 0};
        self->frozenSummaries_ = wasActive ? self->summariesNow(endedAt) : std::vector<SessionUsageSummary>{};
        self->aggregators_.clear();
        co_return *self->frozenSummaries_;
    });
}

runtime::Awaitable<std::vector<SessionUsageSummary>> SessionProviderUsageCollector::currentSummaries()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<std::vector<SessionUsageSummary>> {
        if (self->frozenSummaries_)
            co_return *self->frozenSummaries_;
        if (self->lifecycle_.state == LifecycleCase::active)
            co_return self->summariesNow(std::nullopt);
        co_return std::vector<SessionUsageSummary>{};
    });
}

runtime::Awaitable<std::vector<SessionUsageSummary>>
SessionProviderUsageCollector::summaries(std::optional<Date> endedAt)
{
    return onStrand([self = shared_from_this(), endedAt]() -> runtime::Awaitable<std::vector<SessionUsageSummary>> {
        co_return self->summariesNow(endedAt);
    });
}

runtime::Awaitable<SessionProviderUsageCollector::Lifecycle> SessionProviderUsageCollector::lifecycle()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<Lifecycle> { co_return self->lifecycle_; });
}

}  // namespace velmora::usage
