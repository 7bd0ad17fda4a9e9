// The reference prices of the model windows as texts: the compact block under a cloud stage, the
// price tail of a next-session picker option and the editor's price card. Amounts are the exact
// decimal's plain text; a stage without rows says so and never shows a price of 0.
#pragma once

#include "state/presentation/settings/usage_prices_texts.hpp"
#include "state/summaries/model_summaries.hpp"
#include "usage/pricing/pricing_aliases.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::model_settings {

using settings::DateText;

// "語音識別" or "翻譯".
std::string_view stageName(models::ModelStage stage);

// "USD／1M tokens" and the other units, with the fullwidth solidus.
std::string_view pricingUnitText(usage::PricingUnit unit);
// The decimal's plain text ("0.000015"): no rounding, grouping or exponent.
std::string pricingAmountText(const usage::Decimal& amount);

inline constexpr std::string_view freshPriceSymbol = "dollarsign.circle";
inline constexpr std::string_view stalePriceSymbol = "clock.arrow.circlepath";

// The compact block under a cloud stage of the list and of the next-session section.
struct PricingListLines {
    std::string header;  // "語音識別價格：價格資料已更新"
    std::string_view symbol;
    bool isWarning = false;  // orange
    bool showsProgress = false;
    // At most four price lines, then the count of the rest.
    std::vector<std::string> lines;

    friend bool operator==(const PricingListLines&, const PricingListLines&) = default;
};
PricingListLines pricingListLines(const usage::ModelPricingDisplaySummary& summary);

// A picker option: the summary's accessible text, then " — 價格：" and the price tail when the
// profile has prices for the stage.
std::string selectionOptionText(const ModelSelectionSummary& summary,
                                const std::optional<usage::ModelPricingDisplaySummary>& pricing);

inline constexpr std::string_view noDisplayablePriceText = "未提供可顯示的價格；此狀態不代表 USD 0 或免費。";
inline constexpr std::string_view pricingSourceLinkTitle = "檢視 LiteLLM 固定來源";

// One stage's card in the profile editor's "雲端模型價格" section.
struct EditorPriceCardLines {
    std::string header;  // "翻譯 · gpt-4o-mini"
    bool showsProgress = false;
    std::string status;
    bool statusIsWarning = false;
    // Label and value; empty: the card shows noDisplayablePriceText.
    std::vector<std::pair<std::string, std::string>> prices;
    std::string dataDate;
    std::string lastRefresh;
    std::string sourceURL;

    friend bool operator==(const EditorPriceCardLines&, const EditorPriceCardLines&) = default;
};
EditorPriceCardLines editorPriceCardLines(const usage::ModelPricingDisplaySummary& summary, const DateText& dateOnly,
                                          const DateText& dateTime);

}  // namespace velmora::state::model_settings
