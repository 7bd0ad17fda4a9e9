// The control panel's host: a frameless tool window that drops from the tray icon (not a popup,
// which would close on focus loss inside the panel and on Escape). A click on the icon toggles it;
// it hides when the application loses activation after having had it while shown, and when a window
// manager minimizes it (it has no task-bar entry): a show always brings it back un-minimized. It never
// extends past its screen's available area: it follows the panel's height up to that area,
// stays against the icon as the panel grows, and scrolls the panel beyond it. A window manager
// that places it anew (at the screen's corner, say) is undone: the panel belongs by the icon, or,
// for an icon with no place on screen, by the tray's edge.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace velmora::app {

// Where the panel goes: centred under (or, low on the screen, over) the icon, clamped to the
// available area. An icon without a place on screen (empty: a StatusNotifier tray's, on D-Bus) is
// where the desktop's panel is: with `click` (where the person just clicked the icon), against the
// edge of the available area nearest to it, at the click; without one (a later launch), against the
// edge that the desktop's panel takes from the screen (the available area's edge inset most from
// `screen`'s), at its right or bottom end, where trays sit; with no edge taken, the top right
// corner.
QPoint panelPosition(const QRect& icon, const QRect& screen, const QRect& available, const QSize& panel,
                     const std::optional<QPoint>& click);

class PanelHost final : public QWidget {
public:
    // `content` is the control panel (or a placeholder); the host owns it.
    explicit PanelHost(QWidget* content);

    // Shows the panel against `icon` (clicked at `click`) or hides it.
    void toggle(const QRect& icon, const QPoint& click);
    // Shows the panel against `icon` (where it was clicked, if it was), un-minimized, and brings it
    // forward.
    void showAgainst(const QRect& icon, const std::optional<QPoint>& click = std::nullopt);
    // Mapped and not minimized: on screen as far as the panel can tell.
    bool shown() const;
    QWidget* content() const { return content_; }
    // Hides the host and hands the panel over to the caller, who owns it from then on.
    QWidget* takeContent();
    // The area the host keeps within: the screen of the icon (or the click) it was shown against,
    // else the primary screen.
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
    std::optional<QPoint> click_;
    QRect screen_;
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
