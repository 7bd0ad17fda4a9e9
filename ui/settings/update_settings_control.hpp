// The update coordinator as the settings window reads and calls it: the user's answer whether the
// application may look for updates, and the switch that changes it. The update subsystem
// implements it; without one the window has no updates tab. Its own change tracking (rather than
// the panel's single change callback) lets every open window and the panel follow one coordinator.
#pragma once

#include "runtime/observation.hpp"

#include <optional>
#include <string>

namespace velmora::ui {

enum class UpdateConsent { unasked, granted, denied };

enum class UpdateSettingsProperty { consent, consentNotSaved };

class UpdateSettingsControl {
public:
    virtual ~UpdateSettingsControl() = default;

    virtual UpdateConsent consent() const = 0;
    // Why scheduled checks cannot run in this build (it names no update feed), shown under the
    // switch, which is then off and disabled; none in a build that can check.
    virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
    // The last change of the switch could not be saved.
    virtual bool consentNotSaved() const { return false; }
    // Main thread. True records `granted` and switches scheduled checks on, false records `denied`
    // and switches them off.
    virtual void setAutomaticUpdateChecks(bool enabled) = 0;
    // Tells its observers, on the main thread, after `consent` or `consentNotSaved` changed.
    virtual runtime::ObservationRegistrar<UpdateSettingsProperty>& observation() = 0;
};

}  // namespace velmora::ui
