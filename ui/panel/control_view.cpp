#include "ui/panel/control_view.hpp"

#include "state/presentation/overlay/card_content.hpp"
#include "ui/common/display_screens.hpp"
#include "platform/text/display_names.hpp"
#include "ui/common/symbols.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

namespace velmora::ui {

namespace panel = state::panel;
using panel::ControlStatusTone;

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont scaledFont(const QFont& base, double factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(static_cast<int>(font.pixelSize() * factor));
    font.setWeight(weight);
    return font;
}

// The symbol in one colour (the tones), at `size` logical pixels.
QPixmap tintedSymbol(std::string_view name, int size, const QColor& colour, qreal ratio)
{
    const QIcon icon = symbolIcon(name);
    QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QLabel* wrappingLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// A symbol drawn in a fixed frame, in a tone's colour.
class SymbolLabel final : public QLabel {
public:
    SymbolLabel(int frameWidth, int size, QWidget* parent) : QLabel(parent), size_(size)
    {
        setFixedWidth(frameWidth);
        setAlignment(Qt::AlignCenter);
    }
    void show(std::string_view name, const QColor& colour)
    {
        if (name == name_ && colour == colour_)
            return;
        name_ = std::string(name);
        colour_ = colour;
        setPixmap(tintedSymbol(name, size_, colour, devicePixelRatioF()));
    }

private:
    int size_;
    std::string name_;
    QColor colour_;
};

// A card that acts as one plain button: the whole rectangle is the hit area.
class CardButton final : public CardFrame {
public:
    explicit CardButton(std::function<void()> pressed, QWidget* parent)
        : CardFrame(Fill::secondary, parent), pressed_(std::move(pressed))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            pressed_();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            pressed_();
        else
            CardFrame::keyPressEvent(event);
    }

private:
    std::function<void()> pressed_;
};

QBoxLayout* padded(QBoxLayout* layout, int horizontal, int vertical, int spacing)
{
    layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
    layout->setSpacing(spacing);
    return layout;
}

// An orange banner's title: the warning symbol and the title, in the panel's (`styleFrom`) colours.
QBoxLayout* warningTitleRow(const QString& text, QWidget* parent, const QWidget& styleFrom)
{
    auto* titleRow = padded(new QHBoxLayout, 0, 0, 6);
    const QColor orange = toneColor(ControlStatusTone::warning, styleFrom.palette());
    auto* symbol = new SymbolLabel(18, 16, parent);
    symbol->show("exclamationmark.triangle.fill", orange);
    auto* title = new QLabel(text, parent);
    title->setFont(scaledFont(styleFrom.font(), 0.95, QFont::DemiBold));
    setTextColour(title, orange);
    titleRow->addWidget(symbol);
    titleRow->addWidget(title, 1);
    return titleRow;
}

QPushButton* smallButton(const QString& title, const char* identifier, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    if (identifier)
        button->setObjectName(QString::fromLatin1(identifier));
    button->setFont(scaledFont(button->font(), 0.9));
    return button;
}

QPushButton* prominentButton(const char* identifier, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(identifier));
    button->setMinimumHeight(32);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setDefault(true);
    return button;
}

// One update banner row as the update presentation computed it: an icon, its text (a title over a
// detail line, or one lone text) and its buttons, trailing. It decides nothing: each button calls
// the action it names, and an absent action leaves the button shown but without effect. A hidden
// row takes no room.
class UpdateBannerWidget final : public CardFrame {
public:
    struct Actions {
        std::function<void()> onViewUpdate;
        std::function<void()> onRemindLater;
        std::function<void()> onReportFailure;  // optional
        std::function<void(bool granted)> onConsent;  // optional
    };

    UpdateBannerWidget(Actions actions, QWidget* parent)
        : CardFrame(Fill::secondary, parent), actions_(std::move(actions))
    {
        // Icon and text over the buttons, trailing: the panel is too narrow for long texts beside
        // buttons, and a wrapped text needs the row's full width to keep its height.
        auto* column = padded(new QVBoxLayout(this), 8, 6, 6);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        column->addLayout(row);
        icon_ = new QLabel(this);
        icon_->setFixedSize(18, 18);
        row->addWidget(icon_, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        title_ = wrappingLabel(this);
        detail_ = wrappingLabel(this);
        detail_->setFont(scaledFont(font(), 0.85));
        text->addWidget(title_);
        text->addWidget(detail_);
        row->addLayout(text, 1);
        buttons_ = new QHBoxLayout;
        buttons_->setSpacing(8);
        buttons_->addStretch(1);
        column->addLayout(buttons_);
        setVisible(false);
    }

    void show(const UpdateBannerContent& banner)
    {
        setVisible(banner.visible);
        if (!banner.visible)
            return;
        setObjectName(qs(banner.identifier));
        setAccessibleName(qs(banner.accessibilityLabel));
        // An accent icon takes the highlight colour; every other one the secondary text colour.
        icon_->setPixmap(tintedSymbol(banner.icon.c_str(),
                                      banner.accentIcon ? palette().color(QPalette::Highlight)
                                                        : toneColor(ControlStatusTone::neutral, palette())));
        title_->setText(qs(banner.title));
        title_->setFont(scaledFont(font(), 0.95, banner.loneText ? QFont::Normal : QFont::Medium));
        detail_->setText(qs(banner.detail));
        detail_->setVisible(!banner.detail.empty());
        setTextColour(detail_, toneColor(ControlStatusTone::neutral, palette()));
        showButtons(banner.buttons);
    }

private:
    // Rebuilt only when they change, so a button pressed during a refresh stays the same widget.
    void showButtons(const std::vector<UpdateBannerContent::Button>& buttons)
    {
        if (buttons == shownButtons_)
            return;
        // Later, not now: the refresh may come from a click on one of them.
        for (auto* button : buttonWidgets_) {
            button->hide();
            button->setObjectName(QString());
            button->deleteLater();
        }
        buttonWidgets_.clear();
        for (const auto& b : buttons) {
            auto* button = smallButton(qs(b.text), b.identifier.c_str(), this);
            button->setDefault(b.prominent);
            QObject::connect(button, &QPushButton::clicked, this, [this, action = b.action] { perform(action); });
            buttons_->addWidget(button);
            buttonWidgets_.push_back(button);
        }
        shownButtons_ = buttons;
    }

    void perform(UpdateBannerContent::Action action) const
    {
        using A = UpdateBannerContent::Action;
        switch (action) {
        case A::remindLater:
            if (actions_.onRemindLater)
                actions_.onRemindLater();
            return;
        case A::viewUpdate:
            if (actions_.onViewUpdate)
                actions_.onViewUpdate();
            return;
        case A::reportFailure:
            if (actions_.onReportFailure)
                actions_.onReportFailure();
            return;
        case A::consentDeny:
        case A::consentAllow:
            if (actions_.onConsent)
                actions_.onConsent(action == A::consentAllow);
            return;
        }
    }

    static QPixmap tintedSymbol(const char* symbol, const QColor& colour)
    {
        QPixmap pixmap = symbolIcon(symbol).pixmap(18, 18);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
        return pixmap;
    }

    Actions actions_;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    std::vector<UpdateBannerContent::Button> shownButtons_;
    std::vector<QPushButton*> buttonWidgets_;
};

}  // namespace

void fitWindowToContent(QWidget* window, QWidget* content)
{
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
}

