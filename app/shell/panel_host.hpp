// The control panel's host: a frameless tool window that drops from the tray icon (not a popup,
// which would close on focus loss inside the panel and on Escape). A click on the icon toggles it;
// it hides when the application loses activation after having had it while shown, and when a window
// manager minimizes it (it has no task-bar entry): a show always brings it back un-minimized. It never
// extends past its screen's available area: it follows the panel's height up to that area,
// stays against the icon as the panel grows, and scrolls the panel beyond it. A window manager
// that places it anew (at the screen's corner, say) is undone: the panel belongs by the icon.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>

class QScrollArea;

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
    // Shows the panel against `icon`, un-minimized, and brings it forward.
    void showAgainst(const QRect& icon);
    // Mapped and not minimized: on screen as far as the panel can tell.
    bool shown() const;
    QWidget* content() const { return content_; }
    // Hides the host and hands the panel over to the caller, who owns it from then on.
    QWidget* takeContent();
    // The area the host keeps within: the screen of the icon (or the pointer) it was shown against.
    QRect availableArea() const { return available_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applicationStateChanged(Qt::ApplicationState state);
    // Sizes the host to the panel within the available area and, while shown, places it again.
    void fit();

    QPointer<QWidget> content_;
    QScrollArea* scroll_ = nullptr;
    QRect icon_;
    QPoint pointer_;
    QRect available_;
    bool fitQueued_ = false;
    // Where the host was placed, and how many times it went back there since it was shown.
    QPoint placed_;
    int replacements_ = 0;
    bool hadActivation_ = false;
    // Since the host last hid because the application lost activation: a press on the tray icon
    // deactivates the application before its click arrives, and that click must not reopen it.
    QElapsedTimer hiddenByDeactivation_;
};

}  // namespace velmora::app
