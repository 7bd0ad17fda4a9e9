#include "screen/windows/control_strip.hpp"

#include "screen/presentation/selection_geometry.hpp"
#include "ui/common/symbols.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace velmora::screen {

namespace {

QString stripText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont stripFont()
{
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

QToolButton* makeStripButton(const ControlStripButton& spec, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(stripText(spec.objectName));
    button->setAccessibleName(stripText(spec.accessibleName));
    button->setIcon(ui::symbolIcon(spec.symbol));
    button->setIconSize(QSize(12, 12));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFont(stripFont());
    button->setCursor(Qt::ArrowCursor);
    if (spec.title.empty()) {
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
        button->setText(stripText(spec.title));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return button;
}

}  // namespace

ControlStrip::ControlStrip(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("screenTranslation.controlStrip"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(6);

    // Presses on the handle belong to the frame window, which moves the region.
    auto* handle = new QLabel(this);
    handle->setPixmap(ui::symbolIcon(controlStripMoveSymbol).pixmap(QSize(12, 12)));
    handle->setAlignment(Qt::AlignCenter);
    handle->setFixedWidth(static_cast<int>(controlStripMoveIconWidth));
    handle->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* dim = new QGraphicsOpacityEffect(handle);
    dim->setOpacity(0.6);
    handle->setGraphicsEffect(dim);
    layout->addWidget(handle);
    layout->addStretch(1);

    eye_ = makeStripButton(viewOriginalTextButton, this);
    eye_->setToolTip(stripText(viewOriginalTextButton.accessibleName));
    eye_->setFixedSize(22, 20);
    connect(eye_, &QToolButton::pressed, this, [this] { reportPress(true); });
    connect(eye_, &QToolButton::released, this, [this] { reportPress(false); });
    layout->addWidget(eye_);

    auto* reselect = makeStripButton(reselectButton, this);
    connect(reselect, &QToolButton::clicked, this, [this] {
        // A copy: the receiver may drop the strip's owner.
        if (const auto reselect = callbacks_.reselect)
            reselect();
    });
    layout->addWidget(reselect);

    auto* stop = makeStripButton(stopButton, this);
    connect(stop, &QToolButton::clicked, this, [this] {
        if (const auto stop = callbacks_.stop)
            stop();
    });
    layout->addWidget(stop);
}

void ControlStrip::reportPress(bool pressed)
{
    // The held button is drawn faded, as a press-and-hold control.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(eye_->graphicsEffect());
    if (pressed && !effect) {
        effect = new QGraphicsOpacityEffect(eye_);
        eye_->setGraphicsEffect(effect);
    }
    if (effect)
        effect->setOpacity(pressed ? 0.55 : 1.0);
    if (const auto change = callbacks_.sourcePreviewChange)
        change(pressed);
}

void ControlStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.92);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12);
    painter.setPen(QPen(edge, 0.5));
    painter.setBrush(fill);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
}

void ControlStrip::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    reportPress(false);
}

}  // namespace velmora::screen
