#include "ui/settings/usage_prices_tab.hpp"

#include "state/presentation/settings/usage_prices_texts.hpp"
#include "state/summaries/usage_summaries.hpp"
#include "ui/common/spinner.hpp"
#include "ui/settings/settings_style.hpp"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui {

using namespace settings_style;
namespace texts = state::settings;

namespace {

QPushButton* smallButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    return button;
}

// Starts one main-thread task per press that awaits the state's refresh.
template <class Refresh>
void startRefresh(const std::shared_ptr<state::AppState>& appState, Refresh refresh)
{
    std::weak_ptr<state::AppState> weak = appState;
    runtime::Task<void>::spawn(appState->model().mainExecutor(), [weak, refresh]() -> runtime::Awaitable<void> {
        auto state = weak.lock();
        if (!state)
            co_return;
        auto refreshing = refresh(*state);
        co_await std::move(refreshing);
    });
}

QWidget* usageCard(const state::CloudUsageDisplaySummary& summary, QWidget* parent)
{
    auto* card = new QWidget(parent);
    card->setObjectName("settings.usageCard");
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(0, 4, 0, 4);
    lines->setSpacing(5);
    const auto text = texts::usageSummaryLines(summary, texts::abbreviatedDateTime);
    auto* heading = makeLabel(QString::fromStdString(text.heading), Tone::plain, false, card);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    lines->addWidget(heading);
    for (const auto* line : {&text.model, &text.time, &text.status, &text.counts})
        lines->addWidget(makeLabel(QString::fromStdString(*line), Tone::plain, false, card));
    for (const auto& entry : text.entries)
        lines->addWidget(makeLabel(QString::fromStdString(entry), Tone::plain, false, card));
    if (text.entries.empty())
        lines->addWidget(makeLabel(qt(texts::noEntriesText), Tone::secondary, false, card));
    return card;
}

}  // namespace

UsagePricesTab::UsagePricesTab(std::shared_ptr<state::AppState> appState, QWidget* parent)
    : QWidget(parent), appState_(std::move(appState))
{
    auto* column = new QVBoxLayout(this);

    auto* usageBox = new QGroupBox(QStringLiteral("雲端 usage"), this);
    auto* usage = new QVBoxLayout(usageBox);
    auto* header = new QHBoxLayout;
    usageHeader_ = makeLabel({}, Tone::secondary, false, usageBox);
    usageHeader_->setObjectName("settings.usageHeader");
    auto* usageRefresh = smallButton(QStringLiteral("重新整理"), usageBox);
    usageRefresh->setObjectName("settings.usageRefresh");
    header->addWidget(usageHeader_, 1, Qt::AlignVCenter);
    header->addWidget(usageRefresh, 0, Qt::AlignVCenter);
    usage->addLayout(header);
    cards_ = new QVBoxLayout;
    usage->addLayout(cards_);
    usage->addWidget(makeLabel(qt(texts::usageDisclaimer), Tone::secondary, true, usageBox));

    auto* pricingBox = new QGroupBox(QStringLiteral("LiteLLM 價格資料"), this);
    auto* pricing = new QVBoxLayout(pricingBox);
    auto* status = new QHBoxLayout;
    pricingProgress_ = makeSpinner(pricingBox);
    pricingStatus_ = makeLabel({}, Tone::secondary, false, pricingBox);
    pricingStatus_->setObjectName("settings.pricingStatus");
    pricingRefresh_ = smallButton(QStringLiteral("重新整理價格"), pricingBox);
    pricingRefresh_->setObjectName("settings.pricingRefresh");
    status->addWidget(pricingProgress_, 0, Qt::AlignVCenter);
    status->addWidget(pricingStatus_, 1, Qt::AlignVCenter);
    status->addWidget(pricingRefresh_, 0, Qt::AlignVCenter);
    pricing->addLayout(status);
    pricingDates_ = new QWidget(pricingBox);
    auto* dates = new QFormLayout(pricingDates_);
    dates->setContentsMargins(0, 0, 0, 0);
    dataDate_ = new QLabel(pricingDates_);
    dataDate_->setObjectName("settings.pricingDataDate");
    lastRefresh_ = new QLabel(pricingDates_);
    dates->addRow(QStringLiteral("資料日期"), dataDate_);
    dates->addRow(QStringLiteral("最後成功重新整理"), lastRefresh_);
    pricing->addWidget(pricingDates_);
    pricingFailure_ = makeLabel({}, Tone::warning, false, pricingBox);
    pricingFailure_->setObjectName("settings.pricingFailure");
    pricing->addWidget(pricingFailure_);
    pricing->addWidget(makeLabel(qt(texts::pricingDisclaimer), Tone::secondary, true, pricingBox));

    column->addWidget(usageBox);
    column->addWidget(pricingBox);
    column->addStretch();

    connect(usageRefresh, &QPushButton::clicked, this,
            [this] { startRefresh(appState_, [](state::AppState& s) { return s.refreshSessionUsageSummaries(); }); });
    connect(pricingRefresh_, &QPushButton::clicked, this,
            [this] { startRefresh(appState_, [](state::AppState& s) { return s.refreshPricing(true); }); });

    using P = state::AppStateProperty;
    std::vector<P> reads = state::displayedSessionUsageReads();
    reads.insert(reads.end(), {P::pricingSnapshot, P::pricingIsRefreshing, P::pricingRefreshFailure});
    binding_ = std::make_unique<ObservationBinding<P>>(appState_->model().observation(), std::move(reads), this,
                                                       [this] { refresh(); });
    refresh();
}

void UsagePricesTab::refresh()
{
    const auto& model = appState_->model();
    usageHeader_->setText(qt(texts::usageHeaderText(model.isCapturing())));

    while (auto* item = cards_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto summaries = state::cloudUsageDisplaySummaries(state::displayedSessionUsageSummaries(model),
                                                             state::displayedSessionUsageStageIdentities(model));
    for (const auto& summary : summaries)
        cards_->addWidget(usageCard(summary, this));
    if (summaries.empty()) {
        auto* none = makeLabel(QStringLiteral("ⓘ ") + qt(texts::noUsageText), Tone::secondary, false, this);
        none->setObjectName("settings.noUsage");
        cards_->addWidget(none);
    }

    const auto lines =
        texts::pricingSectionLines(model.pricingSnapshot(), model.pricingIsRefreshing(), model.pricingRefreshFailure(),
                                   texts::abbreviatedDate, texts::abbreviatedDateTime);
    pricingProgress_->setVisible(lines.showsProgress);
    pricingStatus_->setText(QString::fromStdString(lines.status));
    setTone(pricingStatus_, lines.statusIsWarning ? Tone::warning : Tone::secondary);
    pricingRefresh_->setEnabled(lines.refreshEnabled);
    pricingDates_->setVisible(lines.dataDate.has_value());
    dataDate_->setText(QString::fromStdString(lines.dataDate.value_or("")));
    lastRefresh_->setText(QString::fromStdString(lines.lastRefresh.value_or("")));
    pricingFailure_->setText(lines.failure ? QStringLiteral("⚠ ") + QString::fromStdString(*lines.failure) : QString());
    pricingFailure_->setVisible(lines.failure.has_value());
}

}  // namespace velmora::ui