struct ControlView::Parts {
    // Header
    QWidget* header = nullptr;
    QLabel* activity = nullptr;
    // Update banners
    QWidget* updateBanners = nullptr;
    UpdateBannerWidget* consentBanner = nullptr;
    UpdateBannerWidget* updateBanner = nullptr;
    // Crash banner
    CardFrame* crashBanner = nullptr;
    CardFrame* settingsBanner = nullptr;
    CardFrame* settingsNotSavedBanner = nullptr;
    QLabel* settingsNotSavedMessage = nullptr;
    // Language
    CardButton* languageSummary = nullptr;
    QLabel* languageValue = nullptr;
    // Source
    QWidget* pickerContainer = nullptr;
    QWidget* pickerPlaceholder = nullptr;
    QLabel* pickerPlaceholderText = nullptr;
    QPointer<QWidget> picker;
    CardFrame* fallbackPicker = nullptr;
    QToolButton* systemAudioSegment = nullptr;
    QToolButton* microphoneSegment = nullptr;
    // Models
    CardButton* modelSummary = nullptr;
    SymbolLabel* modelSymbol = nullptr;
    QLabel* modelTitle = nullptr;
    QLabel* modelStage = nullptr;
    QLabel* modelNote = nullptr;
    QProgressBar* modelProgress = nullptr;
    // Captioning
    CardFrame* voiceCard = nullptr;
    SymbolLabel* voiceStateSymbol = nullptr;
    QLabel* voiceStateText = nullptr;
    QLabel* voiceSource = nullptr;
    QPushButton* primaryAction = nullptr;
    QShortcut* escape = nullptr;
    // Screen translation
    QWidget* screenSection = nullptr;
    CardFrame* screenConsent = nullptr;
    CardFrame* cloudConsent = nullptr;
    CardFrame* screenStatusCard = nullptr;
    SymbolLabel* screenStatusSymbol = nullptr;
    QLabel* screenStatusText = nullptr;
    QLabel* screenRegion = nullptr;
    QPushButton* screenAction = nullptr;
    QPushButton* screenReport = nullptr;
    QLabel* screenGuidance = nullptr;
    QWidget* screenUsage = nullptr;
    QLabel* screenUsageLine = nullptr;
    QWidget* screenUsageActions = nullptr;
    QPushButton* screenContinue = nullptr;
    QPushButton* screenRevoke = nullptr;
    // Status
    QWidget* status = nullptr;
    SymbolLabel* statusSymbol = nullptr;
    QLabel* statusText = nullptr;
    QWidget* statusButtons = nullptr;
    QHBoxLayout* statusButtonsLayout = nullptr;
    std::optional<panel::ControlStatusRecoveryAction> shownRecovery;
    bool recoveryShownOnce = false;
    QLabel* statusDetail = nullptr;
    QPushButton* reportCurrentIssue = nullptr;
    // Footer
    QToolButton* more = nullptr;
    QAction* checkForUpdates = nullptr;
};

ControlView::ControlView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), parts_(std::make_unique<Parts>())
{
    setObjectName(QStringLiteral("control"));
    setMinimumWidth(340);
    setMaximumWidth(380);
    build();
    observe();
    refresh();
}

ControlView::~ControlView() = default;

QSize ControlView::sizeHint() const { return {360, QWidget::sizeHint().height()}; }

