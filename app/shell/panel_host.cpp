#include "app/shell/panel_host.hpp"

#include "ui/panel/control_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::app {

QPoint panelPosition(const QRect& icon, const QRect& available, const QSize& panel, const QPoint& pointer)
{
    QPoint at;
    if (icon.isEmpty()) {
        at = QPoint(pointer.x() - panel.width() / 2, pointer.y());
        if (at.y() + panel.height() > available.bottom() + 1)
            at.setY(pointer.y() - panel.height());
    } else {
        at.setX(icon.left() + icon.width() / 2 - panel.width() / 2);
        const bool iconLow = icon.top() + icon.height() / 2 > available.top() + available.height() / 2;
        at.setY(iconLow ? icon.top() - panel.height() : icon.bottom() + 1);
    }
    const int maxX = std::max(available.left(), available.right() + 1 - panel.width());
    const int maxY = std::max(available.top(), available.bottom() + 1 - panel.height());
    return {std::clamp(at.x(), available.left(), maxX), std::clamp(at.y(), available.top(), maxY)};
}

PanelHost::PanelHost(QWidget* content) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), content_(content)
{
    setObjectName("panelHost");
    ui::fitWindowToContent(this, content);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
}

void PanelHost::toggle(const QRect& icon)
{
    constexpr qint64 sameClickMilliseconds = 400;
    if (isVisible())
        hide();
    else if (hiddenByDeactivation_.isValid() && hiddenByDeactivation_.elapsed() < sameClickMilliseconds)
        hiddenByDeactivation_.invalidate();
    else
        showAgainst(icon);
}

void PanelHost::showAgainst(const QRect& icon)
{
    adjustSize();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = icon.isEmpty() ? QGuiApplication::screenAt(pointer) : QGuiApplication::screenAt(icon.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    move(panelPosition(icon, available, size(), pointer));
    hadActivation_ = false;
    hiddenByDeactivation_.invalidate();
    show();
    raise();
    activateWindow();
}

void PanelHost::applicationStateChanged(Qt::ApplicationState state)
{
    if (!isVisible())
        return;
    if (state == Qt::ApplicationActive) {
        hadActivation_ = true;
        return;
    }
    // Another program took the activation; one of our own windows opening keeps it with us.
    if (hadActivation_) {
        hide();
        hiddenByDeactivation_.start();
    }
}

}  // namespace velmora::app
