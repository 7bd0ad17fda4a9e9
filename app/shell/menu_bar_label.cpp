#include "app/shell/menu_bar_label.hpp"

namespace velmora::app {

std::string menuBarLabelText(const MenuBarLabel& label)
{
    if (!label.hasUpdate)
        return "Velmora";
    if (!label.updateVersionDescription)
        return "Velmora，有可用更新";
    return "Velmora，有可用更新 " + *label.updateVersionDescription;
}

}  // namespace velmora::app
