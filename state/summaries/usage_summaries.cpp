#include "state/summaries/usage_summaries.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <algorithm>

namespace velmora::state {

using usage::ProviderUsageMetric;

std::string_view usageMetricLabel(ProviderUsageMetric metric)
{
    switch (metric) {
    case ProviderUsageMetric::inputTokens: return "輸入 token";
    case ProviderUsageMetric::outputTokens: return "輸出 token";
    case ProviderUsageMetric::cachedInputTokens: return "快取輸入 token";
    case ProviderUsageMetric::audioUnits: return "音訊單位";
    case ProviderUsageMetric::audioDuration: return "音訊時間";
    case ProviderUsageMetric::promptEvalCount: return "提示評估次數";
    case ProviderUsageMetric::promptEvalDuration: return "提示評估時間";
    case ProviderUsageMetric::evalCount: return "評估次數";
    case ProviderUsageMetric::evalDuration: return "評估時間";
    case ProviderUsageMetric::loadDuration: return "載入時間";
    case ProviderUsageMetric::totalDuration: return "總時間";
    }
    return {};
}

std::string_view CloudUsageDisplayEntry::metricLabel() const { return usageMetricLabel(metric); }

std::optional<CloudUsageDisplaySummary> makeCloudUsageDisplaySummary(const usage::SessionUsageSummary& summary,
                                                                     const SessionUsageStageIdentities& identities)
{
    const auto found = identities.find(summary.assignmentID);
    if (found == identities.end())
        return std::nullopt;
    const auto& identity = found->second;
    if (identity.sessionID != summary.sessionID)
        return std::nullopt;
    if (identity.executionLocation != models::ExecutionLocation::cloudService &&
        identity.processingBoundary != providers::ProcessingBoundary::publicCloud)
        return std::nullopt;

    CloudUsageDisplaySummary card{
        .sessionID = summary.sessionID,
        .assignmentID = summary.assignmentID,
        .stage = identity.stage,
        .providerID = identity.providerID,
        .providerDisplayName = identity.providerDisplayName,
        .modelID = identity.modelID,
        .processingBoundary = identity.processingBoundary,
        .boundarySummary = identity.boundarySummary,
        .startedAt = summary.startedAt,
        .endedAt = summary.endedAt,
        .entries = {},
        .operationCount = summary.operationCount,
        .requestCount = summary.requestCount,
        .retryCount = summary.retryCount,
        .availability = summary.availability,
        .disclaimerVersion = summary.disclaimerVersion,
    };
    const auto prefix = platform::uuidString(summary.assignmentID) + "|";
    for (const auto& entry : summary.entries) {
        const auto& fields = entry.fields();
        if (fields.profileID != identity.profileID || fields.profileRevision != identity.profileRevision ||
            fields.stage != identity.stage || fields.providerID != identity.providerID ||
            fields.modelID != identity.modelID || fields.routeFingerprint != identity.routeFingerprint)
            continue;
        card.entries.push_back(CloudUsageDisplayEntry{
            .id = prefix + std::to_string(card.entries.size()),
            .profileID = fields.profileID,
            .profileRevision = fields.profileRevision,
            .stage = fields.stage,
            .providerID = fields.providerID,
            .providerDisplayName = identity.providerDisplayName,
            .modelID = fields.modelID,
            .processingBoundary = identity.processingBoundary,
            .boundarySummary = identity.boundarySummary,
            .routeFingerprint = fields.routeFingerprint,
            .metric = fields.metric,
            .unit = fields.unit,
            .value = fields.value,
            .source = fields.source,
        });
    }
    return card;
}

bool usageCardPrecedes(const CloudUsageDisplaySummary& a, const CloudUsageDisplaySummary& b)
{
    if (a.startedAt != b.startedAt)
        return a.startedAt < b.startedAt;
    return models::toString(a.stage) < models::toString(b.stage);
}

std::vector<CloudUsageDisplaySummary>
cloudUsageDisplaySummaries(const std::vector<usage::SessionUsageSummary>& summaries,
                           const SessionUsageStageIdentities& identities)
{
    std::vector<CloudUsageDisplaySummary> cards;
    for (const auto& summary : summaries)
        if (auto card = makeCloudUsageDisplaySummary(summary, identities))
            cards.push_back(std::move(*card));
    std::ranges::stable_sort(cards, usageCardPrecedes);
    return cards;
}

const std::vector<usage::SessionUsageSummary>& displayedSessionUsageSummaries(const AppStateModel& model)
{
    return model.isCapturing() ? model.activeSessionUsageSummaries() : model.recentSessionUsageSummaries();
}

const SessionUsageStageIdentities& displayedSessionUsageStageIdentities(const AppStateModel& model)
{
    return model.isCapturing() ? model.activeSessionUsageStageIdentities() : model.recentSessionUsageStageIdentities();
}

const std::vector<AppStateProperty>& displayedSessionUsageReads()
{
    static const std::vector reads{AppStateProperty::isCapturing, AppStateProperty::activeSessionUsageSummaries,
                                   AppStateProperty::recentSessionUsageSummaries,
                                   AppStateProperty::activeSessionUsageStageIdentities,
                                   AppStateProperty::recentSessionUsageStageIdentities};
    return reads;
}

}  // namespace velmora::state
