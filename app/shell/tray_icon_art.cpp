#include "app/shell/tray_icon_art.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace velmora::app {

namespace {

// Design units: a 22 × 22 box whose symbol spans (2, 3)-(20, 19), leaving room for the dot.
constexpr qreal box = 22;
constexpr QRectF symbol{2, 3, 18, 16};
constexpr qreal dotSize = 4;
constexpr qreal dotOffset = 1.5;

}  // namespace

QPixmap drawCaptionsBubble(int size, qreal ratio, bool updateDot, const QColor& colour)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / box, size / box);

    // The bubble with its tail at the bottom left.
    const QRectF body(symbol.left(), symbol.top(), symbol.width(), symbol.height() - 4);
    QPainterPath bubble;
    bubble.addRoundedRect(body, 3.5, 3.5);
    QPainterPath tail;
    tail.moveTo(body.left() + 4, body.bottom() - 1);
    tail.lineTo(body.left() + 4, symbol.bottom());
    tail.lineTo(body.left() + 9, body.bottom() - 1);
    tail.closeSubpath();
    painter.fillPath(bubble.united(tail), colour);

    // Two caption lines cut out: a long one above a shorter one.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    QPainterPath lines;
    lines.addRoundedRect(QRectF(body.left() + 3.5, body.top() + 3.5, 11, 2), 1, 1);
    lines.addRoundedRect(QRectF(body.left() + 3.5, body.top() + 7, 7.5, 2), 1, 1);
    painter.fillPath(lines, Qt::black);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    if (updateDot) {
        // Aligned to the symbol's top right, then 1.5 right and 1.5 up.
        const QRectF dot(symbol.right() - dotSize + dotOffset, symbol.top() - dotOffset, dotSize, dotSize);
        QPainterPath circle;
        circle.addEllipse(dot);
        painter.fillPath(circle, colour);
    }
    return pixmap;
}

QIcon captionsBubbleIcon(bool updateDot)
{
    const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(drawCaptionsBubble(size, 1, updateDot, colour));
    return icon;
}

}  // namespace velmora::app
