// The update coordinator as the control panel and the settings window call it: each holds its own
// subscription to the coordinator, so one never takes the other's change callback.
#pragma once

#include "ui/panel/update_panel_control.hpp"
#include "ui/settings/update_settings_control.hpp"
#include "updates/coordinator/update_coordinator.hpp"

#include <memory>

namespace velmora::app {

std::shared_ptr<ui::UpdatePanelControl> makePanelUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator);
std::shared_ptr<ui::UpdateSettingsControl>
makeSettingsUpdateControl(std::shared_ptr<updates::UpdateCoordinator> coordinator);

// A banner row of the update presentation as the panel draws it.
ui::UpdateBannerContent updateBannerContent(const updates::UpdateBanner& banner);

}  // namespace velmora::app
