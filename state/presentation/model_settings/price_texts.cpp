#include "state/presentation/model_settings/price_texts.hpp"

#include <fmt/format.h>

namespace velmora::state::model_settings {

namespace {

constexpr std::size_t listedPriceRows = 4;
constexpr std::size_t optionPriceRows = 2;

}  // namespace

std::string_view stageName(models::ModelStage stage) { return settings::stageLabel(stage); }

std::string_view pricingUnitText(usage::PricingUnit unit)
{
    using U = usage::PricingUnit;
    switch (unit) {
    case U::usdPerMillionTokens: return "USD／1M tokens";
    case U::usdPerMillionAudioTokens: return "USD／1M audio tokens";
    case U::usdPerSecond: return "USD／秒";
    case U::usdPerImage: return "USD／張";
    case U::usdPerRequest: return "USD／request";
    case U::usdPerQuery: return "USD／query";
    case U::usdPerCharacter: return "USD／字元";
    case U::usdPerPage: break;
    }
    return "USD／頁";
}

std::string pricingAmountText(const usage::Decimal& amount) { return settings::plainDecimalText(amount); }

PricingListLines pricingListLines(const usage::ModelPricingDisplaySummary& summary)
{
    PricingListLines lines;
    lines.header = fmt::format("{}價格：{}", stageName(summary.stage), settings::pricingStatusText(summary.state));
    lines.symbol = summary.state == usage::PricingDisplayState::freshValid ? freshPriceSymbol : stalePriceSymbol;
    lines.isWarning = summary.state == usage::PricingDisplayState::staleValid;
    lines.showsProgress = summary.isRefreshing;
    for (std::size_t i = 0; i < summary.rows.size() && i < listedPriceRows; ++i) {
        const auto& row = summary.rows[i];
        lines.lines.push_back(fmt::format("{}：USD {} · {}", row.displayLabel(), pricingAmountText(row.amountUSD),
                                          pricingUnitText(row.unit)));
    }
    if (summary.rows.size() > listedPriceRows)
        lines.lines.push_back(
            fmt::format("另有 {} 項價格條件，請開啟模型詳細資料查看。", summary.rows.size() - listedPriceRows));
    return lines;
}

std::string selectionOptionText(const ModelSelectionSummary& summary,
                                const std::optional<usage::ModelPricingDisplaySummary>& pricing)
{
    std::string text = summary.accessibilityText();
    if (!pricing)
        return text;
    std::string tail;
    if (pricing->rows.empty()) {
        tail = settings::pricingStatusText(pricing->state);
    } else {
        for (std::size_t i = 0; i < pricing->rows.size() && i < optionPriceRows; ++i) {
            const auto& row = pricing->rows[i];
            if (i > 0)
                tail += "、";
            tail += fmt::format("{} USD {} {}", row.displayLabel(), pricingAmountText(row.amountUSD),
                                pricingUnitText(row.unit));
        }
        if (pricing->isRefreshing)
            tail += "（更新中）";
    }
    return text + " — 價格：" + tail;
}

EditorPriceCardLines editorPriceCardLines(const usage::ModelPricingDisplaySummary& summary, const DateText& dateOnly,
                                          const DateText& dateTime)
{
    EditorPriceCardLines lines;
    lines.header = fmt::format("{} · {}", stageName(summary.stage), summary.modelID);
    lines.showsProgress = summary.isRefreshing;
    lines.status = settings::pricingStatusText(summary.state);
    lines.statusIsWarning = summary.state == usage::PricingDisplayState::staleValid;
    for (const auto& row : summary.rows)
        lines.prices.emplace_back(
            row.displayLabel(),
            fmt::format("USD {} · {}", pricingAmountText(row.amountUSD), pricingUnitText(row.unit)));
    lines.dataDate = "資料日期：" + (summary.dataDate ? dateOnly(*summary.dataDate) : std::string("無法取得"));
    lines.lastRefresh = "最後成功重新整理：" +
        (summary.lastSuccessfulRefreshAt ? dateTime(*summary.lastSuccessfulRefreshAt) : std::string("尚無"));
    lines.sourceURL = summary.sourceURL;
    return lines;
}

}  // namespace velmora::state::model_settings
