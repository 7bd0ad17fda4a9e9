// The first-region picker: a frameless window over each display that dims it slightly and shows a
// crosshair; the user drags a rectangle on one display and it is committed display-local with that
// display. While it is up it holds the keyboard, Escape cancels (and goes no further), and
// afterwards the window that was active before gets the focus back.
#pragma once

#include "screen/coordinator/screen_surfaces.hpp"
#include "screen/presentation/selection_geometry.hpp"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScreen;

namespace velmora::screen {

class RegionPickerPanel final : public QWidget {
public:
    RegionPickerPanel(std::uint32_t displayID, const Rect& displayFrame);

    std::uint32_t displayID() const { return displayID_; }
    const Rect& displayFrame() const { return displayFrame_; }
    // The rectangle drawn, in the panel's coordinates; none before the first press.
    const std::optional<Rect>& selectionRect() const { return selection_; }
    // Drawn dimmed under everything when no compositor can show the screen through the panel.
    void setBackdrop(QPixmap backdrop);
    // What a press, a drag and a release at these panel points do.
    void pressAt(Point point);
    void dragTo(Point point);
    void releaseAt(Point point);

    std::function<void(const Rect&)> onCommitted;  // the panel's coordinates

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Rect bounds() const;

    std::uint32_t displayID_;
    Rect displayFrame_;
    QPixmap backdrop_;
    std::optional<Point> anchor_;
    std::optional<Rect> selection_;
};

class RegionPickerController final : public InitialSelectionPresenting {
public:
    struct Display {
        std::uint32_t displayID = 0;
        QScreen* screen = nullptr;
    };
    // One panel per display given, in that order.
    explicit RegionPickerController(std::vector<Display> displays);
    ~RegionPickerController() override;

    void present() override;
    void dismiss() override;

    std::vector<RegionPickerPanel*> panels() const;
    bool presented() const { return presented_; }
    // The window that was active at present(), if it was not one of ours.
    std::optional<std::uint32_t> previousWindow() const { return previousWindow_; }
    // Draws each panel over its display's pixels, as without a compositor.
    void setOpaqueForTesting(bool opaque) { forceOpaque_ = opaque; }

    // The displays of the X server that Qt shows, matched by output name; a screen that matches
    // none gets no panel.
    static std::vector<Display> currentDisplays();

private:
    class KeyFilter;

    std::vector<QPointer<RegionPickerPanel>> panels_;
    KeyFilter* keyFilter_ = nullptr;
    std::optional<std::uint32_t> previousWindow_;
    bool presented_ = false;
    std::optional<bool> forceOpaque_;
};

}  // namespace velmora::screen