void ControlView::build()
{
    auto& p = *parts_;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    const QFont caption = scaledFont(font(), 0.85);
    const QFont callout = scaledFont(font(), 0.95);
    const QColor secondary = toneColor(ControlStatusTone::neutral, palette());

    // 1. Header
    p.header = new QWidget(this);
    p.header->setObjectName(QStringLiteral("control.header"));
    p.header->setAccessibleName(QStringLiteral("Velmora"));
    {
        auto* row = padded(new QHBoxLayout(p.header), 0, 0, 8);
        auto* symbol = new SymbolLabel(24, 20, p.header);
        symbol->show("captions.bubble", palette().color(QPalette::WindowText));
        auto* name = new QLabel(QStringLiteral("Velmora"), p.header);
        name->setFont(scaledFont(font(), 1.1, QFont::Bold));
        p.activity = new QLabel(p.header);
        p.activity->setFont(caption);
        row->addWidget(symbol);
        row->addWidget(name);
        row->addStretch(1);
        row->addWidget(p.activity);
    }
    column->addWidget(p.header);

    // 2. Update banners
    if (services_.updates) {
        p.updateBanners = new QWidget(this);
        auto* banners = padded(new QVBoxLayout(p.updateBanners), 0, 0, 8);
        const auto updates = services_.updates;
        // The consent prompt has no view, remind-later or report action; the derived banner no
        // consent action.
        p.consentBanner = new UpdateBannerWidget(
            {[] {}, [] {}, {}, [updates](bool granted) { updates->setConsent(granted); }}, p.updateBanners);
        p.updateBanner =
            new UpdateBannerWidget({[updates] {
                                        updates->activateDriver();
                                        updates->checkForUpdates();
                                    },
                                    [updates] { updates->remindLater(); },
                                    [this] { openIssueReport(diagnostics::ReportIssueContext::updateFailure); },
                                    {}},
                                   p.updateBanners);
        banners->addWidget(p.consentBanner);
        banners->addWidget(p.updateBanner);
        column->addWidget(p.updateBanners);
    }

    // Settings that could not be read at launch: told once, until dismissed.
    if (const auto& notice = services_.settingsNotice) {
        p.settingsBanner = new CardFrame(CardFrame::Fill::orange, this);
        p.settingsBanner->setObjectName(QStringLiteral("control.settingsBanner"));
        auto* stack = padded(new QVBoxLayout(p.settingsBanner), 10, 10, 8);
        stack->addLayout(warningTitleRow(qs(notice->title), p.settingsBanner, *this));
        auto* message = wrappingLabel(p.settingsBanner);
        message->setObjectName(QStringLiteral("control.settingsBanner.message"));
        message->setText(qs(notice->message));
        message->setFont(caption);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColour(message, secondary);
        stack->addWidget(message);
        auto* buttons = new QHBoxLayout;
        auto* dismiss =
            smallButton(qs(panel::settingsNoticeDismissTitle), "control.dismissSettingsNotice", p.settingsBanner);
        connect(dismiss, &QPushButton::clicked, this, [banner = p.settingsBanner] { banner->hide(); });
        buttons->addStretch(1);
        buttons->addWidget(dismiss);
        stack->addLayout(buttons);
        column->addWidget(p.settingsBanner);
    }

    // Settings changed in this run that are not on disk yet: shown until they are.
    p.settingsNotSavedBanner = new CardFrame(CardFrame::Fill::orange, this);
    p.settingsNotSavedBanner->setObjectName(QStringLiteral("control.settingsNotSaved"));
    {
        auto* stack = padded(new QVBoxLayout(p.settingsNotSavedBanner), 10, 10, 8);
        stack->addLayout(warningTitleRow(qs(panel::settingsNotSavedTitle), p.settingsNotSavedBanner, *this));
        p.settingsNotSavedMessage = wrappingLabel(p.settingsNotSavedBanner);
        p.settingsNotSavedMessage->setObjectName(QStringLiteral("control.settingsNotSaved.message"));
        p.settingsNotSavedMessage->setFont(caption);
        // The folder it may name is for the person to copy.
        p.settingsNotSavedMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColour(p.settingsNotSavedMessage, secondary);
        stack->addWidget(p.settingsNotSavedMessage);
    }
    column->addWidget(p.settingsNotSavedBanner);

    // 3. Crash banner
    p.crashBanner = new CardFrame(CardFrame::Fill::orange, this);
    p.crashBanner->setObjectName(QStringLiteral("control.crashBanner"));
    {
        auto* stack = padded(new QVBoxLayout(p.crashBanner), 10, 10, 8);
        stack->addLayout(warningTitleRow(qs(panel::crashBannerTitle), p.crashBanner, *this));
        auto* message = wrappingLabel(p.crashBanner);
        message->setText(qs(panel::crashBannerMessage));
        message->setFont(caption);
        setTextColour(message, secondary);
        stack->addWidget(message);
        auto* buttons = new QHBoxLayout;
        auto* dismiss = smallButton(qs(panel::crashDismissTitle), "control.dismissCrash", p.crashBanner);
        auto* report = smallButton(qs(panel::crashReportTitle), "control.reportCrash", p.crashBanner);
        report->setDefault(true);
        connect(dismiss, &QPushButton::clicked, this, [this] { dismissCrashNotice(); });
        connect(report, &QPushButton::clicked, this,
                [this] { openIssueReport(diagnostics::ReportIssueContext::unexpectedTermination); });
        buttons->addWidget(dismiss);
        buttons->addStretch(1);
        buttons->addWidget(report);
        stack->addLayout(buttons);
    }
    column->addWidget(p.crashBanner);

    // 4. Language summary
    auto summaryRow = [&](CardButton* card, std::string_view symbolName, const QString& title) {
        auto* row = padded(new QHBoxLayout(card), 10, 8, 10);
        auto* symbol = new SymbolLabel(18, 16, card);
        symbol->show(symbolName, secondary);
        auto* texts = padded(new QVBoxLayout, 0, 0, 2);
        auto* titleLabel = new QLabel(title, card);
        titleLabel->setFont(caption);
        setTextColour(titleLabel, secondary);
        auto* value = wrappingLabel(card);
        texts->addWidget(titleLabel);
        texts->addWidget(value);
        auto* chevron = new SymbolLabel(12, 10, card);
        chevron->show("chevron.right", secondary);
        row->addWidget(symbol);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        row->addWidget(chevron);
        return value;
    };
    p.languageSummary = new CardButton([this] { openSettings(panel::SettingsTab::language); }, this);
    p.languageSummary->setObjectName(QStringLiteral("control.languageSummary"));
    p.languageSummary->setAccessibleName(QStringLiteral("語言方向"));
    p.languageValue = summaryRow(p.languageSummary, "character.bubble", QStringLiteral("語言方向"));
    column->addWidget(p.languageSummary);

    // 5. Source: the picker's place, or the two-valued fallback
    p.pickerContainer = new QWidget(this);
    p.pickerContainer->setObjectName(QStringLiteral("control.sourcePickerContainer"));
    {
        auto* box = padded(new QVBoxLayout(p.pickerContainer), 0, 0, 0);
        auto* placeholder = new CardFrame(CardFrame::Fill::secondary, p.pickerContainer);
        placeholder->setObjectName(QStringLiteral("control.sourcePlaceholder"));
        auto* row = padded(new QHBoxLayout(placeholder), 10, 8, 10);
        auto* symbol = new SymbolLabel(18, 16, placeholder);
        symbol->show("speaker.wave.2", secondary);
        auto* texts = padded(new QVBoxLayout, 0, 0, 2);
        auto* title = new QLabel(QStringLiteral("音訊來源"), placeholder);
        title->setFont(caption);
        setTextColour(title, secondary);
        p.pickerPlaceholderText = wrappingLabel(placeholder);
        texts->addWidget(title);
        texts->addWidget(p.pickerPlaceholderText);
        row->addWidget(symbol);
        row->addLayout(texts, 1);
        p.pickerPlaceholder = placeholder;
        box->addWidget(placeholder);
    }
    column->addWidget(p.pickerContainer);

    p.fallbackPicker = new CardFrame(CardFrame::Fill::secondary, this);
    p.fallbackPicker->setObjectName(QStringLiteral("control.sourceFallback"));
    {
        auto* stack = padded(new QVBoxLayout(p.fallbackPicker), 10, 8, 6);
        auto* labelRow = padded(new QHBoxLayout, 0, 0, 6);
        auto* symbol = new SymbolLabel(16, 14, p.fallbackPicker);
        symbol->show("speaker.wave.2", secondary);
        auto* label = new QLabel(QStringLiteral("音訊來源"), p.fallbackPicker);
        label->setFont(caption);
        setTextColour(label, secondary);
        labelRow->addWidget(symbol);
        labelRow->addWidget(label, 1);
        stack->addLayout(labelRow);
        auto* segments = padded(new QHBoxLayout, 0, 0, 0);
        auto* group = new QButtonGroup(p.fallbackPicker);
        group->setExclusive(true);
        auto segment = [&](const QString& title, const char* name, core::AudioSource source) {
            auto* button = new QToolButton(p.fallbackPicker);
            button->setObjectName(QString::fromLatin1(name));
            button->setText(title);
            button->setCheckable(true);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setAccessibleName(QStringLiteral("音訊來源"));
            group->addButton(button);
            // Its check, not its click: a screen reader's toggle action sends no click. The refresh
            // blocks the buttons while it shows the state's source.
            connect(button, &QToolButton::toggled, this, [this, source](bool checked) {
                if (!checked)
                    return;
                services_.appState->capture().selectSource(source);
                scheduleRefresh();
            });
            segments->addWidget(button);
            return button;
        };
        p.systemAudioSegment =
            segment(QStringLiteral("系統音訊"), "control.source.systemAudio", core::AudioSource::systemAudio);
        p.microphoneSegment =
            segment(QStringLiteral("麥克風"), "control.source.microphone", core::AudioSource::microphone);
        stack->addLayout(segments);
    }
    column->addWidget(p.fallbackPicker);

    // 6. Model summary
    p.modelSummary = new CardButton([this] { openWindowAndActivate("model-settings"); }, this);
    p.modelSummary->setObjectName(QStringLiteral("control.modelSummary"));
    p.modelSummary->setAccessibleName(QStringLiteral("模型"));
    {
        auto* row = padded(new QHBoxLayout(p.modelSummary), 10, 8, 10);
        p.modelSymbol = new SymbolLabel(18, 16, p.modelSummary);
        auto* texts = padded(new QVBoxLayout, 0, 0, 3);
        auto* title = new QLabel(QStringLiteral("模型"), p.modelSummary);
        title->setFont(caption);
        setTextColour(title, secondary);
        p.modelTitle = wrappingLabel(p.modelSummary);
        p.modelStage = wrappingLabel(p.modelSummary);
        p.modelStage->setFont(caption);
        setTextColour(p.modelStage, secondary);
        p.modelNote = wrappingLabel(p.modelSummary);
        p.modelNote->setText(qs(panel::nextSessionNote));
        p.modelNote->setFont(caption);
        setTextColour(p.modelNote, toneColor(ControlStatusTone::warning, palette()));
        p.modelProgress = new QProgressBar(p.modelSummary);
        p.modelProgress->setRange(0, 1000);
        p.modelProgress->setTextVisible(false);
        p.modelProgress->setFixedHeight(6);
        for (QWidget* widget :
             {static_cast<QWidget*>(title), static_cast<QWidget*>(p.modelTitle), static_cast<QWidget*>(p.modelStage),
              static_cast<QWidget*>(p.modelNote), static_cast<QWidget*>(p.modelProgress)})
            texts->addWidget(widget);
        auto* chevron = new SymbolLabel(12, 10, p.modelSummary);
        chevron->show("chevron.right", secondary);
        row->addWidget(p.modelSymbol);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        row->addWidget(chevron);
    }
    column->addWidget(p.modelSummary);

    // 7. Captioning card
    p.voiceCard = new CardFrame(CardFrame::Fill::secondary, this);
    p.voiceCard->setObjectName(QStringLiteral("control.voicePipeline"));
    p.voiceCard->setAccessibleName(QStringLiteral("語音字幕"));
    {
        auto* stack = padded(new QVBoxLayout(p.voiceCard), 10, 8, 8);
        auto* header = padded(new QHBoxLayout, 0, 0, 8);
        auto* symbol = new SymbolLabel(18, 16, p.voiceCard);
        symbol->show("captions.bubble", secondary);
        auto* title = new QLabel(QStringLiteral("語音字幕"), p.voiceCard);
        title->setFont(scaledFont(font(), 0.95, QFont::DemiBold));
        p.voiceStateSymbol = new SymbolLabel(14, 12, p.voiceCard);
        p.voiceStateText = new QLabel(p.voiceCard);
        p.voiceStateText->setFont(caption);
        header->addWidget(symbol);
        header->addWidget(title);
        header->addStretch(1);
        header->addSpacing(8);
        header->addWidget(p.voiceStateSymbol);
        header->addWidget(p.voiceStateText);
        stack->addLayout(header);
        auto* sourceRow = padded(new QHBoxLayout, 0, 0, 6);
        auto* sourceTitle = new QLabel(QStringLiteral("音訊來源"), p.voiceCard);
        sourceTitle->setFont(caption);
        setTextColour(sourceTitle, secondary);
        sourceTitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        p.voiceSource = wrappingLabel(p.voiceCard);
        p.voiceSource->setFont(caption);
        sourceRow->addWidget(sourceTitle, 0, Qt::AlignTop);
        sourceRow->addWidget(p.voiceSource, 1);
        stack->addLayout(sourceRow);
        p.primaryAction = prominentButton("control.primaryAction", p.voiceCard);
        connect(p.primaryAction, &QPushButton::clicked, this, [this] { toggleCapture(); });
        stack->addWidget(p.primaryAction);
    }
    p.escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    p.escape->setObjectName(QStringLiteral("control.primaryAction.escape"));
    p.escape->setContext(Qt::WindowShortcut);
    connect(p.escape, &QShortcut::activated, this, [this] {
        if (services_.appState->model().isCapturing() || services_.appState->model().waitingForKeyring())
            toggleCapture();
    });
    column->addWidget(p.voiceCard);

    // 8. Screen translation, only with a coordinator
    if (services_.screenTranslation) {
        const auto screen = services_.screenTranslation;
        p.screenSection = new QWidget(this);
        p.screenSection->setObjectName(QStringLiteral("control.screenTranslation"));
        auto* stack = padded(new QVBoxLayout(p.screenSection), 0, 0, 8);
        auto consentCard = [&](const panel::ConsentCardText& text, std::function<void(bool)> answer) {
            auto* card = new CardFrame(CardFrame::Fill::blue, p.screenSection);
            card->setObjectName(qs(text.identifier));
            auto* box = padded(new QVBoxLayout(card), 10, 10, 8);
            auto* title = wrappingLabel(card);
            title->setText(qs(text.title));
            title->setFont(scaledFont(font(), 0.95, QFont::DemiBold));
            auto* message = wrappingLabel(card);
            message->setText(qs(text.message));
            message->setFont(caption);
            setTextColour(message, secondary);
            auto* row = new QHBoxLayout;
            auto* decline = smallButton(qs(panel::declineConsentTitle), nullptr, card);
            decline->setObjectName(qs(text.identifier + ".decline"));
            auto* allow = smallButton(qs(text.allowTitle), nullptr, card);
            allow->setObjectName(qs(text.identifier + ".allow"));
            allow->setDefault(true);
            connect(decline, &QPushButton::clicked, this, [answer] { answer(false); });
            connect(allow, &QPushButton::clicked, this, [answer] { answer(true); });
            row->addWidget(decline);
            row->addStretch(1);
            row->addWidget(allow);
            box->addWidget(title);
            box->addWidget(message);
            box->addLayout(row);
            stack->addWidget(card);
            return card;
        };
        p.screenConsent = consentCard(panel::screenConsentCard(),
                                      [screen](bool accepted) { screen->resolveScreenConsent(accepted); });
        p.cloudConsent =
            consentCard(panel::cloudConsentCard(), [screen](bool allowed) { screen->resolveCloudConsent(allowed); });

        p.screenStatusCard = new CardFrame(CardFrame::Fill::secondary, p.screenSection);
        p.screenStatusCard->setObjectName(QStringLiteral("control.screenTranslation.status"));
        p.screenStatusCard->setAccessibleName(QStringLiteral("畫面翻譯"));
        {
            auto* box = padded(new QVBoxLayout(p.screenStatusCard), 10, 8, 8);
            auto* header = padded(new QHBoxLayout, 0, 0, 8);
            auto* symbol = new SymbolLabel(18, 16, p.screenStatusCard);
            symbol->show("text.viewfinder", secondary);
            auto* title = new QLabel(QStringLiteral("畫面翻譯"), p.screenStatusCard);
            title->setFont(scaledFont(font(), 0.95, QFont::DemiBold));
            p.screenStatusSymbol = new SymbolLabel(14, 12, p.screenStatusCard);
            p.screenStatusText = new QLabel(p.screenStatusCard);
            p.screenStatusText->setFont(caption);
            header->addWidget(symbol);
            header->addWidget(title);
            header->addStretch(1);
            header->addSpacing(8);
            header->addWidget(p.screenStatusSymbol);
            header->addWidget(p.screenStatusText);
            box->addLayout(header);
            auto* displayRow = padded(new QHBoxLayout, 0, 0, 6);
            auto* label = new QLabel(QStringLiteral("所在螢幕"), p.screenStatusCard);
            label->setFont(caption);
            setTextColour(label, secondary);
            p.screenRegion = wrappingLabel(p.screenStatusCard);
            p.screenRegion->setFont(caption);
            displayRow->addWidget(label, 0, Qt::AlignTop);
            displayRow->addWidget(p.screenRegion, 1);
            box->addLayout(displayRow);
            p.screenAction = prominentButton("control.screenTranslation.action", p.screenStatusCard);
            connect(p.screenAction, &QPushButton::clicked, this, [this] { toggleScreenTranslation(); });
            box->addWidget(p.screenAction);
        }
        stack->addWidget(p.screenStatusCard);

        p.screenReport =
            smallButton(QStringLiteral("回報畫面翻譯問題"), "control.screenTranslation.reportIssue", p.screenSection);
        p.screenReport->setAccessibleDescription(QStringLiteral("附上不含畫面內容的診斷事件"));
        connect(p.screenReport, &QPushButton::clicked, this,
                [this] { openIssueReport(diagnostics::ReportIssueContext::screenTranslationFailure); });
        stack->addWidget(p.screenReport, 0, Qt::AlignLeft);

        p.screenGuidance = wrappingLabel(p.screenSection);
        p.screenGuidance->setObjectName(QStringLiteral("control.screenTranslation.guidance"));
        p.screenGuidance->setAccessibleName(QStringLiteral("畫面翻譯狀態說明"));
        p.screenGuidance->setTextFormat(Qt::PlainText);
        p.screenGuidance->setFont(caption);
        setTextColour(p.screenGuidance, secondary);
        stack->addWidget(p.screenGuidance);

        p.screenUsage = new QWidget(p.screenSection);
        p.screenUsage->setObjectName(QStringLiteral("control.screenTranslation.usage"));
        p.screenUsage->setAccessibleName(QStringLiteral("雲端用量"));
        {
            auto* box = padded(new QVBoxLayout(p.screenUsage), 10, 0, 6);
            p.screenUsageLine = wrappingLabel(p.screenUsage);
            p.screenUsageLine->setFont(caption);
            setTextColour(p.screenUsageLine, secondary);
            box->addWidget(p.screenUsageLine);
            p.screenUsageActions = new QWidget(p.screenUsage);
            auto* row = padded(new QHBoxLayout(p.screenUsageActions), 0, 0, 8);
            p.screenContinue =
                smallButton(QStringLiteral("繼續畫面翻譯"), "control.screenTranslation.continue", p.screenUsageActions);
            p.screenContinue->setDefault(true);
            auto* local = smallButton(QStringLiteral("改用地端模型"), "control.screenTranslation.useLocalModel",
                                      p.screenUsageActions);
            connect(p.screenContinue, &QPushButton::clicked, this, [screen] { screen->continueAfterUsageLimit(); });
            connect(local, &QPushButton::clicked, this, [this] { openWindowAndActivate("model-settings"); });
            row->addWidget(p.screenContinue);
            row->addWidget(local);
            row->addStretch(1);
            box->addWidget(p.screenUsageActions);
        }
        stack->addWidget(p.screenUsage);

        p.screenRevoke = smallButton(QStringLiteral("撤回畫面文字雲端同意"),
                                     "control.screenTranslation.revokeCloudConsent", p.screenSection);
        p.screenRevoke->setAccessibleDescription(
            QStringLiteral("立即停止畫面文字外傳，之後使用雲端模型時需重新同意。"));
        setTextColour(p.screenRevoke, toneColor(ControlStatusTone::error, palette()));
        QPalette revokePalette = p.screenRevoke->palette();
        revokePalette.setColor(QPalette::ButtonText, toneColor(ControlStatusTone::error, palette()));
        p.screenRevoke->setPalette(revokePalette);
        connect(p.screenRevoke, &QPushButton::clicked, this, [this, screen] {
            screen->revokeCloudConsent();
            // The stored consent is not observed: redraw now that it is gone.
            scheduleRefresh();
        });
        stack->addWidget(p.screenRevoke, 0, Qt::AlignLeft);
        column->addWidget(p.screenSection);
    }

    // 9. Status section
    p.status = new QWidget(this);
    p.status->setObjectName(QStringLiteral("control.status"));
    p.status->setAccessibleName(QStringLiteral("目前狀態"));
    {
        auto* stack = padded(new QVBoxLayout(p.status), 0, 0, 4);
        auto* row = padded(new QHBoxLayout, 0, 0, 7);
        p.statusSymbol = new SymbolLabel(18, 16, p.status);
        p.statusText = wrappingLabel(p.status);
        p.statusText->setFont(callout);
        // Beside its symbol at the top, whatever height the row is given.
        p.statusText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        p.statusButtons = new QWidget(p.status);
        p.statusButtonsLayout = static_cast<QHBoxLayout*>(padded(new QHBoxLayout(p.statusButtons), 0, 0, 6));
        row->addWidget(p.statusSymbol, 0, Qt::AlignTop);
        row->addWidget(p.statusText, 1);
        row->addSpacing(8);
        row->addWidget(p.statusButtons, 0, Qt::AlignTop);
        stack->addLayout(row);
        p.statusDetail = wrappingLabel(p.status);
        p.statusDetail->setObjectName(QStringLiteral("control.status.detail"));
        p.statusDetail->setFont(caption);
        p.statusDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColour(p.statusDetail, secondary);
        stack->addWidget(p.statusDetail);
    }
    column->addWidget(p.status);

    // 10. "回報此問題"
    p.reportCurrentIssue = smallButton(QStringLiteral("回報此問題"), "control.reportCurrentIssue", this);
    connect(p.reportCurrentIssue, &QPushButton::clicked, this, [this] { reportCurrentIssue(); });
    column->addWidget(p.reportCurrentIssue, 0, Qt::AlignLeft);

    // 11. Divider, 12. footer
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    setTextColour(divider, toneColor(ControlStatusTone::neutral, palette()));
    column->addWidget(divider);

    auto* footer = padded(new QHBoxLayout, 0, 0, 8);
    const auto& buttons = panel::footerButtons();
    auto footerButton = [&](const panel::FooterButton& spec) {
        auto* button = new QToolButton(this);
        button->setObjectName(qs(spec.identifier));
        button->setText(qs(spec.title));
        button->setIcon(symbolIcon(spec.symbolName));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        button->setFont(scaledFont(font(), 0.9));
        return button;
    };
    auto* settings = footerButton(buttons[0]);
    connect(settings, &QToolButton::clicked, this, [this] { openSettings(panel::SettingsTab::display); });
    auto* history = footerButton(buttons[1]);
    connect(history, &QToolButton::clicked, this, [this] { openWindowAndActivate("history"); });
    p.more = footerButton(buttons[2]);
    p.more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(p.more);
    menu->setObjectName(QStringLiteral("control.moreMenu"));
    for (const auto& entry : panel::moreMenuEntries(services_.updates != nullptr, false)) {
        if (entry.isDivider) {
            menu->addSeparator();
            continue;
        }
        auto* action = menu->addAction(symbolIcon(entry.symbolName), qs(entry.title));
        action->setObjectName(qs(entry.identifier));
        connect(action, &QAction::triggered, this, [this, what = entry.action] {
            using A = panel::MoreMenuAction;
            switch (what) {
            case A::reportIssue: openIssueReport(diagnostics::ReportIssueContext::general); break;
            case A::help: openWindowAndActivate("help"); break;
            case A::about: openWindowAndActivate("about"); break;
            case A::releaseNotes: openWindowAndActivate("release-notes"); break;
            case A::checkForUpdates: checkForUpdatesAction(); break;
            case A::quit: quitApplication(); break;
            }
        });
        if (entry.action == panel::MoreMenuAction::checkForUpdates)
            p.checkForUpdates = action;
    }
    p.more->setMenu(menu);
    footer->addWidget(settings);
    footer->addWidget(history);
    footer->addStretch(1);
    footer->addWidget(p.more);
    column->addLayout(footer);
}

