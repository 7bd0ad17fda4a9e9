// The capabilities that tie the update subsystem together, each with one implementer in the
// composition root: the driver that finds updates, the coordinator it reports to, the install
// confirmation and the capture control of the application state. All are called on the main thread.
#pragma once

#include "runtime/cancellation.hpp"
#include "updates/model/update_values.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velmora::updates {

class UpdaterDrivingDelegate {
public:
    virtual ~UpdaterDrivingDelegate() = default;
    // A check is starting: the generation its events come under, or none when it is not tracked
    // (a driver then sends nothing).
    virtual std::optional<UpdateCheckGeneration> beginCheck(UpdateCheckKind kind) = 0;
    virtual void checkDidComplete(const UpdateCheckOutcome& outcome, UpdateCheckGeneration generation) = 0;
    virtual void userDidMakeChoice(UpdateChoice choice, const UpdateVersion& version,
                                   UpdateCheckGeneration generation) = 0;
    virtual void updateWillBePresented(const UpdateVersion& version, UpdateCheckGeneration generation) = 0;
    // Awaited by the driver before each install stage: the download (`notDownloaded`, `downloaded`:
    // a confirmation while subtitles are captured) and the replacement (`installing`: capture
    // stops first). True: the stage goes on; false: the install is called off (the delegate has
    // recorded why). The awaitable holds the delegate weakly.
    virtual runtime::Awaitable<bool> prepareForInstall(UpdateVersion version, UpdateInstallStage stage) = 0;
};

class UpdaterDriving {
public:
    virtual ~UpdaterDriving() = default;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<UpdaterDrivingDelegate> delegate) = 0;
    virtual std::shared_ptr<UpdaterDrivingDelegate> delegate() const = 0;
    virtual UpdateVersion currentVersion() const = 0;
    // False for a build that names no feed: then no consent is asked and a user's check says so.
    virtual bool isConfigured() const { return true; }
    // Starts the driver once; a later call after a failure tries again.
    virtual void activate() = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    virtual void setAutomaticChecks(bool enabled) = 0;
    virtual void dismissPresentedUpdate() = 0;
};

class UpdateInstallConfirming {
public:
    virtual ~UpdateInstallConfirming() = default;
    virtual bool canPresentConfirmation() const = 0;
    // True only when the user chooses to go on.
    virtual runtime::Awaitable<bool> confirmStoppingCapture(std::string marketingVersion) = 0;
    // Ends a confirmation on screen as if cancelled.
    virtual void dismissConfirmation() = 0;
};

class UpdateCaptureControlling {
public:
    virtual ~UpdateCaptureControlling() = default;
    virtual bool isCaptureActive() const = 0;
    // True when the stop completed in time.
    virtual runtime::Awaitable<bool> stopCaptureBeforeUpdate() = 0;
};

}  // namespace velmora::updates
