// The Qt screen that shows a display of the X server: Qt names each screen after its RandR output.
#pragma once

#include <cstdint>

class QScreen;

namespace velmora::ui {

// None when the display is not connected or the X server cannot be read.
QScreen* screenForDisplayID(std::uint32_t displayID);

}  // namespace velmora::ui