void ControlView::observe()
{
    auto& state = *services_.appState;
    auto queue = [this] { scheduleRefresh(); };
    using ModelSubscription = runtime::ObservationRegistrar<state::AppStateProperty>::Subscription;
    subscriptions_.push_back(std::make_shared<ModelSubscription>(
        state.model().observation().observe({}, [queue](state::AppStateProperty) { queue(); })));
    if (const auto& language = state.language(); language && language->assetPreparation()) {
        using AssetSubscription =
            runtime::ObservationRegistrar<engines::apple::AssetPreparation::Property>::Subscription;
        subscriptions_.push_back(
            std::make_shared<AssetSubscription>(language->assetPreparation()->observation().observe(
                {engines::apple::AssetPreparation::Property::state,
                 engines::apple::AssetPreparation::Property::stageStates},
                [queue](auto) { queue(); })));
    }
    if (const auto sources = this->sources(); sources && sources->picker()) {
        using PickerSubscription = runtime::ObservationRegistrar<state::SourcePickerProperty>::Subscription;
        subscriptions_.push_back(std::make_shared<PickerSubscription>(
            sources->picker()->observation().observe({}, [queue](state::SourcePickerProperty) { queue(); })));
    }
    if (services_.captions) {
        using CaptionSubscription = runtime::ObservationRegistrar<pipeline::CaptionStore::Property>::Subscription;
        subscriptions_.push_back(std::make_shared<CaptionSubscription>(services_.captions->observation().observe(
            {pipeline::CaptionStore::Property::sessions}, [queue](auto) { queue(); })));
    }
    if (services_.errorReportCenter)
        subscriptions_.push_back(std::make_shared<diagnostics::ErrorReportCenter::Subscription>(
            services_.errorReportCenter->observe([queue](diagnostics::ErrorReportCenter::Property) { queue(); })));
    if (services_.screenTranslation) {
        using ScreenSubscription = runtime::ObservationRegistrar<state::ScreenPanelProperty>::Subscription;
        subscriptions_.push_back(std::make_shared<ScreenSubscription>(
            services_.screenTranslation->observation().observe({}, [queue](state::ScreenPanelProperty) { queue(); })));
    }
    if (services_.updates) {
        QPointer<ControlView> self(this);
        services_.updates->setOnChange([self] {
            if (self)
                self->scheduleRefresh();
        });
    }
}

