#include "ui/common/symbols.hpp"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <map>
#include <string>

namespace velmora::ui {

namespace {

struct SymbolEntry {
    std::string_view freedesktop;  // empty: drawn here
};

const std::map<std::string_view, SymbolEntry>& symbolTable()
{
    static const std::map<std::string_view, SymbolEntry> table{
        {"captions.bubble", {""}},
        {"exclamationmark.triangle", {"dialog-warning"}},
        {"exclamationmark.triangle.fill", {"dialog-warning"}},
        {"info.circle", {"dialog-information"}},
        {"waveform", {""}},
        {"checkmark.circle", {"emblem-ok"}},
        {"exclamationmark.circle", {""}},
        {"arrow.down.circle", {""}},
        {"circle.dashed", {""}},
        {"play.fill", {"media-playback-start"}},
        {"stop.fill", {"media-playback-stop"}},
        {"pause.circle", {"media-playback-pause"}},
        {"character.bubble", {"preferences-desktop-locale"}},
        {"speaker.wave.2", {"audio-volume-high"}},
        {"chevron.right", {""}},
        {"text.viewfinder", {""}},
        {"arrow.down.right.and.arrow.up.left", {""}},
        {"hourglass", {""}},
        {"viewfinder", {""}},
        {"checkmark.shield", {""}},
        {"lock.circle", {""}},
        {"rectangle.dashed", {"selection-mode"}},
        {"gearshape", {"preferences-system"}},
        // Where a theme's icon is a full-colour picture (a clock face, a shaded button), tinting
        // keeps only its outline: those are drawn here.
        {"clock.arrow.circlepath", {""}},
        {"ellipsis.circle", {"view-more"}},
        {"exclamationmark.bubble", {"mail-message-new"}},
        {"questionmark.circle", {"help-browser"}},
        {"list.bullet.rectangle", {"view-list"}},
        {"arrow.triangle.2.circlepath", {"view-refresh"}},
        {"power", {""}},
        // What the status line shows of the source picker's statuses.
        {"stop.circle", {"media-playback-stop"}},
        {"clock", {""}},
        {"arrow.clockwise", {"view-refresh"}},
        {"arrow.clockwise.circle", {"view-refresh"}},
        // The source picker's pending switch.
        {"arrow.right.circle", {"go-next"}},
        // The model settings.
        {"plus", {"list-add"}},
        {"lock.fill", {"changes-prevent"}},
        {"checkmark.seal", {""}},
        {"arrow.down.app", {"software-update-available"}},
        {"dollarsign.circle", {""}},
        // The profile editor's consent sections and suggestion status lines.
        {"cloud", {"weather-overcast"}},
        {"lock", {"changes-prevent"}},
        {"calendar.badge.clock", {"x-office-calendar"}},
        {"exclamationmark.shield", {"security-low"}},
        // The selection frame's control strip.
        {"arrow.up.and.down.and.arrow.left.and.right", {""}},
        {"eye", {""}},
    };
    return table;
}

// Draws the symbols no theme carries, in the text colour at any size.
class DrawnSymbolEngine final : public QIconEngine {
public:
    explicit DrawnSymbolEngine(std::string name) : name_(std::move(name)) { }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QColor colour = QApplication::palette().color(QPalette::WindowText);
        const qreal s = std::min(rect.width(), rect.height());
        painter->translate(rect.center() - QPointF(s / 2, s / 2));
        painter->scale(s / 16.0, s / 16.0);
        QPen pen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        if (name_ == "captions.bubble") {
            QPainterPath bubble;
            bubble.addRoundedRect(QRectF(1.5, 2, 13, 9.5), 2.5, 2.5);
            bubble.moveTo(4.5, 11.5);
            bubble.lineTo(4, 14.5);
            bubble.lineTo(7.5, 11.5);
            painter->drawPath(bubble);
            painter->drawLine(QPointF(4, 5.5), QPointF(12, 5.5));
            painter->drawLine(QPointF(4, 8.3), QPointF(9.5, 8.3));
        } else if (name_ == "waveform") {
            const qreal heights[] = {3, 7, 11, 6, 9, 4};
            for (int i = 0; i < 6; ++i) {
                const qreal x = 2.5 + i * 2.2;
                painter->drawLine(QPointF(x, 8 - heights[i] / 2), QPointF(x, 8 + heights[i] / 2));
            }
        } else if (name_ == "arrow.down.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->drawLine(QPointF(8, 4.5), QPointF(8, 11));
            painter->drawPolyline(QPolygonF({QPointF(5, 8.5), QPointF(8, 11.5), QPointF(11, 8.5)}));
        } else if (name_ == "circle.dashed") {
            pen.setDashPattern({1.6, 1.6});
            painter->setPen(pen);
            painter->drawEllipse(QRectF(2, 2, 12, 12));
        } else if (name_ == "text.viewfinder") {
            for (const auto& corner : {QPolygonF({QPointF(1.5, 5), QPointF(1.5, 1.5), QPointF(5, 1.5)}),
                                       QPolygonF({QPointF(11, 1.5), QPointF(14.5, 1.5), QPointF(14.5, 5)}),
                                       QPolygonF({QPointF(14.5, 11), QPointF(14.5, 14.5), QPointF(11, 14.5)}),
                                       QPolygonF({QPointF(5, 14.5), QPointF(1.5, 14.5), QPointF(1.5, 11)})})
                painter->drawPolyline(corner);
            painter->drawLine(QPointF(4.5, 6), QPointF(11.5, 6));
            painter->drawLine(QPointF(4.5, 8.5), QPointF(11.5, 8.5));
            painter->drawLine(QPointF(4.5, 11), QPointF(9, 11));
        } else if (name_ == "arrow.down.right.and.arrow.up.left") {
            // Two arrows meeting in the middle: make it smaller.
            painter->drawLine(QPointF(2, 2), QPointF(6.8, 6.8));
            painter->drawPolyline(QPolygonF({QPointF(3.6, 7.2), QPointF(7.2, 7.2), QPointF(7.2, 3.6)}));
            painter->drawLine(QPointF(14, 14), QPointF(9.2, 9.2));
            painter->drawPolyline(QPolygonF({QPointF(12.4, 8.8), QPointF(8.8, 8.8), QPointF(8.8, 12.4)}));
        } else if (name_ == "hourglass") {
            painter->drawLine(QPointF(3.5, 1.5), QPointF(12.5, 1.5));
            painter->drawLine(QPointF(3.5, 14.5), QPointF(12.5, 14.5));
            QPainterPath glass;
            glass.moveTo(4.5, 1.5);
            glass.cubicTo(4.5, 5.5, 7.2, 6.5, 7.2, 8);
            glass.cubicTo(7.2, 9.5, 4.5, 10.5, 4.5, 14.5);
            glass.moveTo(11.5, 1.5);
            glass.cubicTo(11.5, 5.5, 8.8, 6.5, 8.8, 8);
            glass.cubicTo(8.8, 9.5, 11.5, 10.5, 11.5, 14.5);
            painter->drawPath(glass);
        } else if (name_ == "checkmark.shield") {
            QPainterPath shield;
            shield.moveTo(8, 1.5);
            shield.lineTo(14, 3.5);
            shield.cubicTo(14, 9, 12, 12.5, 8, 14.5);
            shield.cubicTo(4, 12.5, 2, 9, 2, 3.5);
            shield.closeSubpath();
            painter->drawPath(shield);
            painter->drawPolyline(QPolygonF({QPointF(5.2, 8), QPointF(7.2, 10), QPointF(10.8, 6)}));
        } else if (name_ == "chevron.right") {
            pen.setWidthF(1.8);
            painter->setPen(pen);
            painter->drawPolyline(QPolygonF({QPointF(6, 3), QPointF(11, 8), QPointF(6, 13)}));
        } else if (name_ == "exclamationmark.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->drawLine(QPointF(8, 4.5), QPointF(8, 9));
            painter->setBrush(colour);
            painter->drawEllipse(QPointF(8, 11.5), 0.5, 0.5);
        } else if (name_ == "checkmark.seal") {
            QPolygonF seal;
            for (int i = 0; i < 16; ++i) {
                const qreal angle = i * 3.14159265 / 8;
                const qreal radius = i % 2 == 0 ? 6.8 : 5.6;
                seal << QPointF(8 + radius * std::cos(angle), 8 + radius * std::sin(angle));
            }
            painter->drawPolygon(seal);
            painter->drawPolyline(QPolygonF({QPointF(5.3, 8.2), QPointF(7.2, 10.1), QPointF(10.8, 6)}));
        } else if (name_ == "dollarsign.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            QPainterPath s;
            s.moveTo(10.2, 5.6);
            s.cubicTo(9.4, 4.6, 6, 4.4, 5.9, 6.3);
            s.cubicTo(5.8, 8.1, 10.3, 7.6, 10.2, 9.8);
            s.cubicTo(10.1, 11.7, 6.6, 11.6, 5.7, 10.4);
            painter->drawPath(s);
            painter->drawLine(QPointF(8, 3.6), QPointF(8, 12.4));
        } else if (name_ == "checkmark.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.4), QPointF(11, 5.8)}));
        } else if (name_ == "rectangle.dashed") {
            pen.setDashPattern({1.6, 1.6});
            painter->setPen(pen);
            painter->drawRect(QRectF(1.5, 3, 13, 10));
        } else if (name_ == "ellipsis.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->setBrush(colour);
            for (const qreal x : {5.0, 8.0, 11.0})
                painter->drawEllipse(QPointF(x, 8), 0.6, 0.6);
        } else if (name_ == "list.bullet.rectangle") {
            painter->drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
            for (const qreal y : {5.5, 8.0, 10.5}) {
                painter->drawPoint(QPointF(4.5, y));
                painter->drawLine(QPointF(6.5, y), QPointF(12, y));
            }
        } else if (name_ == "arrow.up.and.down.and.arrow.left.and.right") {
            painter->drawLine(QPointF(8, 1.5), QPointF(8, 14.5));
            painter->drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
            for (const auto& head : {QPolygonF({QPointF(6, 3.5), QPointF(8, 1.5), QPointF(10, 3.5)}),
                                     QPolygonF({QPointF(6, 12.5), QPointF(8, 14.5), QPointF(10, 12.5)}),
                                     QPolygonF({QPointF(3.5, 6), QPointF(1.5, 8), QPointF(3.5, 10)}),
                                     QPolygonF({QPointF(12.5, 6), QPointF(14.5, 8), QPointF(12.5, 10)})})
                painter->drawPolyline(head);
        } else if (name_ == "viewfinder") {
            for (const auto& corner : {QPolygonF({QPointF(1.5, 5), QPointF(1.5, 1.5), QPointF(5, 1.5)}),
                                       QPolygonF({QPointF(11, 1.5), QPointF(14.5, 1.5), QPointF(14.5, 5)}),
                                       QPolygonF({QPointF(14.5, 11), QPointF(14.5, 14.5), QPointF(11, 14.5)}),
                                       QPolygonF({QPointF(5, 14.5), QPointF(1.5, 14.5), QPointF(1.5, 11)})})
                painter->drawPolyline(corner);
        } else if (name_ == "power") {
            QPainterPath ring;
            ring.arcMoveTo(QRectF(2, 2.5, 12, 12), 60);
            ring.arcTo(QRectF(2, 2.5, 12, 12), 60, -300);
            painter->drawPath(ring);
            painter->drawLine(QPointF(8, 1.5), QPointF(8, 7.5));
        } else if (name_ == "lock.circle") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->drawRoundedRect(QRectF(5.2, 7.4, 5.6, 4.2), 0.8, 0.8);
            QPainterPath shackle;
            shackle.moveTo(6.3, 7.4);
            shackle.lineTo(6.3, 6.0);
            shackle.arcTo(QRectF(6.3, 4.3, 3.4, 3.4), 180, -180);
            shackle.lineTo(9.7, 7.4);
            painter->drawPath(shackle);
        } else if (name_ == "clock") {
            painter->drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter->drawPolyline(QPolygonF({QPointF(8, 4.2), QPointF(8, 8), QPointF(10.8, 9.6)}));
        } else if (name_ == "clock.arrow.circlepath") {
            // A clock face whose rim is an arrow turning back: the history.
            QPainterPath rim;
            rim.arcMoveTo(QRectF(1.5, 1.5, 13, 13), 150);
            rim.arcTo(QRectF(1.5, 1.5, 13, 13), 150, -300);
            painter->drawPath(rim);
            const QPointF tip = rim.pointAtPercent(0);
            painter->drawPolyline(QPolygonF({tip + QPointF(-0.4, -3.0), tip, tip + QPointF(2.8, -0.6)}));
            painter->drawPolyline(QPolygonF({QPointF(8, 4.8), QPointF(8, 8), QPointF(10.4, 9.4)}));
        } else if (name_ == "eye") {
            QPainterPath eye;
            eye.moveTo(1, 8);
            eye.quadTo(8, 1, 15, 8);
            eye.quadTo(8, 15, 1, 8);
            painter->drawPath(eye);
            painter->setBrush(colour);
            painter->drawEllipse(QPointF(8, 8), 2.2, 2.2);
        } else {
            painter->setBrush(colour);
            painter->drawEllipse(QRectF(5, 5, 6, 6));
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }

