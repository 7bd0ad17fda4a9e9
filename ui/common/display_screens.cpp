#include "ui/common/display_screens.hpp"

#include "platform/screen/displays.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace velmora::ui {

QScreen* screenForDisplayID(std::uint32_t displayID)
{
    try {
        for (const auto& display : platform::screen::listDisplays()) {
            if (display.id != displayID)
                continue;
            for (QScreen* screen : QGuiApplication::screens())
                if (screen->name().toStdString() == display.connector)
                    return screen;
        }
    } catch (const platform::screen::ScreenPlatformError&) {
    }
    return nullptr;
}

}  // namespace velmora::ui