void ControlView::scheduleRefresh()
{
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refresh();
    });
}

void ControlView::spawn(std::function<runtime::Awaitable<void>()> body)
{
    // One task per press, neither kept nor cancelled: the state's chain orders them.
    (void)runtime::Task<void>::spawn(services_.appState->model().mainExecutor(), std::move(body));
}

// ---- Derived values ----

panel::CaptureActivity ControlView::captureActivity() const
{
    std::optional<state::ScreenTranslationState> screen;
    if (services_.screenTranslation)
        screen = services_.screenTranslation->state();
    return panel::captureActivity(services_.appState->model().isCapturing(), panel::isScreenTranslationRunning(screen));
}

panel::ModelReadinessPresentation ControlView::modelReadinessPresentation() const
{
    auto& state = *services_.appState;
    engines::apple::ModelAssetState assets = engines::apple::ModelAssetState::ready();
    if (const auto& language = state.language(); language && language->assetPreparation())
        assets = language->assetPreparation()->state();
    if (const auto cause = state.model().isCapturing() ? std::nullopt : selectedKeyUnreadable())
        return panel::keyUnreadableReadiness(*cause);
    return panel::modelReadinessPresentation(state.model().readinessState(), assets);
}

std::optional<platform::keychain::KeychainFailureCause> ControlView::selectedKeyUnreadable() const
{
    auto& state = *services_.appState;
    const auto* store = state.profileStore();
    if (store == nullptr || (state.model().unopenableKeys().empty() && !state.model().keyringUnread()))
        return std::nullopt;
    // A key that does not open outweighs the keyring's state: entering it again is the mend.
    std::optional<platform::keychain::KeychainFailureCause> found;
    for (const auto stage : {models::ModelStage::transcription, models::ModelStage::translation})
        if (const auto selected = state.summaries().selectedModelSummary(stage))
            if (const auto profile = store->profile(selected->profileID))
                if (const auto cause = state.model().keyUnreadableCause(*profile);
                    cause && (!found || *cause == platform::keychain::KeychainFailureCause::doesNotOpen))
                    found = cause;
    return found;
}

