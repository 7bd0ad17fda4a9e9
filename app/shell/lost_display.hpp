// Qt ends the process through exit() when its connection to the X server breaks (Xlib, through
// which it opens the display, does the same before Qt's handler is in place), and aborts with a
// hint to reinstall when the display is gone before it connected; exit handlers and the
// destructors of statics would then run beside live threads in an order nobody chose. The message
// Qt prints first, or Xlib's call, is the moment to end instead: with status 1, a line saying the display went
// away, and, once the application is built, as a quit ends, on the main thread with everything
// still alive.
#pragma once

#include <functional>

namespace velmora::app {

// From now on (call it before anything connects to the X server, on the main thread), a display
// that goes away ends the process with status 1 and a line saying so.
void watchForLostDisplay();

// Ends the process now, from any thread, with status 1 and the line (said once, whichever thread
// says it): for a display that went away while the main thread cannot take it.
[[noreturn]] void endForLostDisplayNow();

// From now on the lost connection calls `end` on the main thread (after the lines), which must not
// return. Once per process, after `watchForLostDisplay`.
void endOnLostDisplay(std::function<void()> end);

// Qt 6.4's xcb plugin reads replies it never got when the display goes away while it sets up its
// screens, and faults inside the QApplication constructor. While one of these lives (around that
// constructor only), a fault at a moment when the local display no longer takes connections ends
// the process as a lost display does: status 1 and the line. Any other fault goes on to the
// default action.
class WhileQtConnects {
public:
    WhileQtConnects();
    ~WhileQtConnects();
    WhileQtConnects(const WhileQtConnects&) = delete;
    WhileQtConnects& operator=(const WhileQtConnects&) = delete;
};

}  // namespace velmora::app
