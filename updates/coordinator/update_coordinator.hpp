// The owner of the update flow on the main thread: keeps the user's update consent and applies it
// to the driver, tracks the running check and a user's install, turns the driver's events into the
// presentation state the banners derive from, keeps the latest failure for the issue report, and
// before an install while subtitles are captured confirms with the user and stops capture, each
// under its own deadline.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/observation.hpp"
#include "updates/model/update_check_gate.hpp"
#include "updates/model/update_consent_store.hpp"
#include "updates/model/update_protocols.hpp"
#include "updates/presentation/update_presentation_state.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::updates {

enum class UpdateCoordinatorProperty {
    consent,
    isCheckInProgress,
    isUserDrivenInstallInProgress,
    currentFailure,
    postponedThisRun,
    consentNotSaved,
};

class UpdateCoordinator final : public UpdaterDrivingDelegate, public std::enable_shared_from_this<UpdateCoordinator> {
public:
    static constexpr std::chrono::seconds defaultCaptureStopDeadline{5};
    static constexpr std::chrono::seconds defaultInstallConfirmDeadline{60};

    struct Options {
        runtime::Executor main;
        std::shared_ptr<runtime::Clock> clock;  // the two deadlines
        std::shared_ptr<UpdaterDriving> driver;
        std::shared_ptr<UpdateConsentStore> consentStore;
        std::shared_ptr<UpdateCheckGate> gate;
        std::shared_ptr<UpdateInstallConfirming> installConfirmer;  // optional
        std::shared_ptr<UpdateCaptureControlling> captureController;  // optional
        runtime::BootClock::duration captureStopDeadline = defaultCaptureStopDeadline;
        runtime::BootClock::duration installConfirmDeadline = defaultInstallConfirmDeadline;
    };

    // Reads the stored consent and wires the driver's delegate and the gate's deadline to the new
    // coordinator; with a stored `granted` it starts the driver and switches scheduled checks on.
    static std::shared_ptr<UpdateCoordinator> start(Options options);

    UpdatePresentationState& presentation() { return presentation_; }
    const UpdatePresentationState& presentation() const { return presentation_; }
    UpdateConsent consent() const { return consent_; }
    // The last consent change could not be saved (what is in force then is the narrower answer).
    bool consentNotSaved() const { return consentNotSaved_; }
    bool isCheckInProgress() const { return isCheckInProgress_; }
    bool isUserDrivenInstallInProgress() const { return isUserDrivenInstallInProgress_; }
    const std::optional<UpdateFailure>& currentFailure() const { return currentFailure_; }
    const std::vector<UpdateVersion>& postponedThisRun() const { return postponedThisRun_; }
    const std::shared_ptr<UpdaterDriving>& driver() const { return options_.driver; }
    runtime::ObservationRegistrar<UpdateCoordinatorProperty>& observation() { return observation_; }

    // The banner's consent answers and the settings switch (on: granted, off: denied).
    void setConsent(UpdateConsent consent);
    void setAutomaticUpdateChecks(bool enabled);
    // Starts the driver and asks it for a check now, whatever the consent.
    void checkForUpdatesNow();
    void remindLater();

    // UpdaterDrivingDelegate
    std::optional<UpdateCheckGeneration> beginCheck(UpdateCheckKind kind) override;
    void checkDidComplete(const UpdateCheckOutcome& outcome, UpdateCheckGeneration generation) override;
    void userDidMakeChoice(UpdateChoice choice, const UpdateVersion& version,
                           UpdateCheckGeneration generation) override;
    void updateWillBePresented(const UpdateVersion& version, UpdateCheckGeneration generation) override;
    // While subtitles are captured: before a download, the person's confirmation (declined or
    // unanswered in 60 s: false, the offer returns); before the replacement, capture stops
    // (not within 5 s: false, recorded as captureStopTimedOut). Otherwise true at once.
    runtime::Awaitable<bool> prepareForInstall(UpdateVersion version, UpdateInstallStage stage) override;

    // The gate's deadline of a check still pending: an interactive one shows the time-out.
    void checkDeadlineExpired(UpdateCheckGeneration generation);

    // Each answers true when the work finished first; the loser of the race runs on. Neither
    // needs the coordinator once called.
    runtime::Awaitable<bool> stopCaptureWithinDeadline();
    runtime::Awaitable<bool> confirmWithinDeadline(std::shared_ptr<UpdateInstallConfirming> confirmer,
                                                   std::string marketingVersion);

private:
    explicit UpdateCoordinator(Options options);

    void recordFailure(const UpdateFailure& failure);
    void showUnhandled(const UpdateVersion& version);
    bool isNewer(const UpdateVersion& version) const;
    void failInstallAfterCaptureStopTimeout(const UpdateVersion& version);
    static runtime::Awaitable<bool> prepare(std::weak_ptr<UpdateCoordinator> weak, UpdateVersion version,
                                            UpdateInstallStage stage);
    void postpone(const UpdateVersion& version);
    template <class T>
    void assign(T& field, T value, UpdateCoordinatorProperty property);

    Options options_;
    UpdatePresentationState presentation_;
    UpdateConsent consent_ = UpdateConsent::unasked;
    bool consentNotSaved_ = false;
    bool isCheckInProgress_ = false;
    bool isUserDrivenInstallInProgress_ = false;
    std::optional<UpdateFailure> currentFailure_;
    std::vector<UpdateVersion> postponedThisRun_;
    runtime::ObservationRegistrar<UpdateCoordinatorProperty> observation_;
};

}  // namespace velmora::updates