bool ControlView::canStartCapture() const
{
    const auto& language = services_.appState->language();
    if (!language || !language->canStartCapture())
        return false;
    // The button says what the status line says: no start while the picker asks for a source.
    return !services_.picker.selectionStatus || panel::selectionAllowsStart(services_.picker.selectionStatus());
}

panel::ControlStatusPresentation ControlView::statusPresentation() const
{
    auto& state = *services_.appState;
    const auto& model = state.model();
    panel::StatusInputs in;
    if (const auto& failure = model.activeProviderFailure())
        in.providerFailureMessage = failure->userMessage;
    if (services_.picker.switchStatus)
        in.switchStatus = services_.picker.switchStatus();
    if (services_.picker.selectionStatus)
        in.selectionStatus = services_.picker.selectionStatus();
    in.statusMessage = model.statusMessage();
    in.statusMessageIsInformation = model.statusMessageIsInformation();
    in.isCapturing = model.isCapturing();
    in.readiness = modelReadinessPresentation();
    if (!model.isCapturing())
        in.keyUnreadable = selectedKeyUnreadable();
    if (const auto& language = state.language()) {
        if (const auto& assets = language->assetPreparation())
            in.recovery.assetState = assets->state();
        const auto* coordinator =
            dynamic_cast<const engines::apple::ModelReadinessCoordinator*>(language->readinessCoordinator().get());
        if (coordinator && language->assetPreparation()) {
            const auto& stages = language->assetPreparation()->stageStates();
            in.recovery.hasReadinessCoordinator = true;
            in.recovery.needsTranslationPairDownload =
                engines::apple::needsTranslationPairDownload(coordinator->currentSelection(), stages);
            in.recovery.hasRetryableAssetFailure =
                engines::apple::hasRetryableAssetFailure(coordinator->currentSelection(), stages);
            in.recovery.speechLanguageUnsupported =
                engines::apple::speechLanguageUnsupported(coordinator->currentSelection(), stages);
        }
    }
    std::optional<state::ScreenTranslationState> screen;
    if (services_.screenTranslation)
        screen = services_.screenTranslation->state();
    in.screenTranslationRunning = panel::isScreenTranslationRunning(screen);
    in.canStartCapture = canStartCapture();
    in.waitingForKeyring = model.waitingForKeyring();
    in.keyringBeingMade = model.keyringBeingMade();
    if (services_.captions)
        in.captionLagNotice = state::overlay::captionLagNotice(services_.captions->sessions());
    return panel::statusPresentation(in);
}

diagnostics::ReportIssueContext ControlView::currentIssueContext() const
{
    const auto& state = *services_.appState;
    bool assetsFailed = false;
    if (const auto& language = state.language(); language && language->assetPreparation())
        assetsFailed = language->assetPreparation()->state().isFailed();
    auto& model = services_.appState->model();
    return panel::currentIssueContext(model.activeProviderFailure().has_value(), assetsFailed, model.isCapturing());
}

std::string ControlView::languageDirectionText() const
{
    auto& state = *services_.appState;
    std::optional<core::LanguageDirection> direction;
    if (const auto& language = state.language())
        direction = language->effectiveLanguageDirection();
    if (!direction)
        direction = state.model().languageDirection();
    auto name = [](const core::LanguageTag& tag) {
        return platform::text::traditionalChineseDisplayName(platform::text::LocaleLanguage(tag.rawValue))
            .value_or(tag.rawValue);
    };
    return panel::languageDirectionText(name(direction->source), name(direction->target));
}

std::optional<std::string> ControlView::modelStageText() const
{
    auto& state = *services_.appState;
    const auto& summaries = state.summaries();
    panel::ModelStageNames active;
    panel::ModelStageNames selected;
    if (auto s = summaries.activeStageSummary(models::ModelStage::transcription))
        active.transcription = s->profileDisplayName;
    if (auto s = summaries.activeStageSummary(models::ModelStage::translation))
        active.translation = s->profileDisplayName;
    if (auto s = summaries.selectedModelSummary(models::ModelStage::transcription))
        selected.transcription = s->displayName;
    if (auto s = summaries.selectedModelSummary(models::ModelStage::translation))
        selected.translation = s->displayName;
    return panel::modelStageText(state.model().isCapturing(), active, selected);
}

std::string ControlView::voicePipelineSourceText() const
{
    std::optional<std::string> summary;
    const auto sources = this->sources();
    if (sources && sources->picker() && services_.picker.summaryText)
        summary = services_.picker.summaryText();
    return panel::voicePipelineSourceText(summary, services_.appState->model().selectedSource());
}

std::string ControlView::screenRegionText() const
{
    if (!services_.screenTranslation)
        return panel::screenRegionText(std::nullopt, std::nullopt);
    const auto display = services_.screenTranslation->regionDisplayID();
    std::optional<std::string> name;
    if (display) {
        if (services_.screenName)
            name = services_.screenName(*display);
        else if (QScreen* screen = ui::screenForDisplayID(*display))
            name = panel::screenDisplayName(screen->model().toStdString(),
                                            static_cast<std::size_t>(QGuiApplication::screens().indexOf(screen)) + 1);
    }
    return panel::screenRegionText(display, name);
}

// ---- Actions ----

void ControlView::reportCurrentIssue() { openIssueReport(currentIssueContext()); }

void ControlView::openIssueReport(diagnostics::ReportIssueContext context)
{
    using C = diagnostics::ReportIssueContext;
    auto& center = *services_.errorReportCenter;
    std::optional<diagnostics::UpdateFailureReportFields> failure;
    auto record = [&](diagnostics::SafeDiagnosticEventCode code) {
        center.record(
            diagnostics::SafeDiagnosticEvent::make(code, diagnostics::SafeDiagnosticSeverity::error, Date::now()));
    };
    if (context == C::updateFailure && services_.updates) {
        failure = services_.updates->currentFailure();
        if (failure) {
            const auto stage = failure->contains("stage") ? failure->at("stage") : std::string();
            if (const auto code = panel::updateFailureEventCode(stage))
                record(*code);
        }
    }
    if (context == C::assetFailure)
        record(diagnostics::SafeDiagnosticEventCode::assetPreparationFailed);
    center.openReport(context, context == C::updateFailure ? failure : std::nullopt);
    openWindowAndActivate("report-issue");
}

