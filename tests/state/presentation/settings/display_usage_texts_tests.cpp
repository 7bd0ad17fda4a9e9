#include "state/presentation/settings/display_texts.hpp"
#include "state/presentation/settings/settings_tab.hpp"
#include "state/presentation/settings/usage_prices_texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::state::settings {
namespace {

using usage::PricingDisplayState;
using usage::PricingRefreshFailure;

TEST(FontSizeText, TruncatesAndClampsWhatTheDefaultsMayHold)
{
    const struct {
        double size;
        const char* text;
    } cases[] = {
        {28.9, "28 pt"},
        {20, "20 pt"},
        {44, "44 pt"},
        {1e300, "1000 pt"},
        {std::numeric_limits<double>::infinity(), "1000 pt"},
        {-std::numeric_limits<double>::infinity(), "0 pt"},
        {std::nan(""), "0 pt"},
        {-3.5, "0 pt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fontSizeText(c.size), c.text) << c.size;
}

TEST(SettingsTabs, UpdatesTabOnlyWithACoordinator)
{
    ASSERT_EQ(settingsTabs(false).size(), 3u);
    EXPECT_EQ(settingsTabs(false)[2].tab, SettingsTab::usage);
    EXPECT_EQ(settingsTabs(false)[2].accessibilityLabel, "設定分頁：使用量與價格");
    ASSERT_EQ(settingsTabs(true).size(), 4u);
    EXPECT_EQ(settingsTabs(true)[3].label, "更新");
}

CloudUsageDisplayEntry entry(usage::ProviderUsageMetric metric, const char* value, usage::ProviderUsageUnit unit)
{
    CloudUsageDisplayEntry e;
    e.metric = metric;
    e.unit = unit;
    e.value = *usage::decimalFromText(value);
    return e;
}

std::string fixedDate(Date date) { return "D" + std::to_string(static_cast<long>(date.secondsSinceReference)); }

TEST(UsageTexts, EntryValuesKeepTheirDigitsWithoutExponent)
{
    using M = usage::ProviderUsageMetric;
    using U = usage::ProviderUsageUnit;
    const struct {
        CloudUsageDisplayEntry entry;
        const char* text;
    } cases[] = {
        {entry(M::audioDuration, "1500", U::millisecond), "音訊時間：1500 毫秒"},
        {entry(M::inputTokens, "12.0625", U::token), "輸入 token：12.0625 token"},
        {entry(M::totalDuration, "1e-7", U::second), "總時間：0.0000001 秒"},
        {entry(M::evalDuration, "2.5e12", U::nanosecond), "評估時間：2500000000000 奈秒"},
        {entry(M::audioUnits, "-1.25e-3", U::audioUnit), "音訊單位：-0.00125 音訊單位"},
        {entry(M::outputTokens, "123456789012345678901234", U::token), "輸出 token：123456789012345678901234 token"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usageEntryText(c.entry), c.text);
}

TEST(UsageTexts, SummaryLinesOfARunningStageWithoutEntries)
{
    CloudUsageDisplaySummary summary;
    summary.stage = models::ModelStage::translation;
    summary.providerDisplayName = "OpenAI";
    summary.modelID = "gpt-4o-mini";
    summary.boundarySummary = "公有雲";
    summary.startedAt = Date{100};
    summary.operationCount = 12345;
    summary.requestCount = 4;
    summary.retryCount = 1;
    summary.availability = usage::SessionUsageAvailability::unavailable;
    auto lines = usageSummaryLines(summary, fixedDate);
    EXPECT_EQ(lines.heading, "翻譯：OpenAI");
    EXPECT_EQ(lines.model, "模型：gpt-4o-mini · 公有雲");
    EXPECT_EQ(lines.time, "時間：D100 – 進行中");
    EXPECT_EQ(lines.status, "狀態：計量不可用（不等於 0）");
    EXPECT_EQ(lines.counts, "操作：12345 · request：4 · 重試次數：1");
    EXPECT_TRUE(lines.entries.empty());

    summary.endedAt = Date{160};
    summary.stage = models::ModelStage::transcription;
    lines = usageSummaryLines(summary, fixedDate);
    EXPECT_EQ(lines.heading, "語音識別：OpenAI");
    EXPECT_EQ(lines.time, "時間：D100 – D160");
    EXPECT_EQ(usageHeaderText(true), "此工作階段");
    EXPECT_EQ(usageHeaderText(false), "最近一次工作階段");
}

TEST(UsageTexts, DatesAreChineseAndCarryTheYear)
{
    const auto text = abbreviatedDateTime(Date::fromUnixSeconds(1'786'000'000));
    EXPECT_NE(text.find("2026年"), std::string::npos) << text;
    EXPECT_NE(abbreviatedDate(Date::fromUnixSeconds(1'786'000'000)).find("2026年"), std::string::npos);
}

usage::PricingSnapshot snapshot(usage::PricingSnapshotFreshness freshness, std::optional<Date> dataDate)
{
    usage::PricingSnapshot s;
    s.freshness = freshness;
    s.version.dataDate = dataDate;
    s.lastSuccessfulRefreshAt = Date{500};
    return s;
}

TEST(PricingTexts, StateFollowsTheSnapshotWhateverTheRefresh)
{
    using F = usage::PricingSnapshotFreshness;
    const struct {
        const char* name;
        std::optional<usage::PricingSnapshot> snapshot;
        bool refreshing;
        std::optional<PricingRefreshFailure> failure;
        const char* status;
        bool warning;
        bool progress;
        std::optional<std::string> dataDate;
        std::optional<std::string> failureText;
    } cases[] = {
        {"nothing yet", std::nullopt, false, std::nullopt, "目前沒有有效價格資料", false, false, std::nullopt,
         std::nullopt},
        {"first refresh", std::nullopt, true, std::nullopt, "正在重新整理價格", false, true, std::nullopt,
         std::nullopt},
        {"fresh while refreshing", snapshot(F::fresh, Date{42}), true, std::nullopt, "價格資料已更新", false, true,
         "D42", std::nullopt},
        {"stale after a failure", snapshot(F::stale, std::nullopt), false, PricingRefreshFailure::payloadRejected,
         "顯示最近有效價格；重新整理失敗", true, false, "資料日期：無法取得",
         "重新整理失敗（payloadRejected）；已保留最近有效 snapshot，且不會改變模型選擇或執行期。"},
        {"failure without snapshot", std::nullopt, false, PricingRefreshFailure::notModifiedWithoutValidSnapshot,
         "目前沒有有效價格資料", false, false, std::nullopt,
         "重新整理失敗（notModifiedWithoutValidSnapshot）；已保留最近有效 snapshot，且不會改變模型選擇或執行期。"},
    };
    for (const auto& c : cases) {
        const auto lines = pricingSectionLines(c.snapshot, c.refreshing, c.failure, fixedDate, fixedDate);
        EXPECT_EQ(lines.status, c.status) << c.name;
        EXPECT_EQ(lines.statusIsWarning, c.warning) << c.name;
        EXPECT_EQ(lines.showsProgress, c.progress) << c.name;
        EXPECT_EQ(lines.refreshEnabled, !c.refreshing) << c.name;
        EXPECT_EQ(lines.dataDate, c.dataDate) << c.name;
        EXPECT_EQ(lines.lastRefresh.has_value(), c.snapshot.has_value()) << c.name;
        EXPECT_EQ(lines.failure, c.failureText) << c.name;
    }
    EXPECT_EQ(pricingStatusText(PricingDisplayState::noMatchingRecord), "此模型未提供價格資料");
}

}  // namespace
}  // namespace velmora::state::settings
