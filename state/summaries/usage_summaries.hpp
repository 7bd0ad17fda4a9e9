// The settings window's usage cards: one per cloud stage of the running or the last session, each
// holding the values its provider reported, labelled with what the stage used. Pure functions over
// the stored usage summaries and stage identities.
#pragma once

#include "state/model/app_state_model.hpp"
#include "state/records/usage_identity.hpp"
#include "usage/session/session_usage_summary.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state {

// One usage value of a cloud stage.
struct CloudUsageDisplayEntry {
    // The card's assignment as upper-case UUID text, "|", and the entry's place among the kept ones.
    std::string id;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string boundarySummary;
    std::string routeFingerprint;
    usage::ProviderUsageMetric metric = usage::ProviderUsageMetric::inputTokens;
    usage::ProviderUsageUnit unit = usage::ProviderUsageUnit::token;
    usage::Decimal value;
    usage::ProviderUsageSource source = usage::ProviderUsageSource::providerResponse;

    std::string_view metricLabel() const;

    friend bool operator==(const CloudUsageDisplayEntry&, const CloudUsageDisplayEntry&) = default;
};

// The usage card of one cloud stage of one caption session.
struct CloudUsageDisplaySummary {
    platform::Uuid sessionID{};
    platform::Uuid assignmentID{};
    models::ModelStage stage = models::ModelStage::transcription;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string boundarySummary;
    Date startedAt;
    std::optional<Date> endedAt;
    std::vector<CloudUsageDisplayEntry> entries;
    std::int64_t operationCount = 0;
    std::int64_t requestCount = 0;
    std::int64_t retryCount = 0;
    usage::SessionUsageAvailability availability = usage::SessionUsageAvailability::notProvided;
    std::string disclaimerVersion;

    const platform::Uuid& id() const { return assignmentID; }

    friend bool operator==(const CloudUsageDisplaySummary&, const CloudUsageDisplaySummary&) = default;
};

// "輸入 token", "音訊時間", ...
std::string_view usageMetricLabel(usage::ProviderUsageMetric metric);

// The card of a summary whose assignment has an identity of the same session that ran as a cloud
// service or on the public cloud; nothing otherwise. Only entries that name exactly what the
// identity used are kept.
std::optional<CloudUsageDisplaySummary> makeCloudUsageDisplaySummary(const usage::SessionUsageSummary& summary,
                                                                     const SessionUsageStageIdentities& identities);

// Earlier start first; at equal starts transcription before translation.
bool usageCardPrecedes(const CloudUsageDisplaySummary& a, const CloudUsageDisplaySummary& b);

// The cards of the summaries that make one, in that order (stable).
std::vector<CloudUsageDisplaySummary>
cloudUsageDisplaySummaries(const std::vector<usage::SessionUsageSummary>& summaries,
                           const SessionUsageStageIdentities& identities);

// The usage lists the settings window shows: the running session's while capturing, else the
// last session's.
const std::vector<usage::SessionUsageSummary>& displayedSessionUsageSummaries(const AppStateModel& model);
const SessionUsageStageIdentities& displayedSessionUsageStageIdentities(const AppStateModel& model);
// The properties the two read.
const std::vector<AppStateProperty>& displayedSessionUsageReads();

}  // namespace velmora::state