void ControlView::openWindowAndActivate(const std::string& id)
{
    if (!services_.openWindow)
        return;
    if (QWidget* window = services_.openWindow(id)) {
        // A window manager may refuse the focus; nothing depends on it.
        window->raise();
        window->activateWindow();
    }
}

void ControlView::openSettings(panel::SettingsTab tab)
{
    if (services_.setSettingsTab)
        services_.setSettingsTab(tab);
    openWindowAndActivate("settings");
    if (tab == panel::SettingsTab::language) {
        std::weak_ptr<state::LanguageController> language = services_.appState->language();
        spawn([language]() -> runtime::Awaitable<void> {
            if (auto live = language.lock()) {
                auto refreshing = live->refreshLanguageCatalog();
                co_await std::move(refreshing);
            }
        });
    }
}

void ControlView::toggleCapture()
{
    // A start waiting for the keyring's unlock dialog is stopped as a session is.
    const bool capturing = services_.appState->model().isCapturing() || services_.appState->model().waitingForKeyring();
    auto state = services_.appState;
    spawn([state, capturing]() -> runtime::Awaitable<void> {
        if (capturing) {
            auto stopping = state->capture().requestStopCapture();
            co_await std::move(stopping);
        } else {
            auto starting = state->capture().requestStartCapture();
            co_await std::move(starting);
        }
    });
}

void ControlView::retryAssets()
{
    if (const auto& language = services_.appState->language())
        language->retryModelPreparation();
}

void ControlView::recheckAssets()
{
    auto& state = *services_.appState;
    const auto& language = state.language();
    if (!language)
        return;
    if (const auto& assets = language->assetPreparation())
        assets->prepare(state.model().languageDirection());
    if (const auto& coordinator = language->readinessCoordinator()) {
        coordinator->reevaluate();
        state.model().setReadinessState(coordinator->state());
    }
}

void ControlView::dismissCrashNotice()
{
    // Empties both lists at once and removes both inbox files in its own task.
    services_.errorReportCenter->discardPendingReports();
}

void ControlView::toggleScreenTranslation()
{
    const auto& screen = services_.screenTranslation;
    if (!screen)
        return;
    if (panel::screenToggle(screen->state()).operation == panel::ScreenToggleOperation::stop)
        screen->stop();
    else
        screen->start();
}

void ControlView::checkForUpdatesAction()
{
    // Holds the coordinator, not the panel; runs whatever the stored consent says.
    if (const auto updates = services_.updates) {
        updates->activateDriver();
        updates->checkForUpdates();
    }
}

void ControlView::quitApplication()
{
    if (services_.quit)
        services_.quit();
}

std::shared_ptr<state::SourceController> ControlView::sources() const
{
    return services_.sources ? services_.sources : services_.appState->sources();
}

SourcePickerActions ControlView::sourcePickerActions()
{
    std::weak_ptr<state::SourceController> weak = sources();
    auto withSources = [weak](auto body) {
        return [weak, body](auto&&... args) {
            if (auto sources = weak.lock())
                body(*sources, args...);
        };
    };
    SourcePickerActions actions;
    actions.onSelectMode = withSources(
        [](state::SourceController& sources, capture::AudioSourceMode mode) { sources.selectSourceMode(mode); });
    actions.onSelect =
        withSources([](state::SourceController& sources, const capture::AudioSourceSelection& selection) {
            const auto& picker = sources.picker();
            if (!picker)
                return;
            picker->setDraftSelection(selection);
            if (picker->selectedMode() != selection.mode())
                picker->setSelectedMode(selection.mode());
            sources.setDraftSourceSelection(selection);
        });
    actions.onRefresh = withSources([](state::SourceController& sources) { sources.refreshSourceCatalog(); });
    actions.onRecoveryAction = [this, weak](core::AudioSource source) {
        spawn([weak, source]() -> runtime::Awaitable<void> {
            auto sources = weak.lock();
            if (!sources)
                co_return;
            auto requesting = sources->requestPermission(source);
            co_await std::move(requesting);
        });
    };
    actions.onConfirmSwitch = [this, weak] {
        spawn([weak]() -> runtime::Awaitable<void> {
            auto sources = weak.lock();
            if (!sources)
                co_return;
            auto applying = sources->applyDraftSourceSelection();
            co_await std::move(applying);
        });
    };
    actions.onCancelSwitch =
        withSources([](state::SourceController& sources) { sources.cancelDraftSourceSelection(); });
    return actions;
}

void ControlView::setSourcePicker(QWidget* picker)
{
    auto& p = *parts_;
    if (p.picker)
        p.picker->deleteLater();
    p.picker = picker;
    if (picker) {
        picker->setParent(p.pickerContainer);
        p.pickerContainer->layout()->addWidget(picker);
    }
    p.pickerPlaceholder->setVisible(!picker);
}

void ControlView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (const auto& language = services_.appState->language())
        language->performLaunchPreparationIfNeeded();
    if (services_.screenTranslation)
        dismissWatch_.panelShown(panel::screenWantsPanelClosed(services_.screenTranslation->state(),
                                                               services_.screenTranslation->hasPresentedOwnSurfaces()));
    refresh();
}

// ---- Drawing ----

