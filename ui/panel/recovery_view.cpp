#include "ui/panel/recovery_view.hpp"

#include "ui/common/discard_widget.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace velmora::ui {

using state::RecoveryCommand;

namespace {

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QColor orange(const QWidget* widget)
{
    return widget->palette().color(QPalette::Window).lightness() < 128 ? QColor(255, 159, 10) : QColor(201, 108, 0);
}

QString css(QColor color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 2);
}

enum class Tone { normal, secondary, orange };

// A wrapping caption that keeps its full height: never cut off.
QLabel* caption(const QWidget* owner, const std::string& content, Tone tone, const char* objectName,
                double pointDelta = -1.5)
{
    auto* label = new QLabel(text(content));
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    label->setFont(font);
    QColor color;
    if (tone == Tone::secondary) {
        color = owner->palette().color(QPalette::WindowText);
        color.setAlphaF(0.55f);
    } else if (tone == Tone::orange) {
        color = orange(owner);
    }
    if (color.isValid())
        label->setStyleSheet(QStringLiteral("color: %1;").arg(css(color)));
    return label;
}

QPushButton* smallButton(const QString& title, const char* objectName)
{
    auto* button = new QPushButton(title);
    button->setObjectName(QString::fromLatin1(objectName));
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    button->setFont(font);
    return button;
}

}  // namespace

ProviderFailureRecoveryView::ProviderFailureRecoveryView(std::shared_ptr<state::AppState> state,
                                                         std::shared_ptr<state::ProviderRecoveryOperations> operations,
                                                         providers::ModelProviderFailure failure,
                                                         std::function<void()> openModelSettings, QWidget* parent)
    : QWidget(parent), state_(state), recovery_(std::move(state), std::move(operations), std::move(failure)),
      openModelSettings_(std::move(openModelSettings))
{
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(10, 10, 10, 10);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    binding_ = std::make_unique<ObservationBinding<state::AppStateProperty>>(
        state_->model().observation(),
        std::vector{state::AppStateProperty::activeProviderFailure,
                    state::AppStateProperty::activeProviderFailurePresentation,
                    // Whether the on-device default serves the direction.
                    state::AppStateProperty::languageDirection, state::AppStateProperty::languageCatalogSnapshot},
        this, [this] { refresh(); });
    refresh();
}

ProviderFailureRecoveryView::~ProviderFailureRecoveryView() = default;

void ProviderFailureRecoveryView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = orange(this);
    fill.setAlphaF(0.1f);
    QColor stroke = orange(this);
    stroke.setAlphaF(0.35f);
    // The stroke lies inside the shape: inset by half its width.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 8, 8);
    painter.fillPath(path, fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
}

void ProviderFailureRecoveryView::refresh()
{
    const auto& model = state_->model();
    const auto presentation = state::recoveryPresentation(recovery_.failure(), model.activeProviderFailure(),
                                                          model.activeProviderFailurePresentation());
    const auto card = state::recoveryCardContent(recovery_.failure(), presentation, openModelSettings_ != nullptr,
                                                 state::defaultServesDirection(*state_, recovery_.failure().stage));

    if (content_ != nullptr) {
        rows_->removeWidget(content_);
        discardWidget(content_);
    }
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(
        QIcon::fromTheme(QStringLiteral("dialog-warning-symbolic"), style()->standardIcon(QStyle::SP_MessageBoxWarning))
            .pixmap(16, 16));
    titleRow->addWidget(icon, 0, Qt::AlignTop);
    auto* title = caption(this, card.title, Tone::orange, "recovery.title", 0);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    titleRow->addWidget(title, 1);
    column->addLayout(titleRow);

    if (card.identitySummary) {
        auto* identity = caption(this, *card.identitySummary, Tone::secondary, "recovery.identity");
        QFont font = identity->font();
        font.setWeight(QFont::DemiBold);
        identity->setFont(font);
        column->addWidget(identity);
        auto* code = caption(this, card.safeCodeSummary.value_or(""), Tone::secondary, "recovery.safeCode");
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(code->font().pointSizeF());
        code->setFont(mono);
        column->addWidget(code);
    } else if (card.affectedUse) {
        column->addWidget(caption(this, *card.affectedUse, Tone::secondary, "recovery.affectedUse"));
    }

    auto* message = caption(this, card.userMessage, Tone::normal, "recovery.userMessage");
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(message);
    if (card.retrySummary)
        column->addWidget(caption(this, *card.retrySummary, Tone::secondary, "recovery.retry"));
    if (card.outcomeSummary)
        column->addWidget(caption(this, *card.outcomeSummary, Tone::orange, "recovery.outcome"));
    if (card.billingNotice)
        column->addWidget(caption(this, *card.billingNotice, Tone::secondary, "recovery.billing"));

    auto* actions = new QVBoxLayout;
    actions->setSpacing(6);
    if (card.primary.isButton) {
        auto* primary = smallButton(text(card.primary.title), "recovery.primary");
        const auto command = *card.primary.command;
        connect(primary, &QPushButton::clicked, this, [this, command] { run(command); });
        actions->addWidget(primary, 0, Qt::AlignLeft);
    } else {
        actions->addWidget(caption(this, card.primary.title, Tone::secondary, "recovery.hint", -2.5));
    }
    if (card.showsRestoreButton) {
        auto* restore = smallButton(text(state::restoreDefaultTitle), "recovery.restore");
        connect(restore, &QPushButton::clicked, this, [this] { run(RecoveryCommand::restoreDefault); });
        actions->addWidget(restore, 0, Qt::AlignLeft);
    }
    column->addLayout(actions);

    auto* dismissRow = new QHBoxLayout;
    dismissRow->addStretch(1);
    auto* acknowledge = smallButton(text(state::acknowledgeTitle), "recovery.acknowledge");
    connect(acknowledge, &QPushButton::clicked, this, [this] { recovery_.acknowledge(); });
    dismissRow->addWidget(acknowledge);
    column->addLayout(dismissRow);

    rows_->addWidget(content_);
}

void ProviderFailureRecoveryView::run(RecoveryCommand command)
{
    switch (command) {
    case RecoveryCommand::recheckAvailability: (void)recovery_.recheckAvailability(); break;
    case RecoveryCommand::restoreDefault: recovery_.restoreDefault(); break;
    case RecoveryCommand::retrySession: (void)recovery_.retrySession(); break;
    case RecoveryCommand::openModelSettings:
        if (openModelSettings_)
            openModelSettings_();
        break;
    }
}

}  // namespace velmora::ui
