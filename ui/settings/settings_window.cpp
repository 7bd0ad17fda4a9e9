#include "ui/settings/settings_window.hpp"

#include "state/presentation/settings/display_texts.hpp"
#include "ui/binding/observation_binding.hpp"
#include "ui/settings/settings_style.hpp"
#include "ui/settings/usage_prices_tab.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui {

using namespace settings_style;
namespace texts = state::settings;

namespace {

// The subtitle display: mode, font size and the opaque backplate, written to the state on every
// change (the overlay follows at once).
class DisplayTab final : public QWidget {
public:
    explicit DisplayTab(std::shared_ptr<state::AppState> appState, QWidget* parent)
        : QWidget(parent), appState_(std::move(appState))
    {
        auto* column = new QVBoxLayout(this);

        auto* content = new QGroupBox(QStringLiteral("字幕內容"), this);
        auto* contentForm = new QFormLayout(content);
        auto* segments = new QWidget(content);
        segments->setObjectName("settings.displayMode");
        auto* segmentRow = new QHBoxLayout(segments);
        segmentRow->setContentsMargins(0, 0, 0, 0);
        segmentRow->setSpacing(0);
        modes_ = new QButtonGroup(this);
        modes_->setExclusive(true);
        for (const auto& [mode, label] : {std::pair{core::DisplayMode::bilingual, "雙語"},
                                          std::pair{core::DisplayMode::translationOnly, "僅譯文"}}) {
            auto* button = new QToolButton(segments);
            button->setText(QString::fromUtf8(label));
            button->setCheckable(true);
            button->setMinimumWidth(88);
            modes_->addButton(button, static_cast<int>(mode));
            segmentRow->addWidget(button);
        }
        segmentRow->addStretch();
        contentForm->addRow(QStringLiteral("顯示模式"), segments);

        auto* look = new QGroupBox(QStringLiteral("字幕外觀"), this);
        auto* lookColumn = new QVBoxLayout(look);
        auto* lookForm = new QFormLayout;
        auto* sizeRow = new QWidget(look);
        sizeRow->setObjectName("settings.fontSize");
        auto* sizeLayout = new QHBoxLayout(sizeRow);
        sizeLayout->setContentsMargins(0, 0, 0, 0);
        sizeLayout->setSpacing(12);
        slider_ = new QSlider(Qt::Horizontal, sizeRow);
        slider_->setRange(static_cast<int>(texts::fontSizeMinimum), static_cast<int>(texts::fontSizeMaximum));
        slider_->setSingleStep(1);
        slider_->setPageStep(1);
        slider_->setMinimumWidth(240);
        slider_->setAccessibleName(QStringLiteral("字幕字體大小"));
        sizeText_ = makeLabel({}, Tone::secondary, false, sizeRow);
        sizeText_->setWordWrap(false);
        QFont digits = sizeText_->font();
        digits.setStyleHint(QFont::Monospace);
        digits.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
        sizeText_->setFont(digits);
        sizeLayout->addWidget(slider_, 1, Qt::AlignVCenter);
        sizeLayout->addWidget(sizeText_, 0, Qt::AlignVCenter);
        lookForm->addRow(QStringLiteral("字體大小"), sizeRow);
        lookColumn->addLayout(lookForm);
        opaque_ = new QCheckBox(QStringLiteral("不透明字幕底板"), look);
        opaque_->setObjectName("settings.opaqueFallback");
        lookColumn->addWidget(opaque_);
        lookColumn->addWidget(makeLabel(qt(texts::opaqueFallbackNote), Tone::secondary, true, look));

        column->addWidget(content);
        column->addWidget(look);
        column->addStretch();

        auto& model = appState_->model();
        // The checked button's change, not its click: a screen reader's toggle action sends no click.
        // The refresh blocks the group, so showing the model's mode does not set it again.
        connect(modes_, &QButtonGroup::idToggled, this, [&model](int id, bool checked) {
            if (checked)
                model.setDisplayMode(static_cast<core::DisplayMode>(id));
        });
        connect(slider_, &QSlider::valueChanged, this, [&model](int value) { model.setFontSize(value); });
        connect(opaque_, &QCheckBox::toggled, this, [&model](bool on) { model.setOverlayOpaqueFallback(on); });

        using P = state::AppStateProperty;
        binding_ = std::make_unique<ObservationBinding<P>>(
            model.observation(), std::vector<P>{P::displayMode, P::fontSize, P::overlayOpaqueFallback}, this,
            [this] { refresh(); });
        refresh();
    }

private:
    void refresh()
    {
        const auto& model = appState_->model();
        if (auto* button = modes_->button(static_cast<int>(model.displayMode())); button && !button->isChecked()) {
            const QSignalBlocker blocker(modes_);
            button->setChecked(true);
        }
        const double size = model.fontSize();
        {
            const QSignalBlocker blocker(slider_);
            const auto points = texts::fontSizePoints(size);
            slider_->setValue(
                static_cast<int>(std::clamp<std::int64_t>(points, slider_->minimum(), slider_->maximum())));
        }
        const QString text = QString::fromStdString(texts::fontSizeText(size));
        sizeText_->setText(text);
        slider_->setAccessibleDescription(text);
        const QSignalBlocker blocker(opaque_);
        opaque_->setChecked(model.overlayOpaqueFallback());
    }