void ControlView::refresh()
{
    auto& p = *parts_;
    auto& state = *services_.appState;
    const auto& model = state.model();
    const QColor secondary = toneColor(ControlStatusTone::neutral, palette());

    const auto activity = captureActivity();
    p.activity->setText(qs(activity.text));
    setTextColour(p.activity, toneColor(activity.tone, palette()));
    p.header->setAccessibleDescription(qs(activity.text));

    if (services_.updates) {
        p.consentBanner->show(services_.updates->consentBanner());
        p.updateBanner->show(services_.updates->banner());
        if (p.checkForUpdates)
            p.checkForUpdates->setEnabled(!services_.updates->isCheckInProgress());
    }

    if (model.settingsNotSaved()) {
        const char* home = std::getenv("HOME");
        const std::string_view shownHome = home != nullptr ? home : std::string_view();
        std::string message;
        if (const auto& problem = model.settingsFolderProblem())
            message = panel::settingsNotSavedMessage(*problem, shownHome);
        else if (const auto& refused = model.settingsRefusedFolder())
            message = panel::settingsNotSavedMessage(refused->string(), shownHome);
        else  // without a known cause it says only that the write did not go through
            message = panel::settingsNotSavedMessage(
                model.settingsWriteDelay().value_or(state::SettingsWriteDelay::writeFailed));
        p.settingsNotSavedMessage->setText(qs(message));
    }
    p.settingsNotSavedBanner->setVisible(model.settingsNotSaved());

    const auto& center = *services_.errorReportCenter;
    p.crashBanner->setVisible(!center.pendingCrashes().empty() || !center.recoveredSessionEvents().empty());

    const auto direction = languageDirectionText();
    p.languageValue->setText(qs(direction));
    // Value, then hint: Qt has no hint of its own, and screen readers speak the description.
    p.languageSummary->setAccessibleDescription(qs(panel::joinedForAccessibility({direction, "開啟語言設定"})));

    const auto sources = this->sources();
    const bool wired = sources && sources->chain() && sources->picker();
    p.pickerContainer->setVisible(wired);
    p.fallbackPicker->setVisible(!wired);
    p.pickerPlaceholderText->setText(qs(voicePipelineSourceText()));
    {
        const QSignalBlocker systemAudio(p.systemAudioSegment);
        const QSignalBlocker microphone(p.microphoneSegment);
        p.systemAudioSegment->setChecked(model.selectedSource() == core::AudioSource::systemAudio);
        p.microphoneSegment->setChecked(model.selectedSource() == core::AudioSource::microphone);
    }

    const auto& failure = model.activeProviderFailure();
    const auto& stopped = model.sessionTranslationFailure();
    bool stoppedModelInUse = model.isCapturing();
    if (stopped && !stoppedModelInUse)
        if (const auto chosen = state.summaries().selectedModelSummary(models::ModelStage::translation))
            stoppedModelInUse = chosen->profileID == stopped->profileID;
    const auto readiness = panel::modelCardPresentation(
        modelReadinessPresentation(),
        panel::modelCardFailureMessage(failure ? std::optional(failure->userMessage) : std::nullopt,
                                       stopped ? std::optional(stopped->userMessage) : std::nullopt, stoppedModelInUse),
        model.waitingForKeyring() && !model.isCapturing(), model.keyringBeingMade());
    const auto stage = modelStageText();
    const bool differs = state.summaries().selectionDiffersFromActiveSession();
    p.modelSymbol->show(readiness.symbolName, toneColor(readiness.tone, palette()));
    p.modelTitle->setText(qs(readiness.title));
    p.modelStage->setText(qs(stage.value_or("")));
    p.modelStage->setVisible(stage.has_value() && !stage->empty());
    p.modelNote->setVisible(differs);
    p.modelProgress->setVisible(readiness.progress.has_value());
    p.modelProgress->setValue(static_cast<int>(readiness.progress.value_or(0) * 1000));
    p.modelSummary->setAccessibleDescription(qs(panel::joinedForAccessibility(
        {panel::modelSummaryAccessibilityValue(readiness, stage, differs), "開啟模型設定"})));

    const auto status = statusPresentation();
    const auto look = panel::captioningLook(model.isCapturing(), canStartCapture(), status.text,
                                            model.waitingForKeyring(), model.keyringBeingMade());
    p.voiceStateSymbol->show(look.stateSymbol, toneColor(look.stateTone, palette()));
    p.voiceStateText->setText(qs(look.stateText));
    setTextColour(p.voiceStateText, toneColor(look.stateTone, palette()));
    const auto source = voicePipelineSourceText();
    p.voiceSource->setText(qs(source));
    p.voiceCard->setAccessibleDescription(qs(panel::voicePipelineAccessibilityValue(look, source)));
    p.primaryAction->setText(qs(look.buttonTitle));
    p.primaryAction->setIcon(symbolIcon(look.buttonSymbol));
    p.primaryAction->setEnabled(look.buttonEnabled);
    p.primaryAction->setAccessibleDescription(qs(look.hint));
    p.escape->setEnabled(look.escapeStops);

    refreshScreenSection();
    refreshStatus();
    (void)secondary;
    placeNow();
}

void ControlView::placeNow()
{
    // The new texts take their places before anything is drawn: a drawing already queued would
    // otherwise show them where the previous state's layout left them, and the panel would move
    // once the queued layout requests came. Every layout of the window, from the top down: a row
    // whose own size stays (the header beside a longer activity text) is laid out only by its own.
    QWidget* top = window();
    if (top->layout())
        top->layout()->activate();
    for (QWidget* widget : top->findChildren<QWidget*>())
        if (QLayout* own = widget->layout())
            own->activate();
}

void ControlView::refreshStatus()
{
    auto& p = *parts_;
    const auto status = statusPresentation();
    const QColor colour = toneColor(status.tone, palette());
    const auto rows = panel::statusBlockRows(status);
    p.statusSymbol->show(status.symbolName, colour);
    p.statusSymbol->setVisible(rows.line);
    p.statusText->setText(qs(status.text));
    p.statusText->setVisible(rows.line);
    setTextColour(p.statusText, colour);
    p.statusDetail->setText(qs(status.detail.value_or("")));
    p.statusDetail->setVisible(rows.detail);
    p.status->setVisible(rows.any());
    p.status->setAccessibleDescription(qs(panel::statusAccessibilityValue(status)));
    if (!p.recoveryShownOnce || p.shownRecovery != status.recoveryAction) {
        p.recoveryShownOnce = true;
        p.shownRecovery = status.recoveryAction;
        while (auto* item = p.statusButtonsLayout->takeAt(0)) {
            if (auto* widget = item->widget())
                widget->deleteLater();
            delete item;
        }
        for (const auto& button : panel::recoveryButtons(status.recoveryAction)) {
            auto* widget = smallButton(qs(button.title), nullptr, p.statusButtons);
            widget->setObjectName(qs(button.identifier));
            widget->setAccessibleDescription(qs(button.hint));
            const std::string id = button.identifier;
            connect(widget, &QPushButton::clicked, this, [this, id] {
                if (id == "control.status.retryAssets")
                    retryAssets();
                else if (id == "control.status.openModelSettings")
                    openWindowAndActivate("model-settings");
                else if (id == "control.status.recheckAssets")
                    recheckAssets();
                else if (id == "control.status.openLanguageSettings" || id == "control.status.chooseOtherLanguage")
                    openSettings(panel::SettingsTab::language);
            });
            p.statusButtonsLayout->addWidget(widget);
        }
        p.statusButtons->setVisible(rows.buttons);
    }
    p.reportCurrentIssue->setVisible(panel::offersCurrentIssueReport(status.tone));
}

void ControlView::refreshScreenSection()
{
    auto& p = *parts_;
    const auto& screen = services_.screenTranslation;
    if (!screen)
        return;
    const auto state = screen->state();
    const auto usage = screen->usage();
    const auto message = screen->statusMessage();
    const bool hasMessage = message && !message->empty();
    const auto shown =
        panel::screenSectionElements({state, usage, screen->isPresentingScreenConsent(),
                                      screen->isPresentingCloudConsent(), hasMessage, screen->storedCloudConsent()});
    p.screenConsent->setVisible(shown.screenConsentCard);
    p.cloudConsent->setVisible(shown.cloudConsentCard);
    const auto status = panel::screenStatusPresentation(state);
    const QColor colour = toneColor(status.tone, palette());
    p.screenStatusSymbol->show(status.symbolName, colour);
    p.screenStatusText->setText(qs(status.text));
    setTextColour(p.screenStatusText, colour);
    const auto region = screenRegionText();
    p.screenRegion->setText(qs(region));
    p.screenStatusCard->setAccessibleDescription(qs(panel::screenStatusAccessibilityValue(status, region)));
    const auto toggle = panel::screenToggle(state);
    p.screenAction->setText(qs(toggle.title));
    p.screenAction->setIcon(symbolIcon(toggle.symbolName));
    p.screenReport->setVisible(shown.reportIssue);
    p.screenGuidance->setVisible(shown.guidance);
    p.screenGuidance->setText(qs(message.value_or("")));
    p.screenGuidance->setAccessibleDescription(qs(message.value_or("")));
    p.screenUsage->setVisible(shown.usageBlock);
    p.screenUsageLine->setText(qs(panel::screenUsageLine(usage)));
    p.screenUsage->setAccessibleDescription(
        qs(panel::screenCloudUsageAccessibilityValue(usage, state.isPausedFor(state::ScreenPauseReason::usage))));
    p.screenUsageActions->setVisible(shown.usageActions);
    p.screenContinue->setVisible(shown.continueButton);
    p.screenRevoke->setVisible(shown.revokeButton);
    watchScreenDismissal();
}

void ControlView::watchScreenDismissal()
{
    const auto& screen = services_.screenTranslation;
    if (!screen || !isVisible())
        return;
    if (dismissWatch_.update(panel::screenWantsPanelClosed(screen->state(), screen->hasPresentedOwnSurfaces())) &&
        services_.dismiss)
        services_.dismiss();
}

}  // namespace velmora::ui
