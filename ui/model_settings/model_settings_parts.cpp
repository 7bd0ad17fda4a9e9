#include "ui/model_settings/model_settings_parts.hpp"

#include "ui/common/spinner.hpp"
#include "ui/common/symbols.hpp"
#include "ui/common/wheel_guard.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

namespace velmora::ui {

namespace ms = state::model_settings;

namespace {

QColor toneColour(TextTone tone, const QPalette& palette)
{
    switch (tone) {
    case TextTone::plain: return palette.color(QPalette::WindowText);
    case TextTone::secondary: return toneColor(state::panel::ControlStatusTone::neutral, palette);
    case TextTone::orange: break;
    }
    return toneColor(state::panel::ControlStatusTone::warning, palette);
}

double pointDelta(TextSize size)
{
    switch (size) {
    case TextSize::headline:
    case TextSize::body: return 0;
    case TextSize::callout: return -0.5;
    case TextSize::caption: return -1.5;
    case TextSize::caption2: break;
    }
    return -2.5;
}

QPixmap tinted(std::string_view symbol, int size, const QColor& colour, qreal ratio)
{
    QPixmap pixmap = symbolIcon(symbol).pixmap(QSize(size, size), ratio);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

QPushButton* smallButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setAutoDefault(false);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    button->setFont(font);
    button->setAccessibleName(title);
    return button;
}

std::string stageKey(models::ModelStage stage) { return std::string(models::toString(stage)); }

// A picker whose closed face shows the chosen option's short label, so that it stands uncut; the
// open list shows each option's whole text.
class LabelledComboBox final : public QComboBox {
public:
    static constexpr int labelRole = Qt::UserRole + 1;
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        if (const QString label = currentData(labelRole).toString(); !label.isEmpty())
            option.currentText = label;
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

}  // namespace

QString qtext(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void styleLabel(QLabel* label, TextSize size, TextTone tone)
{
    QFont font = label->parentWidget() ? label->parentWidget()->font() : QFont();
    font.setPointSizeF(font.pointSizeF() + pointDelta(size));
    font.setWeight(size == TextSize::headline ? QFont::DemiBold : QFont::Normal);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     toneColour(tone, label->parentWidget() ? label->parentWidget()->palette() : QPalette()));
    label->setPalette(palette);
}

QLabel* makeTextLabel(const std::string& text, TextSize size, TextTone tone, QWidget* parent)
{
    auto* label = new QLabel(qtext(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    label->setAccessibleName(label->text());
    styleLabel(label, size, tone);
    return label;
}

IconLabel::IconLabel(std::string_view symbol, const std::string& text, TextSize size, TextTone tone, QWidget* parent)
    : QWidget(parent), size_(size)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    icon_ = new QLabel(this);
    text_ = makeTextLabel(text, size, tone, this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    set(symbol, text, tone);
}

void IconLabel::set(std::string_view symbol, const std::string& text, TextTone tone)
{
    const QString shown = qtext(text);
    if (text_->text() != shown) {
        text_->setText(shown);
        text_->setAccessibleName(shown);
        setAccessibleName(shown);
    }
    if (symbol_ != symbol || tone_ != tone) {
        symbol_ = std::string(symbol);
        tone_ = tone;
        styleLabel(text_, size_, tone);
        const int height = QFontMetrics(text_->font()).height();
        icon_->setPixmap(tinted(symbol, height, toneColour(tone, palette()), devicePixelRatioF()));
    }
}

QString IconLabel::text() const { return text_->text(); }

LabelColumn::LabelColumn(TextSize size, TextTone tone, int spacing, QWidget* parent)
    : QWidget(parent), size_(size), tone_(tone)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(spacing);
}

void LabelColumn::setLines(const std::vector<std::string>& lines)
{
    while (labels_.size() < lines.size()) {
        const bool headline = firstIsHeadline_ && labels_.empty();
        auto* label =
            makeTextLabel({}, headline ? TextSize::headline : size_, headline ? TextTone::plain : tone_, this);
        layout_->addWidget(label);
        labels_.push_back(label);
    }
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i < lines.size()) {
            const QString text = qtext(lines[i]);
            if (labels_[i]->text() != text) {
                labels_[i]->setText(text);
                labels_[i]->setAccessibleName(text);
            }
        }
        labels_[i]->setVisible(i < lines.size());
    }
}

QStringList LabelColumn::lines() const
{
    QStringList lines;
    for (auto* label : labels_)
        if (!label->isHidden())
            lines << label->text();
    return lines;
}

PriceBlock::PriceBlock(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setSpacing(5);
    header_ = new IconLabel(ms::freshPriceSymbol, {}, TextSize::caption2, TextTone::secondary, this);
    spinner_ = makeSpinner(this);
    header->addWidget(header_, 1, Qt::AlignVCenter);
    header->addWidget(spinner_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    lines_ = new LabelColumn(TextSize::caption2, TextTone::secondary, 2, this);
    column->addWidget(lines_);
}

void PriceBlock::set(const ms::PricingListLines& lines)
{
    header_->set(lines.symbol, lines.header, lines.isWarning ? TextTone::orange : TextTone::secondary);
    spinner_->setVisible(lines.showsProgress);
    lines_->setLines(lines.lines);
}

PriceBlocks::PriceBlocks(QWidget* parent) : QWidget(parent)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
}

void PriceBlocks::set(const std::vector<ms::PricingListLines>& blocks)
{
    while (blocks_.size() < blocks.size()) {
        auto* block = new PriceBlock(this);
        layout_->addWidget(block);
        blocks_.push_back(block);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (i < blocks.size())
            blocks_[i]->set(blocks[i]);
        blocks_[i]->setVisible(i < blocks.size());
    }
    setVisible(!blocks.empty());
}

StageSelectionWidget::StageSelectionWidget(models::ModelStage stage, Actions actions, QWidget* parent)
    : QWidget(parent), stage_(stage), actions_(std::move(actions))
{
    const QString prefix = QStringLiteral("settings.models.stage.") + qtext(stageKey(stage));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    unavailable_ = new IconLabel("exclamationmark.triangle", std::string(ms::selectionUnavailableText), TextSize::body,
                                 TextTone::orange, this);
    column->addWidget(unavailable_);

    body_ = new QWidget(this);
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(6);
    auto* pickerRow = new QHBoxLayout;
    pickerLabel_ = new QLabel(body_);
    picker_ = new LabelledComboBox(body_);
    picker_->setObjectName(prefix + QStringLiteral(".picker"));
    picker_->setModel(new QStandardItemModel(picker_));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker_->setMinimumContentsLength(24);
    // A wheel turn over the page scrolls it; only a chosen picker changes with the wheel.
    takeWheelOnlyWhenFocused(picker_);
    pickerLabel_->setBuddy(picker_);
    pickerRow->addWidget(pickerLabel_);
    pickerRow->addWidget(picker_, 1);
    body->addLayout(pickerRow);
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const auto id = picker_->itemData(index).toString().toStdString();
        if (!id.empty() && actions_.pick)
            actions_.pick(models::ModelProfileID{id});
    });

    summary_ = new LabelColumn(TextSize::caption, TextTone::secondary, 3, body_);
    summary_->setFirstIsHeadline(true);
    body->addWidget(summary_);
    warnings_ = new QVBoxLayout;
    warnings_->setSpacing(3);
    body->addLayout(warnings_);
    prices_ = new PriceBlocks(body_);
    body->addWidget(prices_);
    readOnly_ =
        new IconLabel("lock.fill", std::string(ms::builtInReadOnlyText), TextSize::caption, TextTone::secondary, body_);
    body->addWidget(readOnly_);
    restore_ = smallButton(qtext(ms::restoreDefaultButtonTitle), body_);
    restore_->setObjectName(prefix + QStringLiteral(".restoreDefault"));
    connect(restore_, &QPushButton::clicked, this, [this] {
        if (actions_.restoreDefault)
            actions_.restoreDefault();
    });
    auto* restoreRow = new QHBoxLayout;
    restoreRow->addWidget(restore_);
    restoreRow->addStretch(1);
    body->addLayout(restoreRow);
    column->addWidget(body_);
}