    std::shared_ptr<state::AppState> appState_;
    QButtonGroup* modes_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* sizeText_ = nullptr;
    QCheckBox* opaque_ = nullptr;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;
};

QWidget* languageTab(const std::shared_ptr<state::AppState>& appState, LanguageSettingsServices services,
                     QWidget* parent)
{
    auto* tab = new QWidget(parent);
    auto* column = new QVBoxLayout(tab);
    auto* box = new QGroupBox(QStringLiteral("翻譯方向"), tab);
    auto* inside = new QVBoxLayout(box);
    inside->addWidget(new LanguageDirectionSettingsView(appState, std::move(services), box));
    column->addWidget(box);
    column->addStretch();
    return tab;
}

// Whether the application may look for updates: the switch shows the coordinator's consent and
// hands every change to it, so it reads off until the user has granted it.
class UpdatesTab final : public QWidget {
public:
    UpdatesTab(std::shared_ptr<UpdateSettingsControl> updates, QWidget* parent)
        : QWidget(parent), updates_(std::move(updates))
    {
        auto* column = new QVBoxLayout(this);
        auto* box = new QGroupBox(QStringLiteral("自動檢查"), this);
        auto* inside = new QVBoxLayout(box);
        automatic_ = new QCheckBox(QStringLiteral("定期檢查更新"), box);
        automatic_->setObjectName("settings.automaticUpdateChecks");
        inside->addWidget(automatic_);
        const auto unavailable = updates_->unavailableReason();
        auto* note = makeLabel(unavailable ? qt(*unavailable) : qt(texts::automaticUpdateChecksNote), Tone::secondary,
                               true, box);
        note->setObjectName("settings.automaticUpdateChecksNote");
        inside->addWidget(note);
        automatic_->setEnabled(!unavailable);
        notSaved_ = makeLabel(qt(texts::updateConsentNotSaved), Tone::error, true, box);
        notSaved_->setObjectName("settings.updateConsentNotSaved");
        inside->addWidget(notSaved_);
        column->addWidget(box);
        column->addStretch();

        connect(automatic_, &QCheckBox::toggled, this, [this](bool on) {
            updates_->setAutomaticUpdateChecks(on);
            // The switch shows what the coordinator recorded, not what was pressed.
            refresh();
        });
        binding_ = std::make_unique<ObservationBinding<UpdateSettingsProperty>>(
            updates_->observation(),
            std::vector<UpdateSettingsProperty>{UpdateSettingsProperty::consent,
                                                UpdateSettingsProperty::consentNotSaved},
            this, [this] { refresh(); });
        refresh();
    }

private:
    void refresh()
    {
        const QSignalBlocker blocker(automatic_);
        // A build that cannot check shows the switch off, whatever was once answered.
        automatic_->setChecked(automatic_->isEnabled() && updates_->consent() == UpdateConsent::granted);
        notSaved_->setVisible(updates_->consentNotSaved());
    }

