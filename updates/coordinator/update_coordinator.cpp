#include "updates/coordinator/update_coordinator.hpp"

#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace velmora::updates {

namespace asio = boost::asio;

UpdateCoordinator::UpdateCoordinator(Options options) : options_(std::move(options)) { }

std::shared_ptr<UpdateCoordinator> UpdateCoordinator::start(Options options)
{
    std::shared_ptr<UpdateCoordinator> coordinator(new UpdateCoordinator(std::move(options)));
    auto& o = coordinator->options_;
    const auto stored = o.consentStore->load();
    coordinator->consent_ = stored;
    // A build without a feed asks nothing: checks could not run whatever the answer.
    coordinator->presentation_.setNeedsConsent(stored == UpdateConsent::unasked && o.driver->isConfigured());
    o.driver->setDelegate(coordinator);
    o.gate->onDeadlineExpired = [weak = std::weak_ptr(coordinator)](UpdateCheckGeneration generation) {
        if (auto self = weak.lock())
            self->checkDeadlineExpired(generation);
    };
    // Scheduled checks run only while the consent is granted.
    if (stored == UpdateConsent::granted) {
        o.driver->activate();
        o.driver->setAutomaticChecks(true);
    }
    return coordinator;
}

template <class T>
void UpdateCoordinator::assign(T& field, T value, UpdateCoordinatorProperty property)
{
    if (field == value)
        return;
    field = std::move(value);
    observation_.didChange(property);
}

bool UpdateCoordinator::isNewer(const UpdateVersion& version) const
{
    return version.isNewerThan(options_.driver->currentVersion());
}

void UpdateCoordinator::setConsent(UpdateConsent consent)
{
    const auto saved = options_.consentStore->save(consent);
    // What the store answers now is in force: a denial that was not saved still holds, a grant
    // that was not saved does not.
    const auto inForce = options_.consentStore->load();
    assign(consentNotSaved_, !saved.has_value(), UpdateCoordinatorProperty::consentNotSaved);
    assign(consent_, inForce, UpdateCoordinatorProperty::consent);
    presentation_.setNeedsConsent(inForce == UpdateConsent::unasked && options_.driver->isConfigured());
    if (inForce == UpdateConsent::granted)
        options_.driver->activate();
    // A denial switches the schedule off; a driver already started stays started.
    options_.driver->setAutomaticChecks(inForce == UpdateConsent::granted);
}

void UpdateCoordinator::setAutomaticUpdateChecks(bool enabled)
{
    setConsent(enabled ? UpdateConsent::granted : UpdateConsent::denied);
}

void UpdateCoordinator::checkForUpdatesNow()
{
    options_.driver->activate();
    options_.driver->checkForUpdates();
}

void UpdateCoordinator::postpone(const UpdateVersion& version)
{
    if (std::ranges::find(postponedThisRun_, version) == postponedThisRun_.end())
        postponedThisRun_.push_back(version);
    // Inserting notifies even when the version was already there.
    observation_.didChange(UpdateCoordinatorProperty::postponedThisRun);
}

void UpdateCoordinator::remindLater()
{
    // The answer of a build without a feed: nothing later would ever replace it.
    if (const auto& pending = presentation_.pendingFailure();
        pending && pending->code == UpdateFailureCode::notConfigured)
        presentation_.setPendingFailure(std::nullopt);
    const auto shown = presentation_.unhandledUpdate();
    if (!shown)
        return;
    postpone(*shown);
    presentation_.setUnhandledUpdate(std::nullopt);
    options_.driver->dismissPresentedUpdate();
}

std::optional<UpdateCheckGeneration> UpdateCoordinator::beginCheck(UpdateCheckKind kind)
{
    if (kind == UpdateCheckKind::background && options_.consentStore->load() != UpdateConsent::granted)
        return std::nullopt;
    assign(isCheckInProgress_, true, UpdateCoordinatorProperty::isCheckInProgress);
    return options_.gate->beginCheck(kind);
}

void UpdateCoordinator::recordFailure(const UpdateFailure& failure)
{
    assign(currentFailure_, std::optional(failure), UpdateCoordinatorProperty::currentFailure);
    presentation_.setPendingFailure(PendingUpdateFailure{failure.stage, failure.code});
    presentation_.setConfirmedUpToDate(false);
    presentation_.setConfirmedIncompatible(std::nullopt);
}

