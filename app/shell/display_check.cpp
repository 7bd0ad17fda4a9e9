#include "app/shell/display_check.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace velmora::app {

std::optional<std::string> displayProblem()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && std::string_view(platform) != "xcb")
        return std::nullopt;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "no X display: DISPLAY is not set";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed)
        return "cannot open the X display " + std::string(display);
    return std::nullopt;
}

}  // namespace velmora::app
