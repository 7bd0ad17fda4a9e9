// The adjustable frame around the region being translated: a frameless tool window that never
// takes focus and draws a thin border, resizes the region by its edges and corners and shows the
// control strip while the pointer is near. Only the band along the edges and the shown strip take
// the pointer (an X input shape); clicks anywhere else reach the windows below. It reports every
// drag step and one commit when the drag ends, and keeps no region beyond what it was given.
#pragma once

#include "screen/coordinator/screen_surfaces.hpp"
#include "screen/presentation/selection_geometry.hpp"
#include "screen/windows/control_strip.hpp"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::screen {

class SelectionFrameWindow final : public QWidget {
public:
    struct Callbacks {
        std::function<void(const Rect&)> drag;  // each step
        std::function<void(bool)> sessionChange;  // a drag began, ended
        ControlStripCallbacks strip;
    };

    SelectionFrameWindow(const Rect& selection, const Rect& screenBounds);
    ~SelectionFrameWindow() override;
    void setCallbacks(Callbacks callbacks);

    // Both global; moves the window when its frame changes.
    void setFrame(const Rect& selection, const Rect& screenBounds);
    // Shows without activating anything, above the other floating windows, and starts the hover
    // poller; the poller ends a drag at its next tick once the window is hidden.
    void present();
    void dismiss();

    // The pointer at a global point: what the 100 ms poller and the mouse events do.
    void hoverAt(Point pointer);
    bool beginDrag(Point pointer);
    void dragTo(Point pointer);
    void endDrag();

    const Rect& selection() const { return selection_; }
    const Rect& stripRect() const { return strip_; }
    bool showsControls() const { return showsControls_; }
    bool dragging() const { return session_.has_value(); }
    std::optional<SelectionFrameZone> hoverZone() const { return lastHoverZone_; }
    bool hoverPollerRunning() const { return hoverPoller_.isActive(); }
    ControlStrip* strip() const { return stripWidget_; }
    // The global rectangle the window covers.
    Rect panelFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void layOut();
    // The strip's least width: what its buttons need, their texts whole.
    double stripWidth() const;
    void applyShapes();
    void applyHover(std::optional<SelectionFrameZone> zone, bool hovering);
    void hoverTick();

    Callbacks callbacks_;
    Rect selection_;
    Rect screenBounds_;
    Rect strip_;
    bool showsControls_ = false;
    // Asked of the X server at each show, not at each drag step.
    bool compositor_ = true;
    std::optional<SelectionFrameDrag> session_;
    std::optional<SelectionFrameZone> lastHoverZone_;
    QTimer hoverPoller_;
    ControlStrip* stripWidget_ = nullptr;
};

// The coordinator's selection frame over the window. The window outlives a controller dropped in
// one of its own callbacks until the event loop deletes it.
class SelectionFrameWindowController final : public SelectionFrameSurface {
public:
    SelectionFrameWindowController(const Rect& selection, const Rect& screenBounds);
    ~SelectionFrameWindowController() override;

    void update(const Rect& selection, const Rect& screenBounds) override;
    void show() override;
    void hide() override;
    std::optional<std::uint32_t> windowNumber() const override;

    SelectionFrameWindow* window() const { return window_; }

private:
    SelectionFrameWindow* window_ = nullptr;
};

}  // namespace velmora::screen
