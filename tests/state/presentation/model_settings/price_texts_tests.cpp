// The reference prices as the list, the pickers and the editor write them.
#include "state/presentation/model_settings/price_texts.hpp"

#include "usage/records/decimal.hpp"

#include <gtest/gtest.h>

namespace velmora::state::model_settings {
namespace {

using usage::PricingCondition;
using usage::PricingDisplayState;
using usage::PricingMetric;
using usage::PricingUnit;

usage::PricingDisplayRow row(PricingMetric metric, const char* amount,
                             PricingUnit unit = PricingUnit::usdPerMillionTokens,
                             PricingCondition condition = PricingCondition::standard)
{
    return {metric, unit, condition, *usage::decimalFromText(amount)};
}

usage::ModelPricingDisplaySummary summary(std::vector<usage::PricingDisplayRow> rows,
                                          PricingDisplayState state = PricingDisplayState::freshValid,
                                          bool refreshing = false)
{
    usage::ModelPricingDisplaySummary s;
    s.profileID = {"cloud"};
    s.stage = models::ModelStage::translation;
    s.modelID = "gpt-4o-mini";
    s.state = state;
    s.rows = std::move(rows);
    s.sourceURL = "https://example.com/prices";
    s.isRefreshing = refreshing;
    return s;
}

std::vector<usage::PricingDisplayRow> rows(int count)
{
    const std::vector<usage::PricingDisplayRow> all{
        row(PricingMetric::inputTokens, "0.15"),
        row(PricingMetric::outputTokens, "0.6"),
        row(PricingMetric::inputTokens, "0.075", PricingUnit::usdPerMillionTokens, PricingCondition::cacheRead),
        row(PricingMetric::inputAudioTokens, "0.000015", PricingUnit::usdPerMillionAudioTokens),
        row(PricingMetric::request, "0.01", PricingUnit::usdPerRequest),
    };
    return {all.begin(), all.begin() + count};
}

TEST(PriceTexts, TheListBlockShowsFourRowsThenCountsTheRest)
{
    const struct Case {
        const char* name;
        usage::ModelPricingDisplaySummary summary;
        PricingListLines expected;
    } cases[] = {
        {"four rows, fresh",
         summary(rows(4)),
         {"翻譯價格：價格資料已更新",
          "dollarsign.circle",
          false,
          false,
          {"文字輸入：USD 0.15 · USD／1M tokens", "文字輸出：USD 0.6 · USD／1M tokens",
           "文字輸入（Cache read）：USD 0.075 · USD／1M tokens", "音訊輸入：USD 0.000015 · USD／1M audio tokens"}}},
        {"five rows, stale, refreshing",
         summary(rows(5), PricingDisplayState::staleValid, true),
         {"翻譯價格：顯示最近有效價格；重新整理失敗",
          "clock.arrow.circlepath",
          true,
          true,
          {"文字輸入：USD 0.15 · USD／1M tokens", "文字輸出：USD 0.6 · USD／1M tokens",
           "文字輸入（Cache read）：USD 0.075 · USD／1M tokens", "音訊輸入：USD 0.000015 · USD／1M audio tokens",
           "另有 1 項價格條件，請開啟模型詳細資料查看。"}}},
        {"not in the table: the header alone",
         summary({}, PricingDisplayState::noMatchingRecord),
         {"翻譯價格：此模型未提供價格資料", "clock.arrow.circlepath", false, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pricingListLines(c.summary), c.expected);
    }
}

TEST(PriceTexts, APickerOptionCarriesTwoPricesOrTheState)
{
    ModelSelectionSummary option;
    option.stage = models::ModelStage::translation;
    option.profileID = {"cloud"};
    option.displayName = "雲端";
    const std::string base = option.accessibilityText();
    const struct Case {
        const char* name;
        std::optional<usage::ModelPricingDisplaySummary> pricing;
        std::string tail;
    } cases[] = {
        {"no prices for the profile", std::nullopt, ""},
        {"five rows: the first two", summary(rows(5)),
         " — 價格：文字輸入 USD 0.15 USD／1M tokens、文字輸出 USD 0.6 USD／1M tokens"},
        {"one row while refreshing", summary(rows(1), PricingDisplayState::freshValid, true),
         " — 價格：文字輸入 USD 0.15 USD／1M tokens（更新中）"},
        {"no snapshot", summary({}, PricingDisplayState::noValidSnapshot), " — 價格：目前沒有有效價格資料"},
        {"no snapshot while refreshing: no second notice", summary({}, PricingDisplayState::refreshing, true),
         " — 價格：正在重新整理價格"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selectionOptionText(option, c.pricing), base + c.tail);
    }
}

TEST(PriceTexts, EveryUnitHasItsText)
{
    const std::pair<PricingUnit, std::string_view> units[] = {
        {PricingUnit::usdPerMillionTokens, "USD／1M tokens"},
        {PricingUnit::usdPerMillionAudioTokens, "USD／1M audio tokens"},
        {PricingUnit::usdPerSecond, "USD／秒"},
        {PricingUnit::usdPerImage, "USD／張"},
        {PricingUnit::usdPerRequest, "USD／request"},
        {PricingUnit::usdPerQuery, "USD／query"},
        {PricingUnit::usdPerCharacter, "USD／字元"},
        {PricingUnit::usdPerPage, "USD／頁"},
    };
    for (const auto& [unit, text] : units)
        EXPECT_EQ(pricingUnitText(unit), text);
}

// A missing price is said to be missing, never shown as 0; amounts keep every digit.
TEST(PriceTexts, TheEditorCardListsEveryPriceAndItsDates)
{
    const DateText dateOnly = [](Date) { return std::string("2026/12/1"); };
    const DateText dateTime = [](Date) { return std::string("2026/12/2 上午9:05"); };

    auto five = summary(rows(5), PricingDisplayState::staleValid, true);
    five.dataDate = Date{1};
    five.lastSuccessfulRefreshAt = Date{2};
    const auto card = editorPriceCardLines(five, dateOnly, dateTime);
    EXPECT_EQ(card.header, "翻譯 · gpt-4o-mini");
    EXPECT_TRUE(card.showsProgress);
    EXPECT_TRUE(card.statusIsWarning);
    ASSERT_EQ(card.prices.size(), 5u);
    EXPECT_EQ(card.prices[3], (std::pair<std::string, std::string>{"音訊輸入", "USD 0.000015 · USD／1M audio tokens"}));
    EXPECT_EQ(card.dataDate, "資料日期：2026/12/1");
    EXPECT_EQ(card.lastRefresh, "最後成功重新整理：2026/12/2 上午9:05");

    const auto empty = editorPriceCardLines(summary({}, PricingDisplayState::noValidSnapshot), dateOnly, dateTime);
    EXPECT_TRUE(empty.prices.empty());
    EXPECT_EQ(empty.status, "目前沒有有效價格資料");
    EXPECT_FALSE(empty.statusIsWarning);
    EXPECT_EQ(empty.dataDate, "資料日期：無法取得");
    EXPECT_EQ(empty.lastRefresh, "最後成功重新整理：尚無");
    EXPECT_EQ(empty.sourceURL, "https://example.com/prices");
    EXPECT_EQ(noDisplayablePriceText, "未提供可顯示的價格；此狀態不代表 USD 0 或免費。");
}

}  // namespace
}  // namespace velmora::state::model_settings
