// Whether the session has a StatusNotifier tray (KDE's, xfce4-panel's, GNOME's indicator
// extension): a host registered with the watcher on the session bus. Qt's tray icon then lives on
// D-Bus, where it has no place on screen.
#pragma once

#include <chrono>

namespace velmora::platform::system {

// Asks the session bus once, waiting at most `timeout` for the answer; false without a session
// bus, a watcher or an answer.
bool statusNotifierHostRegistered(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace velmora::platform::system
