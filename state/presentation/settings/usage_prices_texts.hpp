// The usage-and-prices tab as texts: the provider-reported usage of the running or the last
// session, one card per cloud stage, and the state of the local copy of the price table.
#pragma once

#include "state/summaries/usage_summaries.hpp"
#include "usage/pricing/pricing_snapshot.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::settings {

// A date in the locale's abbreviated date style and short time style (or no time).
using DateText = std::function<std::string(Date)>;
std::string abbreviatedDateTime(Date date);
std::string abbreviatedDate(Date date);

// ---- Usage ----
inline constexpr std::string_view noUsageText = "目前沒有可顯示的雲端 usage；此狀態不代表用量為 0 或免費。";
inline constexpr std::string_view noEntriesText = "供應者未提供可顯示的計量數值；此狀態不代表用量為 0 或免費。";
inline constexpr std::string_view usageDisclaimer =
    "供應者回報，僅供參考，非最終帳單；顯示計量不一定等同供應者最終帳單。";

// "此工作階段" while capturing, else "最近一次工作階段".
std::string_view usageHeaderText(bool capturing);
std::string_view stageLabel(models::ModelStage stage);
std::string_view availabilityText(usage::SessionUsageAvailability availability);
std::string_view usageUnitLabel(usage::ProviderUsageUnit unit);
// Digits with a leading minus and a period before any fraction; never an exponent or grouping.
std::string plainDecimalText(const usage::Decimal& value);
// "音訊時間：1500 毫秒".
std::string usageEntryText(const CloudUsageDisplayEntry& entry);
// Start " – " end, or "進行中" while the stage has not ended.
std::string usageTimeRangeText(const CloudUsageDisplaySummary& summary, const DateText& dateText);

struct UsageSummaryLines {
    std::string heading;  // "翻譯：OpenAI"
    std::string model;  // "模型：gpt-4o-mini · 公有雲"
    std::string time;
    std::string status;
    std::string counts;  // "操作：3 · request：4 · 重試次數：1"
    std::vector<std::string> entries;  // empty: the row shows noEntriesText
};
UsageSummaryLines usageSummaryLines(const CloudUsageDisplaySummary& summary, const DateText& dateText);

// ---- Prices ----
inline constexpr std::string_view pricingDisclaimer = "價格僅供參考，實際費用以供應者最終計價為準。";

// Without a snapshot: refreshing or none; with one, its freshness whether or not a refresh runs.
usage::PricingDisplayState settingsPricingDisplayState(const std::optional<usage::PricingSnapshot>& snapshot,
                                                       bool isRefreshing);
std::string_view pricingStatusText(usage::PricingDisplayState state);
// Drawn in orange.
bool pricingStatusIsWarning(usage::PricingDisplayState state);
// The value of the "資料日期" row.
std::string pricingDataDateText(const std::optional<Date>& dataDate, const DateText& dateText);
std::string pricingFailureText(usage::PricingRefreshFailure failure);

struct PricingSectionLines {
    bool showsProgress = false;
    std::string status;
    bool statusIsWarning = false;
    bool refreshEnabled = true;
    // Both present only with a snapshot.
    std::optional<std::string> dataDate;
    std::optional<std::string> lastRefresh;
    std::optional<std::string> failure;
};
PricingSectionLines pricingSectionLines(const std::optional<usage::PricingSnapshot>& snapshot, bool isRefreshing,
                                        const std::optional<usage::PricingRefreshFailure>& failure,
                                        const DateText& dateOnly, const DateText& dateTime);

}  // namespace velmora::state::settings
