// A floating window's X11 side, over an xcb connection the caller owns (Qt's): the window-manager
// state that keeps it on every desktop and out of task lists, the compositor check, and the input
// and bounding shapes that make it click-through outside a region.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace velmora::platform::x11 {

// In device pixels, relative to the window.
struct ShapeRect {
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 0, height = 0;
    friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// The screen number a DISPLAY value names (":1.2" → 2), 0 when it names none.
int screenOfDisplay(const char* display);

// Whether a compositing manager owns _NET_WM_CM_S<screen>.
bool compositorRunning(xcb_connection_t* connection, int screen);

// Adds STICKY, SKIP_TASKBAR and SKIP_PAGER to the window's _NET_WM_STATE, keeping what it holds,
// and sets _NET_WM_DESKTOP to every desktop (0xFFFFFFFF). For a withdrawn window: a window
// manager reads both when it maps the window and drops the state when the window is withdrawn.
void markOnEveryDesktopUnlisted(xcb_connection_t* connection, std::uint32_t window);

// The input shape: only these rectangles take pointer input; nothing passes through elsewhere.
// An empty list takes no input at all.
void setInputShape(xcb_connection_t* connection, std::uint32_t window, std::span<const ShapeRect> rects);
// The bounding shape: the window exists (and draws) only within these rectangles.
void setBoundingShape(xcb_connection_t* connection, std::uint32_t window, std::span<const ShapeRect> rects);
// Back to the whole window.
void resetInputShape(xcb_connection_t* connection, std::uint32_t window);
void resetBoundingShape(xcb_connection_t* connection, std::uint32_t window);

// Whether the server has the pointer's left button down now. A press handled late (the pointer
// released meanwhile) must not start a window-manager move: the manager would wait for a release
// that has already happened and carry the window with the pointer until the next click.
bool leftButtonDown(xcb_connection_t* connection, std::uint32_t window);

// Ends a window-manager move of the window started by _NET_WM_MOVERESIZE, the window back where
// the move began (_NET_WM_MOVERESIZE_CANCEL); nothing when none runs.
void cancelWindowManagerMove(xcb_connection_t* connection, std::uint32_t window);

// Whether the window manager shows the desktop now (_NET_SHOWING_DESKTOP is 1 on the root window of
// `screen`): the windows it hid or minimized for that come back when it ends.
bool desktopShown(xcb_connection_t* connection, int screen);
// Asks for the property changes of the root window of `screen` on this connection, adding to what
// it asked for there (Qt's own interest stays), and returns the atom whose PropertyNotify says that
// showing the desktop began or ended (XCB_ATOM_NONE without a connection).
std::uint32_t watchDesktopShowing(xcb_connection_t* connection, int screen);

// A window manager's frame around a top-level window, in root coordinates: where the frame's
// top-left corner is now (the window's own place less the frame's left and top) and how far the
// window sits inside it.
struct FramePlace {
    int x = 0, y = 0;
    int left = 0, top = 0;
};
// Asked of the server, not of a toolkit's cache, so it holds whatever order the window manager's
// reparent, move and _NET_FRAME_EXTENTS came in. Nothing while no window manager has said how large
// its frame is (no _NET_FRAME_EXTENTS) or the window is gone.
std::optional<FramePlace> framePlace(xcb_connection_t* connection, std::uint32_t window);

enum class ShapeKind { input, bounding };
// The current shape's rectangles; an unshaped window answers its whole area (tests).
std::vector<ShapeRect> shapeRectangles(xcb_connection_t* connection, std::uint32_t window, ShapeKind kind);

}  // namespace velmora::platform::x11
