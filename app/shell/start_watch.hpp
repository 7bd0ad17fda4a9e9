// Until Velmora's event loop runs, its main thread may sit in a call it cannot leave: Qt's
// session-bus connection (its accessibility bridge, its tray) waits for a bus that stalls, as long
// as the bus takes, and Qt cannot be told not to call it. A quit asked for meanwhile (a termination
// signal) or a display that went away is taken by a thread of its own: where the main thread has
// not taken it within a moment, the process ends there. Nothing the person could change is lost:
// no window has taken a click before the loop runs, and the session is not journaled yet (the
// report centre starts in the loop's first turn). The data folder's lock and the bus names go with
// the process.
#pragma once

struct xcb_connection_t;

namespace velmora::app {

// Watches `signals` from now on: readable once a termination signal was caught. Once per process,
// on the main thread, before the application is built.
void watchTheStart(int signals);
// From now on also whether the connection to the X server broke.
void watchTheDisplayWhileStarting(xcb_connection_t* connection);
// The event loop runs: the main thread takes quit requests and a lost display from now on, and the
// watch ends. Where the watch is already ending the process, never returns.
void startIsOver();

}  // namespace velmora::app