void StageSelectionWidget::fillOptions(const ms::StageSelectionContent& content)
{
    const bool missing = std::none_of(content.options.begin(), content.options.end(),
                                      [&](const auto& option) { return option.id == content.selectedID; });
    const std::optional<models::ModelProfileID> missingSelection =
        missing ? std::optional(content.selectedID) : std::nullopt;
    const QSignalBlocker blocker(picker_);
    if (content.options != options_ || missingSelection != missingSelection_) {
        auto* items = static_cast<QStandardItemModel*>(picker_->model());
        items->clear();
        // A stored choice the list no longer offers: shown on top, not to be picked again.
        if (missingSelection) {
            auto* item = new QStandardItem(qtext(content.summary.title));
            item->setData(qtext(missingSelection->rawValue), Qt::UserRole);
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
            items->appendRow(item);
        }
        for (const auto& option : content.options) {
            auto* item = new QStandardItem(qtext(option.text));
            item->setData(qtext(option.id.rawValue), Qt::UserRole);
            item->setData(qtext(option.label), LabelledComboBox::labelRole);
            item->setToolTip(qtext(option.text));
            if (!option.enabled)
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
            items->appendRow(item);
        }
        options_ = content.options;
        missingSelection_ = missingSelection;
    }
    const int index = picker_->findData(qtext(content.selectedID.rawValue), Qt::UserRole);
    if (picker_->currentIndex() != index)
        picker_->setCurrentIndex(index);
}