void UpdateCoordinator::showUnhandled(const UpdateVersion& version)
{
    presentation_.setUnhandledUpdate(version);
    presentation_.setCurrentVersion(options_.driver->currentVersion());
}

void UpdateCoordinator::checkDidComplete(const UpdateCheckOutcome& outcome, UpdateCheckGeneration generation)
{
    auto& gate = *options_.gate;
    if (!gate.isPending(generation))
        return;
    const bool interactive = gate.kindOfCurrent() == UpdateCheckKind::interactive;
    gate.resolve(generation);
    assign(isCheckInProgress_, false, UpdateCoordinatorProperty::isCheckInProgress);

    if (std::holds_alternative<UpdateAvailable>(outcome)) {
        // The offer reached the presentation when it was shown.
    } else if (const auto* incompatible = std::get_if<UpdateIncompatible>(&outcome)) {
        presentation_.setPendingFailure(std::nullopt);
        if (interactive)
            presentation_.showIncompatible(incompatible->reason);
    } else if (const auto* failed = std::get_if<UpdateFailed>(&outcome)) {
        const auto& failure = failed->failure;
        std::optional<UpdateVersion> target;
        if (failure.targetVersion && isNewer(*failure.targetVersion))
            target = failure.targetVersion;
        if (!interactive && !isUserDrivenInstallInProgress_) {
            // A scheduled check's failure is not shown; only a newer target it carries is offered.
            if (target)
                presentation_.showUpdateAvailable(*target, options_.driver->currentVersion());
        } else {
            assign(isUserDrivenInstallInProgress_, false, UpdateCoordinatorProperty::isUserDrivenInstallInProgress);
            recordFailure(failure);
            if (target)
                showUnhandled(*target);
        }
    } else if (const auto* cancelled = std::get_if<UpdateCancelled>(&outcome)) {
        assign(isUserDrivenInstallInProgress_, false, UpdateCoordinatorProperty::isUserDrivenInstallInProgress);
        if (cancelled->version && isNewer(*cancelled->version) &&
            std::ranges::find(postponedThisRun_, *cancelled->version) == postponedThisRun_.end())
            showUnhandled(*cancelled->version);
    } else {
        presentation_.setPendingFailure(std::nullopt);
        if (interactive)
            presentation_.showUpToDate(options_.driver->currentVersion());
    }
}

void UpdateCoordinator::userDidMakeChoice(UpdateChoice choice, const UpdateVersion& version,
                                          UpdateCheckGeneration generation)
{
    if (!options_.gate->isPending(generation))
        return;
    if (choice == UpdateChoice::install)
        assign(isUserDrivenInstallInProgress_, true, UpdateCoordinatorProperty::isUserDrivenInstallInProgress);
    else if (choice == UpdateChoice::dismiss)
        postpone(version);
    if (presentation_.unhandledUpdate() == version)
        presentation_.setUnhandledUpdate(std::nullopt);
}

void UpdateCoordinator::updateWillBePresented(const UpdateVersion& version, UpdateCheckGeneration generation)
{
    if (!options_.gate->isPending(generation))
        return;
    // The user's time on the offer does not count against the check's deadline.
    options_.gate->cancelDeadline();
    if (isNewer(version)) {
        assign(currentFailure_, std::optional<UpdateFailure>{}, UpdateCoordinatorProperty::currentFailure);
        presentation_.showUpdateAvailable(version, options_.driver->currentVersion());
    }
}

void UpdateCoordinator::checkDeadlineExpired(UpdateCheckGeneration generation)
{
    const auto& gate = *options_.gate;
    if (generation != gate.currentGeneration() || gate.kindOfCurrent() != UpdateCheckKind::interactive)
        return;
    recordFailure(
        {UpdateFailureStage::check, UpdateFailureCode::checkTimedOut, options_.driver->currentVersion(), std::nullopt});
}

void UpdateCoordinator::failInstallAfterCaptureStopTimeout(const UpdateVersion& version)
{
    recordFailure({UpdateFailureStage::install, UpdateFailureCode::captureStopTimedOut,
                   options_.driver->currentVersion(), version});
    if (isNewer(version))
        showUnhandled(version);
}

