// The control panel's host: a frameless tool window that drops from the tray icon (not a popup,
// which would close on focus loss inside the panel and on Escape). A click on the icon toggles it;
// it hides when the application loses activation after having had it while shown.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>

namespace velmora::app {

// Where the panel goes: centred under (or, low on the screen, over) the icon, clamped to the
// available area; at the pointer when the icon's geometry is unknown (empty).
QPoint panelPosition(const QRect& icon, const QRect& available, const QSize& panel, const QPoint& pointer);

class PanelHost final : public QWidget {
public:
    // `content` is the control panel (or a placeholder); the host owns it.
    explicit PanelHost(QWidget* content);

    // Shows the panel against `icon` or hides it.
    void toggle(const QRect& icon);
    void showAgainst(const QRect& icon);
    QWidget* content() const { return content_; }

private:
    void applicationStateChanged(Qt::ApplicationState state);

    QPointer<QWidget> content_;
    bool hadActivation_ = false;
    // Since the host last hid because the application lost activation: a press on the tray icon
    // deactivates the application before its click arrives, and that click must not reopen it.
    QElapsedTimer hiddenByDeactivation_;
};

}  // namespace velmora::app
