// The floating subtitle panel: a frameless tool window above all others on every desktop that never
// takes focus. It draws the subtitle card at its bottom, lets clicks through everywhere but the card
// and its shadow (an X input shape), moves when the card is dragged and resizes from the card's
// left, right and bottom edges and bottom corners, out to where the person sees them end: the
// panel's edges with the opaque backplate or the card's shadow. Moves are saved 250 ms after the
// last one and when the panel hides or the application quits; a handle resize once, at release. Between a show and a
// dismiss the panel stays on screen: a show, a caption, a show of the control panel and a window manager's minimize
// each bring it back un-minimized (it has no task-bar entry to come back from). A window manager that minimizes it
// again at once, over and over, is let be after a few tries, until the next caption or show of the control panel. While
// the desktop is shown ("show desktop") the card stays hidden with the other windows and comes back when that ends.
#pragma once

#include "core/preferences/preferences.hpp"
#include "pipeline/store/caption_store.hpp"
#include "state/model/app_state_model.hpp"
#include "state/presentation/overlay/overlay_geometry.hpp"

#include "app/overlay/caption_card.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::app {

class OverlayWindow final : public QWidget, private QAbstractNativeEventFilter {
public:
    struct Dependencies {
        std::shared_ptr<pipeline::CaptionStore> store;
        std::shared_ptr<state::AppStateModel> model;
        std::shared_ptr<defaults::UserDefaults> defaults;
        // Where "[resize] " lines go when "resizeDebugLog" is set; standard error when absent.
        std::function<void(const std::string&)> log;
    };

    explicit OverlayWindow(Dependencies dependencies);
    ~OverlayWindow() override;

    // Shows the panel un-minimized without activating anything, with the opaque fallback as given.
    void present(bool opaqueFallback);
    // Saves a pending move, hides the panel and stops the hover poller.
    void dismiss();
    // The control panel was shown (the tray icon, a later launch): a shown panel that was minimized
    // comes back, also one the window manager's insistence had left minimized.
    void comeBack();
    void setOpaqueFallback(bool opaqueFallback);
    // A fresh view of the same store and state: rebinds the observation and repaints.
    void rebind();

    // ---- For tests and shots ----
    // The card in panel coordinates as last laid out; empty before the first layout.
    QRectF cardRect() const { return layout_.card; }
    const CardLayout& cardLayout() const { return layout_; }
    CardSurface surface() const { return surface_; }
    std::optional<state::overlay::ResizeZone> hoverZone() const { return hoverZone_; }
    bool resizeSessionActive() const { return session_.has_value(); }
    bool hoverPollerRunning() const { return hoverPoller_.isActive(); }
    // Chooses the surface as a show would, without showing (the shot tool forces one).
    void setSurfaceForTesting(CardSurface surface);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Un-minimizes the panel while it is presented, unless the desktop is shown.
    void bringBack();
    bool desktopShown() const;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    void refresh();
    void applyShapes();
    void chooseSurface();
    void setCardFrame(const std::optional<state::CardFrameRelay::Frame>& frame);

    // The part of the panel the handles reach over, for the surface shown.
    state::overlay::Rect handleReach() const;
    std::optional<state::overlay::ResizeZone> zoneAt(QPointF point) const;
    void setHoverZone(std::optional<state::overlay::ResizeZone> zone);
    void hoverTick();
    void endSession();
    void debugLine(const std::string& line) const;

    void scheduleSave();
    void saveFrame();

    Dependencies dependencies_;
    // The state owns the window through its overlay: held weakly, or neither would ever go.
    std::weak_ptr<state::AppStateModel> model_;
    core::Preferences preferences_;
    bool debugLog_ = false;
    bool opaqueFallback_ = false;
    CardSurface surface_ = CardSurface::translucent;
    std::optional<CardSurface> forcedSurface_;

    std::optional<ui::ObservationBinding<state::AppStateProperty>> stateBinding_;
    std::optional<ui::ObservationBinding<pipeline::CaptionStore::Property>> storeBinding_;
    CardLayout layout_;
    CardPainter painter_;

    // The card as the handles see it: empty until the card reported a non-empty frame.
    state::overlay::Rect handleCard_;
    std::optional<state::overlay::ResizeSession> session_;
    std::optional<state::overlay::ResizeZone> hoverZone_;
    QTimer hoverPoller_;
    // A drag the window manager would not take: the widget moves the window until release.
    std::optional<std::pair<QPoint, QPoint>> manualMove_;  // press point, window position
    // A move handed to the window manager, until the pointer is seen without the button.
    std::optional<std::pair<QPoint, QPoint>> systemMove_;  // press point, window position

    QTimer saveTimer_;
    QRect savedOrShownFrame_;
    // From a show to the next dismiss, and the window manager's minimizes undone one soon after
    // another since the last show, caption or show of the control panel.
    bool presented_ = false;
    int restores_ = 0;
    // Since the last of those returns.
    QElapsedTimer restored_;
    // The root window property that says whether the desktop is shown.
    std::uint32_t showingDesktopAtom_ = 0;
};

}  // namespace velmora::app