runtime::Awaitable<bool> UpdateCoordinator::prepareForInstall(UpdateVersion version, UpdateInstallStage stage)
{
    return prepare(weak_from_this(), std::move(version), stage);
}

runtime::Awaitable<bool> UpdateCoordinator::prepare(std::weak_ptr<UpdateCoordinator> weak, UpdateVersion version,
                                                    UpdateInstallStage stage)
{
    auto self = weak.lock();
    if (!self)
        co_return false;
    const auto capture = self->options_.captureController;
    if (!capture || !capture->isCaptureActive())
        co_return true;
    if (stage != UpdateInstallStage::installing) {
        const auto confirmer = self->options_.installConfirmer;
        if (!confirmer || !confirmer->canPresentConfirmation())
            co_return true;
        auto confirming = self->confirmWithinDeadline(confirmer, version.marketingVersion);
        self.reset();  // the person may take a minute: held weakly meanwhile
        const bool confirmed = co_await std::move(confirming);
        self = weak.lock();
        if (!self)
            co_return false;
        self->assign(self->isUserDrivenInstallInProgress_, confirmed,
                     UpdateCoordinatorProperty::isUserDrivenInstallInProgress);
        if (!confirmed && self->isNewer(version))
            self->showUnhandled(version);
        co_return confirmed;
    }
    auto stopping = self->stopCaptureWithinDeadline();
    self.reset();
    const bool stopped = co_await std::move(stopping);
    self = weak.lock();
    if (!self)
        co_return false;
    if (!stopped) {
        self->failInstallAfterCaptureStopTimeout(version);
        co_return false;
    }
    self->assign(self->isUserDrivenInstallInProgress_, true, UpdateCoordinatorProperty::isUserDrivenInstallInProgress);
    co_return true;
}

namespace {

runtime::Awaitable<bool> stopCaptureWithin(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                           std::shared_ptr<UpdateCaptureControlling> capture,
                                           runtime::BootClock::duration limit)
{
    if (!capture)
        co_return true;
    runtime::Event<bool> first;
    asio::co_spawn(
        main,
        [capture, first]() -> runtime::Awaitable<void> {
            bool stopped = false;
            try {
                stopped = co_await capture->stopCaptureBeforeUpdate();
            } catch (...) {
            }
            first.set(stopped && !capture->isCaptureActive());
        },
        asio::detached);
    auto deadline = clock->setAlarm(main, clock->now() + limit, [first](std::exception_ptr) { first.set(false); });
    const bool result = co_await first.waitUncancellable();
    deadline->cancel();
    co_return result;
}

runtime::Awaitable<bool> confirmWithin(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                       std::shared_ptr<UpdateInstallConfirming> confirmer, std::string marketingVersion,
                                       runtime::BootClock::duration limit)
{
    runtime::Event<bool> first;
    asio::co_spawn(
        main,
        [confirmer, first, marketingVersion]() -> runtime::Awaitable<void> {
            bool confirmed = false;
            try {
                confirmed = co_await confirmer->confirmStoppingCapture(marketingVersion);
            } catch (...) {
            }
            first.set(confirmed);
        },
        asio::detached);
    auto deadline = clock->setAlarm(main, clock->now() + limit, [first, confirmer](std::exception_ptr) {
        // Closing the confirmation lets its task finish too.
        if (first.set(false))
            confirmer->dismissConfirmation();
    });
    const bool result = co_await first.waitUncancellable();
    deadline->cancel();
    co_return result;
}

}  // namespace

runtime::Awaitable<bool> UpdateCoordinator::stopCaptureWithinDeadline()
{
    return stopCaptureWithin(options_.main, options_.clock, options_.captureController, options_.captureStopDeadline);
}

runtime::Awaitable<bool> UpdateCoordinator::confirmWithinDeadline(std::shared_ptr<UpdateInstallConfirming> confirmer,
                                                                  std::string marketingVersion)
{
    return confirmWithin(options_.main, options_.clock, std::move(confirmer), std::move(marketingVersion),
                         options_.installConfirmDeadline);
}

}  // namespace velmora::updates
