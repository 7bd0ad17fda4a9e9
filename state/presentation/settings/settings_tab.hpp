// The settings window's tabs, shared by the control panel (which chooses one before it opens the
// window) and the window itself.
#pragma once

#include <span>
#include <string_view>

namespace velmora::state {

enum class SettingsTab { display, language, usage, updates };

struct SettingsTabLabel {
    SettingsTab tab;
    std::string_view label;
    std::string_view symbol;
    std::string_view accessibilityLabel;
};

// The tabs in their order; `updates` only when there is an update coordinator.
std::span<const SettingsTabLabel> settingsTabs(bool withUpdates);

}  // namespace velmora::state
