// The menu-bar label's values and text, without Qt: the icon's symbol, whether an update waits
// and its version, and the one accessible label that names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::app {

inline constexpr std::string_view menuBarLabelIdentifier = "menuBar.label";
inline constexpr std::string_view menuBarSystemImage = "captions.bubble";

struct MenuBarLabel {
    bool hasUpdate = false;
    std::optional<std::string> updateVersionDescription;
    friend bool operator==(const MenuBarLabel&, const MenuBarLabel&) = default;
};

// "Velmora", or the update notice with the version when there is one.
std::string menuBarLabelText(const MenuBarLabel& label);

}  // namespace velmora::app