void StageSelectionWidget::set(const ms::StageSelectionContent& content)
{
    unavailable_->setVisible(!content.available);
    body_->setVisible(content.available);
    if (!content.available)
        return;
    pickerLabel_->setText(qtext(content.pickerLabel));
    picker_->setAccessibleName(qtext(content.pickerLabel));
    fillOptions(content);
    std::vector<std::string> lines{content.summary.title};
    lines.insert(lines.end(), content.summary.lines.begin(), content.summary.lines.end());
    summary_->setLines(lines);
    for (auto* old : warningLabels_)
        old->deleteLater();
    warningLabels_.clear();
    for (const auto& warning : content.summary.warnings) {
        auto* label = new IconLabel("exclamationmark.triangle", warning, TextSize::caption, TextTone::orange, body_);
        warnings_->addWidget(label);
        warningLabels_.push_back(label);
    }
    prices_->set(content.prices ? std::vector{*content.prices} : std::vector<ms::PricingListLines>{});
    readOnly_->setVisible(content.isReadOnly);
    restore_->setVisible(content.offersRestore);
}

ProfileRowWidget::ProfileRowWidget(const models::ModelProfileID& id, Actions actions, QWidget* parent) : QWidget(parent)
{
    const QString prefix = QStringLiteral("settings.models.profile.") + qtext(id.rawValue);
    setObjectName(prefix);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 3, 0, 3);
    column->setSpacing(5);

    auto* titleRow = new QHBoxLayout;
    title_ = makeTextLabel({}, TextSize::headline, TextTone::plain, this);
    badge_ = new IconLabel("lock.fill", {}, TextSize::caption, TextTone::secondary, this);
    badge_->setObjectName(prefix + QStringLiteral(".badge"));
    titleRow->addWidget(title_, 1);
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    provider_ = makeTextLabel({}, TextSize::caption, TextTone::secondary, this);
    stages_ = makeTextLabel({}, TextSize::caption, TextTone::secondary, this);
    availability_ = makeTextLabel({}, TextSize::caption, TextTone::secondary, this);
    availability_->setObjectName(prefix + QStringLiteral(".availability"));
    prices_ = new PriceBlocks(this);
    incompatibility_ = makeTextLabel({}, TextSize::caption, TextTone::orange, this);
    for (QWidget* part : std::initializer_list<QWidget*>{provider_, stages_, availability_, prices_, incompatibility_})
        column->addWidget(part);
    advisories_ = new QVBoxLayout;
    advisories_->setSpacing(4);
    column->addLayout(advisories_);
    choices_ = new QWidget(this);
    choices_->setObjectName(prefix + QStringLiteral(".directions"));
    auto* choiceRow = new QHBoxLayout(choices_);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->addStretch(1);
    choices_->hide();
    column->addWidget(choices_);
    useDirection_ = actions.useDirection;

    actions_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(actions_);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto* edit = smallButton(QStringLiteral("編輯"), actions_);
    edit->setObjectName(prefix + QStringLiteral(".edit"));
    connect(edit, &QPushButton::clicked, this, [run = actions.edit] {
        if (run)
            run();
    });
    buttons->addWidget(edit);
    for (const auto stage : models::allModelStages) {
        auto* recheck = smallButton({}, actions_);
        recheck->setObjectName(prefix + QStringLiteral(".recheck.") + qtext(stageKey(stage)));
        recheck->hide();
        connect(recheck, &QPushButton::clicked, this, [run = actions.recheck, stage] {
            if (run)
                run(stage);
        });
        buttons->addWidget(recheck);
        rechecks_[stage] = recheck;
    }
    auto* remove = smallButton(QStringLiteral("移除"), actions_);
    remove->setObjectName(prefix + QStringLiteral(".remove"));
    QPalette destructive = remove->palette();
    destructive.setColor(QPalette::ButtonText, toneColor(state::panel::ControlStatusTone::error, palette()));
    remove->setPalette(destructive);
    connect(remove, &QPushButton::clicked, this, [run = actions.remove] {
        if (run)
            run();
    });
    buttons->addWidget(remove);
    buttons->addStretch(1);
    column->addWidget(actions_);
}

