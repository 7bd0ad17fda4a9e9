// The usage sink of one caption session: accepts a record only for this session, its current
// epoch and the stage assignment it resolved, hands it to that stage's aggregator, and after the
// session stops keeps the frozen summaries and ignores everything else.
//
// A serial actor; its aggregators are plain objects used only on its strand, so a call never
// suspends half way and a second freeze returns the same summaries as the first.
#pragma once

#include "providers/registry/resolved_provider_context.hpp"
#include "runtime/executors.hpp"
#include "usage/records/provider_usage_sink.hpp"
#include "usage/session/usage_summary_aggregator.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::usage {

class SessionProviderUsageCollector final : public runtime::Actor,
                                            public ProviderUsageSink,
                                            public std::enable_shared_from_this<SessionProviderUsageCollector> {
public:
    enum class LifecycleCase { active, inactive, retired };
    struct Lifecycle {
        LifecycleCase state = LifecycleCase::inactive;
        std::int64_t sessionEpoch = 0;  // of an active collector
    };

    using SnapshotsByStage = std::map<models::ModelStage, providers::ResolvedStageSnapshot>;

    static std::shared_ptr<SessionProviderUsageCollector> make(runtime::Executor executor, Uuid sessionID,
                                                               Date startedAt, SnapshotsByStage snapshotsByStage);

    // Once per session, before capture starts; a negative epoch, a second call and a call after
    // freezing change nothing.
    runtime::Awaitable<void> beginSession(std::int64_t sessionEpoch);
    // Drops the record silently unless it belongs to this session, epoch and stage assignment.
    runtime::Awaitable<void> record(ProviderUsageRecord record) override;
    // The first call fixes the summaries (transcription's first); every later call returns them again.
    runtime::Awaitable<std::vector<SessionUsageSummary>> freezeSummaries(Date endedAt);
    // The frozen summaries, or live ones without an end date while active, or none.
    runtime::Awaitable<std::vector<SessionUsageSummary>> currentSummaries();
    // One summary per aggregator, transcription first; changes nothing.
    runtime::Awaitable<std::vector<SessionUsageSummary>> summaries(std::optional<Date> endedAt);

    runtime::Awaitable<Lifecycle> lifecycle();

private:
    SessionProviderUsageCollector(runtime::Executor executor, Uuid sessionID, Date startedAt,
                                  SnapshotsByStage snapshotsByStage);

    void route(const ProviderUsageRecord& record);
    std::vector<SessionUsageSummary> summariesNow(std::optional<Date> endedAt) const;

    const Uuid sessionID_;
    const Date startedAt_;
    const SnapshotsByStage snapshotsByStage_;
    Lifecycle lifecycle_;
    std::map<models::ModelStage, ProviderUsageSummaryAggregator> aggregators_;
    std::optional<std::vector<SessionUsageSummary>> frozenSummaries_;
};

}  // namespace velmora::usage