    QIconEngine* clone() const override { return new DrawnSymbolEngine(name_); }

private:
    std::string name_;
};

// Qt picks no theme outside a desktop session: the installed Adwaita then serves.
void ensureIconTheme()
{
    static const bool done = [] {
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)done;
}

bool drawsSomething(const QIcon& icon)
{
    const QImage image = icon.pixmap(QSize(16, 16)).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

}  // namespace

std::optional<std::string_view> freedesktopIconName(std::string_view symbolName)
{
    const auto& table = symbolTable();
    const auto it = table.find(symbolName);
    if (it == table.end() || it->second.freedesktop.empty())
        return std::nullopt;
    return it->second.freedesktop;
}

QIcon symbolIcon(std::string_view symbolName)
{
    const auto& table = symbolTable();
    const auto it = table.find(symbolName);
    if (it == table.end())
        return {};
    // Checked once per name: a theme can list an icon whose small sizes draw nothing.
    static std::map<std::string, QIcon, std::less<>> resolved;
    if (const auto known = resolved.find(symbolName); known != resolved.end())
        return known->second;
    QIcon icon;
    if (!it->second.freedesktop.empty()) {
        ensureIconTheme();
        const QString name = QString::fromUtf8(it->second.freedesktop.data(), it->second.freedesktop.size());
        icon = QIcon::fromTheme(name + QStringLiteral("-symbolic"), QIcon::fromTheme(name));
        if (!icon.isNull() && !drawsSomething(icon))
            icon = QIcon();
    }
    if (icon.isNull())
        icon = QIcon(new DrawnSymbolEngine(std::string(symbolName)));
    resolved.emplace(std::string(symbolName), icon);
    return icon;
}

bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor toneColor(state::panel::ControlStatusTone tone, const QPalette& palette)
{
    using T = state::panel::ControlStatusTone;
    const bool dark = isDarkPalette(palette);
    switch (tone) {
    case T::neutral: {
        QColor secondary = palette.color(QPalette::WindowText);
        secondary.setAlphaF(0.55);
        return secondary;
    }
    case T::success: return dark ? QColor(48, 209, 88) : QColor(36, 138, 61);
    case T::warning: return dark ? QColor(255, 159, 10) : QColor(201, 100, 0);
    case T::error: return dark ? QColor(255, 69, 58) : QColor(215, 0, 21);
    }
    return palette.color(QPalette::WindowText);
}

CardFrame::CardFrame(Fill fill, QWidget* parent) : QFrame(parent), fill_(fill) { setFrameShape(QFrame::NoFrame); }

void CardFrame::setFill(Fill fill)
{
    fill_ = fill;
    update();
}

void CardFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour;
    qreal opacity = 0.08;
    switch (fill_) {
    case Fill::secondary: colour = palette().color(QPalette::WindowText); break;
    case Fill::orange:
        colour = toneColor(state::panel::ControlStatusTone::warning, palette());
        opacity = 0.10;
        break;
    case Fill::blue: colour = isDarkPalette(palette()) ? QColor(10, 132, 255) : QColor(0, 122, 255); break;
    }
    colour.setAlphaF(opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace velmora::ui
