#include "usage/pricing/pricing_aliases.hpp"

#include "platform/text/collation.hpp"

namespace velmora::usage {

using platform::text::nfcNormalized;

PricingModelAliasTable::PricingModelAliasTable(std::string version, std::vector<PricingModelAlias> rows)
    : version_(std::move(version)), rows_(std::move(rows))
{
    for (const auto& row : rows_)
        mappings_[nfcNormalized(row.providerID.rawValue)].emplace(nfcNormalized(row.modelID), row.sourceModelKey);
}

const PricingModelAliasTable& PricingModelAliasTable::builtIn()
{
    static const PricingModelAliasTable table = [] {
        std::vector<PricingModelAlias> rows;
        const providers::ProviderID openAI{std::string(providers::providerIDs::openAIOfficial)};
        for (const char* model :
             {"gpt-5.6", "gpt-5.4-mini", "gpt-5-mini", "gpt-5-2025-08-07", "gpt-realtime-whisper",
              "gpt-4o-mini-transcribe-2025-12-15", "gpt-4.1-nano-2025-04-14", "gpt-4o", "gpt-4o-mini",
              "gpt-4o-realtime-preview", "gpt-4o-mini-realtime-preview", "gpt-4o-transcribe", "gpt-4o-mini-transcribe",
              "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "whisper-1"})
            rows.push_back({openAI, model, model});
        const providers::ProviderID gemini{std::string(providers::providerIDs::geminiOfficial)};
        for (const char* model :
             {"gemini-3.6-flash", "gemini-3.5-flash", "gemini-3.5-flash-lite", "gemini-3.1-flash-lite",
              "gemini-3.1-pro-preview", "gemini-3-flash-preview", "gemini-2.0-flash", "gemini-2.0-flash-lite",
              "gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-2.5-pro"})
            rows.push_back({gemini, model, std::string("gemini/") + model});
        return PricingModelAliasTable("pricing-alias-v3", std::move(rows));
    }();
    return table;
}

std::optional<std::string> PricingModelAliasTable::sourceModelKey(const providers::ProviderID& providerID,
                                                                  std::string_view modelID) const
{
    if (modelID.empty() || modelID.size() > 512 || mappings_.empty())
        return std::nullopt;
    const auto provider = mappings_.find(nfcNormalized(providerID.rawValue));
    if (provider == mappings_.end() || provider->second.empty())
        return std::nullopt;
    const auto key = provider->second.find(nfcNormalized(modelID));
    if (key == provider->second.end())
        return std::nullopt;
    return key->second;
}

std::string_view conditionLabel(PricingCondition condition)
{
    switch (condition) {
    case PricingCondition::standard: return {};
    case PricingCondition::batch: return "Batch";
    case PricingCondition::priority: return "Priority";
    case PricingCondition::longContext: return "Long context";
    case PricingCondition::cacheRead: return "Cache read";
    case PricingCondition::cacheWrite: return "Cache write";
    }
    return {};
}

std::string PricingDisplayRow::id() const
{
    return std::string(json::enumToString(metric)) + "|" + std::string(json::enumToString(condition));
}

std::string PricingDisplayRow::displayLabel() const
{
    std::string label(displayName(metric));
    if (condition != PricingCondition::standard)
        label += "（" + std::string(conditionLabel(condition)) + "）";
    return label;
}

std::string ModelPricingDisplaySummary::id() const
{
    return profileID.rawValue + "|" + std::string(json::enumToString(stage));
}

std::optional<ModelPricingDisplaySummary>
pricingDisplaySummary(const models::ModelProfile& profile, models::ModelStage stage,
                      const std::optional<PricingSnapshot>& snapshot, bool isRefreshing,
                      const PricingModelAliasTable& aliases, const PricingOrigins& origins)
{
    if (profile.executionLocation != models::ExecutionLocation::cloudService)
        return std::nullopt;
    const auto* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr)
        return std::nullopt;
    ModelPricingDisplaySummary summary;
    summary.profileID = profile.id;
    summary.stage = stage;
    summary.providerID = profile.providerID;
    summary.modelID = configuration->modelID;
    summary.isRefreshing = isRefreshing;
    if (!snapshot) {
        summary.state = isRefreshing ? PricingDisplayState::refreshing : PricingDisplayState::noValidSnapshot;
        summary.sourceURL = PricingSourceIdentity::liteLLM(origins).browserURL;
        return summary;
    }
    const PricingModelPrice* record = nullptr;
    if (auto key = aliases.sourceModelKey(profile.providerID, configuration->modelID))
        record = snapshot->record(*key);
    if (record != nullptr && !record->prices.empty()) {
        for (const auto& price : record->prices)
            summary.rows.push_back({price.metric, price.unit, price.condition, price.amountUSD});
        summary.state = snapshot->freshness == PricingSnapshotFreshness::fresh ? PricingDisplayState::freshValid
                                                                               : PricingDisplayState::staleValid;
    } else {
        summary.state = PricingDisplayState::noMatchingRecord;
    }
    summary.dataDate = snapshot->version.dataDate;
    summary.lastSuccessfulRefreshAt = snapshot->lastSuccessfulRefreshAt;
    summary.sourceURL = snapshot->identity.source.browserURL;
    return summary;
}

}  // namespace velmora::usage
