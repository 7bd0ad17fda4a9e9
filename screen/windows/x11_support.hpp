// What the screen-translation windows share of X11 under Qt: Qt's connection, the compositor check
// for the window's screen, and global rectangles as a window's shape.
#pragma once

#include "platform/x11/floating_window.hpp"
#include "screen/region/geometry.hpp"

#include <QWidget>

#include <vector>

namespace velmora::screen::windows {

// Qt's xcb connection; none off X11 (the offscreen platform of shots and tests).
xcb_connection_t* xConnection();
bool compositorRunning();
// Rectangles given globally, relative to the window's origin at `origin`, in device pixels.
std::vector<platform::x11::ShapeRect> shapeOf(const std::vector<Rect>& rects, Point origin, double pixelRatio);
// STICKY, SKIP_TASKBAR and SKIP_PAGER before each show.
void markFloating(QWidget& window);

}  // namespace velmora::screen::windows
