// The update coordinator as the menu-bar label reads it: one subscription of its own to the
// presentation's offered version, so the label never takes the panel's or the settings' callback.
#pragma once

#include "app/root/composition_root.hpp"
#include "state/capture/capture_controller.hpp"
#include "updates/coordinator/update_coordinator.hpp"

namespace velmora::app {

std::shared_ptr<UpdatePresence> makeUpdatePresence(std::shared_ptr<updates::UpdateCoordinator> coordinator);

// The application state's capture as the update coordinator stops it before an install; held
// weakly: without a state there is nothing to stop.
std::shared_ptr<updates::UpdateCaptureControlling>
makeUpdateCaptureControl(std::weak_ptr<state::CaptureController> capture);

// The running version for the updater: the build's marketing version and its build number read
// as decimal text (0 when it is not).
updates::UpdateVersion runningUpdateVersion();

}  // namespace velmora::app