    std::shared_ptr<UpdateSettingsControl> updates_;
    QCheckBox* automatic_ = nullptr;
    QLabel* notSaved_ = nullptr;
    std::unique_ptr<ObservationBinding<UpdateSettingsProperty>> binding_;
};

QIcon tabIcon(std::string_view symbol)
{
    // Freedesktop names for the tabs' symbols.
    if (symbol == "captions.bubble")
        return QIcon::fromTheme(QStringLiteral("preferences-desktop-font"));
    if (symbol == "character.bubble")
        return QIcon::fromTheme(QStringLiteral("preferences-desktop-locale"));
    if (symbol == "chart.bar.doc.horizontal")
        return QIcon::fromTheme(QStringLiteral("x-office-spreadsheet"));
    return QIcon::fromTheme(QStringLiteral("view-refresh"));
}

}  // namespace

SettingsWindow::SettingsWindow(Options options) : options_(std::move(options)), selection_(options_.selection)
{
    setObjectName("settings");
    setMinimumSize(620, 500);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);
    // Without an update coordinator there is no updates tab.
    for (const auto& tab : state::settingsTabs(options_.updates != nullptr)) {
        QWidget* content = nullptr;
        switch (tab.tab) {
        case state::SettingsTab::display: content = new DisplayTab(options_.appState, tabs_); break;
        case state::SettingsTab::language: content = languageTab(options_.appState, options_.language, tabs_); break;
        case state::SettingsTab::usage: content = new UsagePricesTab(options_.appState, tabs_); break;
        case state::SettingsTab::updates: content = new UpdatesTab(options_.updates, tabs_); break;
        }
        // Long usage lists scroll instead of squeezing their lines.
        auto* scroll = new QScrollArea(tabs_);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(content);
        const int index = tabs_->addTab(scroll, tabIcon(tab.symbol), qt(tab.label));
        tabs_->tabBar()->setAccessibleTabName(index, qt(tab.accessibilityLabel));
    }
    // Without the updates tab, a request for it opens the window on the first tab.
    if (static_cast<int>(selection_) >= tabs_->count())
        selection_ = state::SettingsTab::display;
    tabs_->setCurrentIndex(static_cast<int>(selection_));
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { tabChosen(index); });
    loadTabData();
}

SettingsWindow::~SettingsWindow() = default;

int SettingsWindow::tabCount() const { return tabs_->count(); }

void SettingsWindow::setSelection(state::SettingsTab tab)
{
    const int index = static_cast<int>(tab);
    if (index >= tabs_->count() || tab == selection_)
        return;
    tabs_->setCurrentIndex(index);  // tabChosen follows
}

void SettingsWindow::tabChosen(int index)
{
    const auto tab = static_cast<state::SettingsTab>(index);
    if (tab == selection_)
        return;
    selection_ = tab;
    if (options_.selectionChanged)
        options_.selectionChanged(tab);
    loadTabData();
}

void SettingsWindow::loadTabData()
{
    const auto generation = ++loadGeneration_;
    const auto& appState = options_.appState;
    const auto executor = appState->model().mainExecutor();
    std::weak_ptr<state::AppState> weak = appState;
    QPointer<SettingsWindow> guard(this);
    if (selection_ == state::SettingsTab::language) {
        runtime::Task<void>::spawn(executor, [weak]() -> runtime::Awaitable<void> {
            auto state = weak.lock();
            if (!state || !state->language())
                co_return;
            auto refreshing = state->language()->refreshLanguageCatalog();
            co_await std::move(refreshing);
        });
    } else if (selection_ == state::SettingsTab::usage && !hasLoadedUsageAndPricing_) {
        runtime::Task<void>::spawn(executor, [weak, guard, generation]() -> runtime::Awaitable<void> {
            // Each operation runs to its end; the load stops at the next check when the tab changed
            // or the window closed.
            const auto current = [&] { return guard && guard->loadGeneration_ == generation; };
            auto state = weak.lock();
            if (!state)
                co_return;
            auto usage = state->refreshSessionUsageSummaries();
            co_await std::move(usage);
            if (!current())
                co_return;
            auto prices = state->refreshPricing(false);
            co_await std::move(prices);
            if (current())
                guard->hasLoadedUsageAndPricing_ = true;
        });
    }
}

}  // namespace velmora::ui
