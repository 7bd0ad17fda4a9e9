// Which price table key stands for a provider's model identifier (only the providers whose prices
// the application shows have rows), and the price display of one stage of a profile built from the
// current snapshot.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "providers/identity/provider_id.hpp"
#include "usage/pricing/pricing_snapshot.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::usage {

struct PricingModelAlias {
    providers::ProviderID providerID;
    std::string modelID;  // as the provider names it
    std::string sourceModelKey;  // the price table's member name
};

class PricingModelAliasTable {
public:
    PricingModelAliasTable(std::string version, std::vector<PricingModelAlias> rows);

    // "pricing-alias-v3": OpenAI's and Gemini's models, each listed explicitly.
    static const PricingModelAliasTable& builtIn();

    const std::string& version() const { return version_; }
    const std::vector<PricingModelAlias>& rows() const { return rows_; }

    // The key for a model identifier exactly as passed (no trimming, case folding or prefix
    // removal; canonically equivalent spellings match); nothing for an empty identifier, one of
    // more than 512 UTF-8 bytes, or a provider or model without a row.
    std::optional<std::string> sourceModelKey(const providers::ProviderID& providerID, std::string_view modelID) const;

private:
    std::string version_;
    std::vector<PricingModelAlias> rows_;
    // NFC provider -> NFC model identifier -> key.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> mappings_;
};

// The label of a special condition in price rows ("Cache read"); empty for the standard one.
std::string_view conditionLabel(PricingCondition condition);

struct PricingDisplayRow {
    PricingMetric metric = PricingMetric::inputTokens;
    PricingUnit unit = PricingUnit::usdPerMillionTokens;
    PricingCondition condition = PricingCondition::standard;
    Decimal amountUSD;

    // The metric and condition raw values joined by "|"; rows differing only in unit share it.
    std::string id() const;
    // The metric's name, followed by a special condition's label in fullwidth parentheses.
    std::string displayLabel() const;

    friend bool operator==(const PricingDisplayRow&, const PricingDisplayRow&) = default;
};

struct ModelPricingDisplaySummary {
    models::ModelProfileID profileID;
    models::ModelStage stage = models::ModelStage::translation;
    providers::ProviderID providerID;
    std::string modelID;
    PricingDisplayState state = PricingDisplayState::noValidSnapshot;
    std::vector<PricingDisplayRow> rows;
    std::optional<Date> dataDate;
    std::optional<Date> lastSuccessfulRefreshAt;
    std::string sourceURL;
    bool isRefreshing = false;

    // The profile identifier and the stage's raw value joined by "|".
    std::string id() const;

    friend bool operator==(const ModelPricingDisplaySummary&, const ModelPricingDisplaySummary&) = default;
};

// The prices shown beside a stage of a profile: nothing unless the profile runs as a cloud service
// and configures the stage; otherwise the state, rows, dates and source link that follow from the
// current snapshot (if any) and whether a refresh runs.
std::optional<ModelPricingDisplaySummary>
pricingDisplaySummary(const models::ModelProfile& profile, models::ModelStage stage,
                      const std::optional<PricingSnapshot>& snapshot, bool isRefreshing,
                      const PricingModelAliasTable& aliases = PricingModelAliasTable::builtIn(),
                      const PricingOrigins& origins = PricingOrigins::publicSite());

}  // namespace velmora::usage
