#include "ui/panel/source_picker_view.hpp"

#include "platform/system/xsettings.hpp"
#include "state/presentation/spoken_text.hpp"

#include "ui/common/discard_widget.hpp"
#include "ui/common/symbols.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QEvent>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <array>
#include <cstring>
#include <utility>

namespace velmora::ui {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using state::SourcePickerProperty;

namespace {

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Qt gives an element no hint of its own: screen readers speak the description after the name,
// so the value and then the hint go there.
QString spoken(const std::string& value, const std::string& hint)
{
    return text(state::joinedForAccessibility({value, hint}));
}

// The row's radio symbol, drawn: the theme has no icon of its own for it.
QPixmap radioSymbol(bool selected, const QColor& accent, const QColor& secondary, qreal ratio)
{
    constexpr int size = 14;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(selected ? accent : secondary, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(QRectF(4, 4, size - 8, size - 8));
    }
    return pixmap;
}

bool darkPalette(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

QColor secondaryColor(const QWidget* widget)
{
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    return color;
}

QColor orangeColor(const QWidget* widget) { return darkPalette(widget) ? QColor(255, 159, 10) : QColor(201, 108, 0); }

QString cssColor(const QColor& color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 2);
}

enum class Style { body, caption };

QLabel* makeLabel(const QString& content, Style style, const QColor& color, bool wraps = true)
{
    auto* label = new QLabel(content);
    label->setWordWrap(wraps);
    label->setTextFormat(Qt::PlainText);
    if (style == Style::caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() - 1.5);
        label->setFont(font);
    }
    if (color.isValid())
        label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
    return label;
}

// A label with its symbol in front; the whole line carries the text as its accessible name.
QWidget* makeSymbolLine(const QString& content, std::string_view symbol, Style style, const QColor& color,
                        const char* objectName = nullptr)
{
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel;
    const int size = style == Style::caption ? 13 : 16;
    icon->setPixmap(symbolIcon(symbol).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(makeLabel(content, style, color), 1);
    line->setAccessibleName(content);
    if (objectName != nullptr)
        line->setObjectName(QString::fromLatin1(objectName));
    return line;
}

// A push button without chrome whose whole rectangle is clickable and whose content is a layout
// of labels: it takes its size from that layout, wrapping labels included.
class ContentButton : public QPushButton {
public:
    ContentButton(const QString& fill, int radius)
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(
            QStringLiteral("QPushButton { border: none; border-radius: %1px; background: %2; }").arg(radius).arg(fill));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override
    {
        return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
    }
};

// One line of text cut in the middle when it does not fit.
class MiddleElidedLabel : public QLabel {
public:
    explicit MiddleElidedLabel(QString full) : full_(std::move(full))
    {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAccessibleName(full_);
        QLabel::setText(full_);
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString full_;
};

// Makes a button's content labels let clicks through to the button.
void passClicksThrough(QWidget* content)
{
    for (auto* child : content->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace

// The header's chevron: points right when collapsed, down when expanded.
class SourcePickerChevron : public QWidget {
public:
    SourcePickerChevron() { setFixedSize(14, 14); }
    double angle() const { return angle_; }
    void setAngle(double degrees)
    {
        angle_ = degrees;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(angle_);
        QPen pen(secondaryColor(this), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath path;
        path.moveTo(-2, -4.5);
        path.lineTo(2.5, 0);
        path.lineTo(-2, 4.5);
        painter.drawPath(path);
    }

private:
    double angle_ = 0;
};

AudioSourceSelectionView::AudioSourceSelectionView(std::shared_ptr<state::AudioSourceSelectionViewModel> model,
                                                   Callbacks callbacks, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), callbacks_(std::move(callbacks)),
      animations_(std::make_unique<platform::system::DesktopAnimationsWatch>())
{
    // The desktop's switch is read here once; its changes arrive on the watch's own connection.
    if (animations_->fd() >= 0) {
        animationsNotifier_ = new QSocketNotifier(animations_->fd(), QSocketNotifier::Read, this);
        connect(animationsNotifier_, &QSocketNotifier::activated, this, [this] {
            animations_->update();
            if (animations_->fd() < 0)
                animationsNotifier_->setEnabled(false);
        });
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    QColor cardFill = palette().color(QPalette::WindowText);
    cardFill.setAlphaF(0.08f);
    header_ = new ContentButton(cssColor(cardFill), 8);
    header_->setObjectName(QStringLiteral("control.sourceSummary"));
    header_->setAccessibleName(QStringLiteral("音訊來源"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(10, 8, 10, 8);
    headerRow->setSpacing(10);
    auto* speaker = new QLabel;
    speaker->setPixmap(symbolIcon("speaker.wave.2").pixmap(16, 16));
    speaker->setFixedWidth(18);
    headerRow->addWidget(speaker, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(QStringLiteral("音訊來源"), Style::caption, secondaryColor(this)));
    summary_ = makeLabel({}, Style::body, {});
    summary_->setObjectName(QStringLiteral("sourcePicker.summaryText"));
    texts->addWidget(summary_);
    pendingLine_ = makeLabel({}, Style::caption, orangeColor(this));
    pendingLine_->setObjectName(QStringLiteral("sourcePicker.pendingLine"));
    texts->addWidget(pendingLine_);
    headerRow->addLayout(texts, 1);
    headerRow->addSpacing(8);
    chevron_ = new SourcePickerChevron;
    headerRow->addWidget(chevron_, 0, Qt::AlignVCenter);
    passClicksThrough(header_);
    connect(header_, &QPushButton::clicked, this, [this] { toggleExpanded(); });
    outer->addWidget(header_);

    area_ = new QWidget;
    area_->setObjectName(QStringLiteral("sourcePicker.pickerArea"));
    areaLayout_ = new QVBoxLayout(area_);
    areaLayout_->setContentsMargins(2, 0, 2, 0);
    areaLayout_->setSpacing(10);
    area_->setVisible(false);
    outer->addWidget(area_);

    binding_ = std::make_unique<ObservationBinding<SourcePickerProperty>>(
        model_->observation(),
        std::vector<SourcePickerProperty>{SourcePickerProperty::catalogSnapshot, SourcePickerProperty::activeSummary,
                                          SourcePickerProperty::draftSelection, SourcePickerProperty::selectedMode,
                                          SourcePickerProperty::isRefreshing, SourcePickerProperty::pendingSummary,
                                          SourcePickerProperty::switchState},
        this, [this] { refresh(); });
    refresh();
}

AudioSourceSelectionView::~AudioSourceSelectionView() { delete animationsNotifier_; }

void AudioSourceSelectionView::toggleExpanded()
{
    expanded_ = !expanded_;
    const double target = expanded_ ? 90 : 0;
    if (animation_ != nullptr) {
        animation_->stop();
        delete animation_;
        animation_ = nullptr;
    }
    if (fade_ == nullptr) {
        fade_ = new QGraphicsOpacityEffect(area_);
        fade_->setOpacity(1);
        area_->setGraphicsEffect(fade_);
    }
    refreshHeader();
    // The GTK animation switch is what desktops publish for reduced motion on X11.
    const bool reduce = reduceMotion_ ? *reduceMotion_ : animations_->enabled() == std::optional(false);
    if (reduce) {
        setChevronAngle(target);
        fade_->setOpacity(1);
        area_->setVisible(expanded_);
        return;
    }
    const double startAngle = chevron_->angle();
    const double startOpacity = area_->isVisible() ? fade_->opacity() : 0.0;
    if (expanded_)
        area_->setVisible(true);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(150);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    const bool expanding = expanded_;
    connect(animation_, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& value) {
        const double t = value.toDouble();
        setChevronAngle(startAngle + (target - startAngle) * t);
        fade_->setOpacity(startOpacity + ((expanding ? 1.0 : 0.0) - startOpacity) * t);
    });
    connect(animation_, &QVariantAnimation::finished, this, [this, expanding] {
        if (!expanding)
            area_->setVisible(false);
        fade_->setOpacity(1);
    });
    animation_->start();
}

void AudioSourceSelectionView::setChevronAngle(double degrees) { chevron_->setAngle(degrees); }

void AudioSourceSelectionView::chooseMode(AudioSourceMode mode)
{
    if (callbacks_.onSelectMode) {
        callbacks_.onSelectMode(mode);
    } else {
        model_->setSelectedMode(mode);
        if (mode == AudioSourceMode::allSystemAudio)
            model_->setDraftSelection(AudioSourceSelection::allSystemAudio());
    }
    // The radio group shows the model's mode again even when the owner kept it.
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

void AudioSourceSelectionView::chooseSource(const AudioSourceSelection& selection)
{
    if (callbacks_.onSelect) {
        callbacks_.onSelect(selection);
        return;
    }
    model_->setDraftSelection(selection);
    model_->setSelectedMode(selection.mode());
}

void AudioSourceSelectionView::refreshHeader()
{
    const auto& model = *model_;
    summary_->setText(text(model.summaryText()));
    const auto& pending = model.pendingSummary();
    pendingLine_->setVisible(pending.has_value());
    if (pending)
        pendingLine_->setText(QStringLiteral("待切換至：") + text(pending->name()));
    header_->setAccessibleDescription(
        spoken(model.summaryAccessibilityValue(), expanded_ ? "收合來源選擇" : "展開來源選擇"));
    header_->updateGeometry();
}

void AudioSourceSelectionView::refresh()
{
    refreshHeader();
    // A row or mode held down (a press not yet released, or a screen reader's press waiting for its
    // click) would go with the list, and its click with it; new rows shown under the pointer would
    // take the press as well. The list is drawn anew once that button is released.
    if (held_ && held_->isDown()) {
        redrawWaits_ = true;
        return;
    }
    redrawWaits_ = false;
    // A catalog update redraws the list; the user's place in a long list stays.
    int scrolled = 0;
    if (content_ != nullptr) {
        if (auto* scroll = content_->findChild<QScrollArea*>())
            scrolled = scroll->verticalScrollBar()->value();
        areaLayout_->removeWidget(content_);
        discardWidget(content_);
    }
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(makeModePicker());
    if (auto* section = makeCandidateSection())
        column->addWidget(section);
    if (model_->pendingSummary())
        column->addWidget(makePendingBox());
    column->addWidget(makeStatusBlock());
    areaLayout_->addWidget(content_);
    for (auto* button : content_->findChildren<QAbstractButton*>()) {
        connect(button, &QAbstractButton::pressed, this, [this, button] { holdRedraws(button); });
        // Emitted by a click (before its `clicked`) and by a press that leaves the button.
        connect(button, &QAbstractButton::released, this, [this] { resumeRedrawsLater(); });
    }
    if (auto* scroll = content_->findChild<QScrollArea*>(); scroll && scrolled > 0) {
        // The new list has its size only once laid out.
        QMetaObject::invokeMethod(
            scroll, [scroll, scrolled] { scroll->verticalScrollBar()->setValue(scrolled); }, Qt::QueuedConnection);
    }
}

void AudioSourceSelectionView::holdRedraws(QAbstractButton* button)
{
    if (held_ && held_ != button)
        held_->removeEventFilter(this);
    held_ = button;
    button->installEventFilter(this);
}

bool AudioSourceSelectionView::eventFilter(QObject* watched, QEvent* event)
{
    // Ways a press ends without `released`: a release outside the button with no move out first,
    // the focus taken away from a held key.
    if (watched == held_.data()) {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
        case QEvent::KeyRelease:
        case QEvent::FocusOut:
        case QEvent::Hide:
        case QEvent::EnabledChange: resumeRedrawsLater(); break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Later, not in the signal: `released` comes before the click it belongs to.
void AudioSourceSelectionView::resumeRedrawsLater()
{
    QMetaObject::invokeMethod(
        this, [this] { resumeRedraws(); }, Qt::QueuedConnection);
}

void AudioSourceSelectionView::resumeRedraws()
{
    if (held_ && held_->isDown())
        return;
    if (held_)
        held_->removeEventFilter(this);
    held_ = nullptr;
    if (redrawWaits_)
        refresh();
}

QWidget* AudioSourceSelectionView::makeModePicker()
{
    auto* picker = new QWidget;
    picker->setObjectName(QStringLiteral("audioSource.modePicker"));
    picker->setAccessibleName(QStringLiteral("來源模式"));
    auto* column = new QVBoxLayout(picker);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(makeLabel(QStringLiteral("來源模式"), Style::caption, secondaryColor(this)));
    auto* group = new QButtonGroup(picker);
    group->setExclusive(true);
    for (const auto& option : state::AudioSourceModeOption::all()) {
        auto* radio = new QRadioButton(text(option.title));
        radio->setObjectName(QStringLiteral("sourcePicker.mode.") + text(json::enumToString(option.mode)));
        radio->setChecked(option.mode == model_->selectedMode());
        group->addButton(radio);
        const auto mode = option.mode;
        // Its check, not its click: a screen reader's toggle action sends no click. Checked above,
        // before this connection, so the model's own mode is not chosen again.
        connect(radio, &QRadioButton::toggled, this, [this, mode](bool checked) {
            if (checked)
                chooseMode(mode);
        });
        column->addWidget(radio, 0, Qt::AlignLeft);
    }
    return picker;
}

QWidget* AudioSourceSelectionView::makeCandidateSection()
{
    const auto& model = *model_;
    if (const auto empty = model.emptyListText()) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("sourcePicker.emptyList"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(makeLabel(text(*empty), Style::body, {}));
        if (model.showsRefreshHint()) {
            column->addWidget(
                makeLabel(QStringLiteral("可重新整理來源清單後再試。"), Style::caption, secondaryColor(this)));
            if (callbacks_.onRefresh) {
                auto* refresh = new QPushButton(QStringLiteral("重新整理來源清單"));
                refresh->setObjectName(QStringLiteral("audioSource.refresh"));
                refresh->setEnabled(!model.isRefreshing());
                connect(refresh, &QPushButton::clicked, this, [this] {
                    if (callbacks_.onRefresh)
                        callbacks_.onRefresh();
                });
                column->addWidget(refresh, 0, Qt::AlignLeft);
            }
        }
        return box;
    }
    switch (model.selectedMode()) {
    case AudioSourceMode::application: return makeCandidateList(model.applicationRows());
    case AudioSourceMode::microphone: return makeCandidateList(model.microphoneRows());
    case AudioSourceMode::allSystemAudio: break;
    }
    return nullptr;
}

QWidget* AudioSourceSelectionView::makeCandidateList(const std::vector<state::SourceCandidateRow>& rows)
{
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("sourcePicker.rows"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    for (const auto& row : rows)
        column->addWidget(makeRow(row));
    if (rows.size() <= 6)
        return list;
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sourcePicker.rowsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setFixedHeight(220);
    scroll->setWidget(list);
    return scroll;
}

QWidget* AudioSourceSelectionView::makeRow(const state::SourceCandidateRow& row)
{
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.15f);
    auto* button = new ContentButton(row.isSelected ? cssColor(accent) : QStringLiteral("transparent"), 5);
    button->setObjectName(text(row.accessibilityIdentifier));
    button->setProperty("rowID", text(row.id));
    button->setAccessibleName(text(row.accessibilityLabel));
    button->setAccessibleDescription(spoken(row.accessibilityValue, row.accessibilityHint.value_or("")));
    button->setEnabled(row.isSelectable);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(6, 2, 6, 2);
    line->setSpacing(6);
    auto* radio = new QLabel;
    radio->setPixmap(
        radioSymbol(row.isSelected, palette().color(QPalette::Highlight), secondaryColor(this), devicePixelRatioF()));
    line->addWidget(radio, 0, Qt::AlignTop);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(new MiddleElidedLabel(text(row.displayName)));
    if (row.disambiguationText)
        names->addWidget(makeLabel(text(*row.disambiguationText), Style::caption, secondaryColor(this)));
    line->addLayout(names, 1);
    line->addSpacing(4);
    line->addWidget(makeSymbolLine(text(row.status.text), row.status.symbolName, Style::caption,
                                   row.isSelectable ? secondaryColor(this) : orangeColor(this)),
                    0, Qt::AlignTop);
    passClicksThrough(button);
    const auto selection = row.selection;
    connect(button, &QPushButton::clicked, this, [this, selection] { chooseSource(selection); });
    return button;
}

QWidget* AudioSourceSelectionView::makePendingBox()
{
    const auto& model = *model_;
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("audioSource.pendingSummary"));
    box->setAccessibleName(text(model.pendingSummaryText().value_or("")));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    column->addWidget(makeLabel(QStringLiteral("待切換"), Style::caption, secondaryColor(this)));
    column->addWidget(makeSymbolLine(text(model.pendingSummary()->name()), "arrow.right.circle", Style::body, {}));
    auto* buttons = new QHBoxLayout;
    auto* confirm = new QPushButton(QStringLiteral("切換來源"));
    confirm->setObjectName(QStringLiteral("audioSource.confirmSwitch"));
    confirm->setEnabled(model.canConfirmPendingSwitch() && callbacks_.onConfirmSwitch);
    connect(confirm, &QPushButton::clicked, this, [this] {
        if (callbacks_.onConfirmSwitch)
            callbacks_.onConfirmSwitch();
    });
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("audioSource.cancelSwitch"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (callbacks_.onCancelSwitch)
            callbacks_.onCancelSwitch();
    });
    buttons->addWidget(confirm);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return box;
}

QWidget* AudioSourceSelectionView::makeStatusBlock()
{
    const auto& model = *model_;
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("audioSource.status"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (const auto freshness = model.freshnessStatus())
        column->addWidget(makeSymbolLine(text(freshness->text), freshness->symbolName, Style::caption,
                                         secondaryColor(this), "audioSource.freshness"));
    if (const auto remembered = model.rememberedUnavailableText())
        column->addWidget(makeSymbolLine(text(*remembered), "questionmark.circle", Style::caption, secondaryColor(this),
                                         "audioSource.rememberedUnavailable"));
    if (const auto switching = model.switchStatus())
        column->addWidget(makeSymbolLine(text(switching->text), switching->symbolName, Style::caption, {},
                                         "audioSource.switchStatus"));
    const auto selection = model.selectionStatus();
    column->addWidget(
        makeSymbolLine(text(selection.text), selection.symbolName, Style::body, {}, "sourcePicker.selectionStatus"));
    // Only a place the running desktop has is offered, under the name it gives it there.
    const auto action = model.recoveryAction();
    const auto place = action && callbacks_.recoveryTitle ? callbacks_.recoveryTitle(*action) : std::nullopt;
    if (action && place && !place->empty()) {
        const QString title = text(*place);
        if (callbacks_.onRecoveryAction) {
            auto* button = new QPushButton(title);
            button->setObjectName(QStringLiteral("audioSource.recoveryAction"));
            const auto drawn = *action;
            connect(button, &QPushButton::clicked, this, [this, drawn] {
                if (callbacks_.onRecoveryAction)
                    callbacks_.onRecoveryAction(drawn);
            });
            column->addWidget(button, 0, Qt::AlignLeft);
        } else {
            auto* plain = makeLabel(title, Style::caption, secondaryColor(this));
            plain->setObjectName(QStringLiteral("sourcePicker.recoveryText"));
            column->addWidget(plain);
        }
    }
    return block;
}

}  // namespace velmora::ui