void ProfileRowWidget::set(const ms::ProfileRowContent& content)
{
    const auto setText = [](QLabel* label, const std::optional<std::string>& text) {
        const QString shown = text ? qtext(*text) : QString();
        if (label->text() != shown) {
            label->setText(shown);
            label->setAccessibleName(shown);
        }
        label->setVisible(text.has_value() && !text->empty());
    };
    setText(title_, content.title);
    if (content.badge)
        badge_->set(content.badge->symbol, content.badge->text,
                    content.badge->isWarning ? TextTone::orange : TextTone::secondary);
    badge_->setVisible(content.badge.has_value());
    setText(provider_, content.providerSummary);
    setText(stages_, content.stageLine);
    setText(availability_, content.availability);
    prices_->set(content.prices);
    setText(incompatibility_, content.incompatibility);
    if (content.advisories != shownAdvisories_) {
        for (auto* old : advisoryWidgets_)
            old->deleteLater();
        advisoryWidgets_.clear();
        for (const auto& advisory : content.advisories) {
            auto* block = new QWidget(this);
            auto* lines = new QVBoxLayout(block);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(1);
            lines->addWidget(
                new IconLabel("exclamationmark.circle", advisory.title, TextSize::caption, TextTone::orange, block));
            lines->addWidget(makeTextLabel(advisory.guidance, TextSize::caption2, TextTone::secondary, block));
            advisories_->addWidget(block);
            advisoryWidgets_.push_back(block);
        }
        shownAdvisories_ = content.advisories;
    }
    if (content.directionChoices != shownChoices_) {
        auto* row = static_cast<QHBoxLayout*>(choices_->layout());
        while (row->count() > 1) {
            auto* item = row->takeAt(0);
            delete item->widget();
            delete item;
        }
        int at = 0;
        for (const auto& choice : content.directionChoices) {
            auto* button = smallButton(qtext(choice.title), choices_);
            button->setAccessibleName(button->text());
            connect(button, &QPushButton::clicked, this, [run = useDirection_, choice] {
                if (run)
                    run(choice.stages, choice.direction);
            });
            row->insertWidget(at++, button);
        }
        shownChoices_ = content.directionChoices;
    }
    choices_->setVisible(!content.directionChoices.empty());
    actions_->setVisible(content.hasActions);
    for (const auto& [stage, button] : rechecks_) {
        const auto found = std::find_if(content.rechecks.begin(), content.rechecks.end(),
                                        [stage = stage](const auto& recheck) { return recheck.stage == stage; });
        if (found != content.rechecks.end()) {
            button->setText(qtext(found->title));
            button->setAccessibleName(button->text());
        }
        button->setVisible(found != content.rechecks.end());
    }
}

}  // namespace velmora::ui
