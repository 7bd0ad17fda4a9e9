#include "app/shots/shot_registry.hpp"

#include "app/shell/menu_bar_label.hpp"
#include "app/shell/tray_icon_art.hpp"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <fmt/format.h>

namespace velmora::shots {

namespace {

void paintCheckers(QPainter& painter, const QRect& area)
{
    constexpr int square = 12;
    for (int y = area.top(); y < area.bottom(); y += square)
        for (int x = area.left(); x < area.right(); x += square)
            painter.fillRect(QRect(x, y, square, square),
                             ((x / square + y / square) % 2) ? QColor(204, 204, 204) : QColor(255, 255, 255));
}

// The icon at tray size and twice that, on a light and a dark strip, with the tooltip below.
int renderTray(std::string_view state, const std::filesystem::path& output)
{
    using namespace app;

    MenuBarLabel label;
    if (state == "update" || state == "update-no-version")
        label.hasUpdate = true;
    if (state == "update")
        label.updateVersionDescription = "2.1.0";

    constexpr qreal ratio = 2;
    const QSize size(360, 150);
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCheckers(painter, QRect(QPoint(0, 0), size));

    struct Strip {
        QColor background, symbol;
        int y;
    };
    for (const Strip& strip :
         {Strip{QColor(236, 236, 236), QColor(30, 30, 30), 12}, Strip{QColor(40, 40, 40), QColor(240, 240, 240), 52}}) {
        painter.fillRect(QRect(12, strip.y, 336, 32), strip.background);
        painter.drawPixmap(QPoint(20, strip.y + 5), drawCaptionsBubble(22, ratio, label.hasUpdate, strip.symbol));
        painter.drawPixmap(QPoint(60, strip.y - 6), drawCaptionsBubble(44, ratio, label.hasUpdate, strip.symbol));
    }

    QFont font({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(13);
    painter.setFont(font);
    const QString tooltip = QString::fromStdString(menuBarLabelText(label));
    const QRect tip(12, 100, painter.fontMetrics().horizontalAdvance(tooltip) + 16, 28);
    painter.fillRect(tip, QColor(255, 255, 225));
    painter.setPen(QColor(60, 60, 60));
    painter.drawRect(tip.adjusted(0, 0, -1, -1));
    painter.setPen(Qt::black);
    painter.drawText(tip, Qt::AlignCenter, tooltip);
    painter.end();

    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot: cannot write {}\n", output.string());
        return 1;
    }
    return 0;
}

constexpr std::string_view trayStates[] = {"plain", "update", "update-no-version"};

}  // namespace

extern const ShotKind trayShot{"tray", trayStates, renderTray};

}  // namespace velmora::shots
