#include "state/presentation/settings/usage_prices_texts.hpp"

#include "platform/text/date_styles.hpp"

#include <cstdlib>

namespace velmora::state::settings {

std::string abbreviatedDateTime(Date date)
{
    return platform::text::formatDateTime(date.unixSeconds(), platform::text::DateStyle::abbreviated,
                                          platform::text::TimeStyle::shortTime);
}

std::string abbreviatedDate(Date date)
{
    return platform::text::formatDateTime(date.unixSeconds(), platform::text::DateStyle::abbreviated,
                                          platform::text::TimeStyle::none);
}

std::string_view usageHeaderText(bool capturing) { return capturing ? "此工作階段" : "最近一次工作階段"; }

std::string_view stageLabel(models::ModelStage stage)
{
    return stage == models::ModelStage::transcription ? "語音識別" : "翻譯";
}

std::string_view availabilityText(usage::SessionUsageAvailability availability)
{
    using A = usage::SessionUsageAvailability;
    switch (availability) {
    case A::available: return "已取得供應者回報";
    case A::partiallyAvailable: return "部分計量可用";
    case A::unavailable: return "計量不可用（不等於 0）";
    case A::notProvided: break;
    }
    return "供應者未提供計量（不等於 0）";
}

std::string_view usageUnitLabel(usage::ProviderUsageUnit unit)
{
    using U = usage::ProviderUsageUnit;
    switch (unit) {
    case U::token: return "token";
    case U::second: return "秒";
    case U::millisecond: return "毫秒";
    case U::nanosecond: return "奈秒";
    case U::audioUnit: break;
    }
    return "音訊單位";
}

std::string plainDecimalText(const usage::Decimal& value)
{
    // decimalText gives the shortest exact digits, with an exponent for very small or large
    // values ("1e-07", "1.5e+20"): spell the exponent out.
    std::string text = usage::decimalText(value);
    const auto e = text.find_first_of("eE");
    if (e == std::string::npos)
        return text;
    const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
    std::string mantissa = text.substr(0, e);
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    long pointAt = static_cast<long>(mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.')
            pointAt = static_cast<long>(i);
        else
            digits += mantissa[i];
    }
    pointAt += exponent;
    if (pointAt <= 0)
        digits = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
    else if (pointAt >= static_cast<long>(digits.size()))
        digits += std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0');
    else
        digits.insert(static_cast<std::size_t>(pointAt), ".");
    return sign + digits;
}

std::string usageEntryText(const CloudUsageDisplayEntry& entry)
{
    return std::string(entry.metricLabel()) + "：" + plainDecimalText(entry.value) + " " +
        std::string(usageUnitLabel(entry.unit));
}

std::string usageTimeRangeText(const CloudUsageDisplaySummary& summary, const DateText& dateText)
{
    return dateText(summary.startedAt) + " – " + (summary.endedAt ? dateText(*summary.endedAt) : "進行中");
}

UsageSummaryLines usageSummaryLines(const CloudUsageDisplaySummary& summary, const DateText& dateText)
{
    UsageSummaryLines lines;
    lines.heading = std::string(stageLabel(summary.stage)) + "：" + summary.providerDisplayName;
    lines.model = "模型：" + summary.modelID + " · " + summary.boundarySummary;
    lines.time = "時間：" + usageTimeRangeText(summary, dateText);
    lines.status = "狀態：" + std::string(availabilityText(summary.availability));
    lines.counts = "操作：" + std::to_string(summary.operationCount) + " · request：" +
        std::to_string(summary.requestCount) + " · 重試次數：" + std::to_string(summary.retryCount);
    for (const auto& entry : summary.entries)
        lines.entries.push_back(usageEntryText(entry));
    return lines;
}

usage::PricingDisplayState settingsPricingDisplayState(const std::optional<usage::PricingSnapshot>& snapshot,
                                                       bool isRefreshing)
{
    using S = usage::PricingDisplayState;
    if (!snapshot)
        return isRefreshing ? S::refreshing : S::noValidSnapshot;
    return snapshot->freshness == usage::PricingSnapshotFreshness::stale ? S::staleValid : S::freshValid;
}

std::string_view pricingStatusText(usage::PricingDisplayState state)
{
    using S = usage::PricingDisplayState;
    switch (state) {
    case S::freshValid: return "價格資料已更新";
    case S::staleValid: return "顯示最近有效價格；重新整理失敗";
    case S::noMatchingRecord: return "此模型未提供價格資料";
    case S::noValidSnapshot: return "目前沒有有效價格資料";
    case S::refreshing: break;
    }
    return "正在重新整理價格";
}

bool pricingStatusIsWarning(usage::PricingDisplayState state)
{
    return state == usage::PricingDisplayState::staleValid;
}

std::string pricingDataDateText(const std::optional<Date>& dataDate, const DateText& dateText)
{
    return dataDate ? dateText(*dataDate) : "資料日期：無法取得";
}

std::string pricingFailureText(usage::PricingRefreshFailure failure)
{
    return "重新整理失敗（" + std::string(json::enumToString(failure)) +
        "）；已保留最近有效 snapshot，且不會改變模型選擇或執行期。";
}

PricingSectionLines pricingSectionLines(const std::optional<usage::PricingSnapshot>& snapshot, bool isRefreshing,
                                        const std::optional<usage::PricingRefreshFailure>& failure,
                                        const DateText& dateOnly, const DateText& dateTime)
{
    PricingSectionLines lines;
    const auto state = settingsPricingDisplayState(snapshot, isRefreshing);
    lines.showsProgress = isRefreshing;
    lines.status = std::string(pricingStatusText(state));
    lines.statusIsWarning = pricingStatusIsWarning(state);
    lines.refreshEnabled = !isRefreshing;
    if (snapshot) {
        lines.dataDate = pricingDataDateText(snapshot->version.dataDate, dateOnly);
        lines.lastRefresh = dateTime(snapshot->lastSuccessfulRefreshAt);
    }
    if (failure)
        lines.failure = pricingFailureText(*failure);
    return lines;
}

}  // namespace velmora::state::settings
