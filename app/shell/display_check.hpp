// Whether the X display the application is about to use can be reached, before Qt tries (Qt's own
// failure is an abort with several lines).
#pragma once

#include <optional>
#include <string>

namespace velmora::app {

// Nothing when the platform is not xcb or the display answers; otherwise the one line to print.
std::optional<std::string> displayProblem();

}  // namespace velmora::app
