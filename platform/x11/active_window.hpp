// The window manager's active window (EWMH _NET_ACTIVE_WINDOW), read and asked for, over an xcb
// connection the caller owns: a window that takes the focus for a moment gives it back this way.
#pragma once

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace velmora::platform::x11 {

// The active window of `screen`'s window manager; none when it names none or none runs.
std::optional<std::uint32_t> activeWindow(xcb_connection_t* connection, int screen);

// Asks the window manager to activate `window` as a pager would (source 2), which managers honour
// without their focus-stealing rules; best effort, nothing is reported back.
void requestActivation(xcb_connection_t* connection, int screen, std::uint32_t window);

}  // namespace velmora::platform::x11
