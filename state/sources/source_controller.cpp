#include "state/sources/source_controller.hpp"

#include "core/preferences/preferences.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/main_thread.hpp"
#include "state/records/failure_texts.hpp"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>

namespace velmora::state {

namespace {

// The source choice holds for this run either way: the settings' saver writes it and tells while it
// cannot; a store without a saver writes it now and a failure is logged.
void logIfNotSaved(const core::Preferences::WriteResult& written)
{
    if (!written)
        log::error(log::Category::capture, "source preference not saved; code={}", written.error().value());
}

using capture::AudioSourceSelection;
using capture::SourceSwitchState;
using diagnostics::SafeDiagnosticSeverity;

constexpr std::string_view switchFailedPrefix = "來源切換失敗，字幕已停止。";
constexpr std::string_view rebindFailedPrefix = "系統預設輸入裝置已變更，但無法跟隨，字幕已停止。";
constexpr std::string_view cannotSwitchText = "目前無法切換來源，請稍後重試。";

core::AudioSource legacySource(const AudioSourceSelection& selection)
{
    return selection.mode() == capture::AudioSourceMode::microphone ? core::AudioSource::microphone
                                                                    : core::AudioSource::systemAudio;
}

}  // namespace

std::shared_ptr<SourceController> SourceController::make(Dependencies dependencies)
{
    return std::shared_ptr<SourceController>(new SourceController(std::move(dependencies)));
}

SourceController::SourceController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), model_(dependencies_.model)
{
}

// ---- Wiring ----

void SourceController::wire()
{
    runtime::MainThread::assertCurrent();
    if (const auto& gate = dependencies_.gate) {
        std::lock_guard guard(gate->lock());
        gate->recordLaunchAwake();
    }
    logIfNotSaved(
        core::Preferences(dependencies_.defaults, core::Preferences::Writes::deferred).migrateLegacySourcePreference());
    if (const auto& chain = dependencies_.chain) {
        std::weak_ptr<SourceController> weak = weak_from_this();
        chain->setDefaultInputEventHandler([weak, main = model_->mainExecutor()](std::int64_t generation,
                                                                                 capture::Uuid assignmentID,
                                                                                 std::int64_t sequence) {
            boost::asio::post(main, [weak, generation, assignmentID, sequence] {
                if (auto self = weak.lock())
                    self->acceptDefaultInputChange(generation, assignmentID, sequence);
            });
        });
    }
    if (const auto& chain = dependencies_.chain; chain && dependencies_.picker) {
        // A start is seen to be under way while the chain resolves and opens its source (which may
        // wait out a sound server that does not answer), and the sign goes when the start ends,
        // unless something else (a sleep) has been shown meanwhile.
        chain->setSwitchStateObserver([picker = dependencies_.picker](const SourceSwitchState& state) {
            const auto startKind = [](const SourceSwitchState& shown) -> std::optional<bool> {
                return std::visit(
                    [](const auto& value) -> std::optional<bool> {
                        using Case = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<Case, SourceSwitchState::Switching> ||
                                      std::is_same_v<Case, SourceSwitchState::Completed> ||
                                      std::is_same_v<Case, SourceSwitchState::FailedStopped>) {
                            if (value.kind == capture::SourceControlOperationKind::initialStart)
                                return std::is_same_v<Case, SourceSwitchState::Switching>;
                        }
                        return std::nullopt;
                    },
                    shown.value);
            };
            // true: a start begins; false: a start ends; nothing: another operation's state.
            const auto step = startKind(state);
            if (!step)
                return;
            if (*step || startKind(picker->switchState()) == std::optional<bool>(true))
                picker->setSwitchState(state);
        });
    }
    restorePicker();
    installPowerObservers();
    if (dependencies_.refreshCatalog) {
        if (dependencies_.makeCatalogObserver) {
            std::weak_ptr<SourceController> weak = weak_from_this();
            catalogObserver_ = dependencies_.makeCatalogObserver([weak] {
                if (auto self = weak.lock())
                    self->refreshSourceCatalog();
            });
            if (catalogObserver_)
                catalogObserver_->start();
        }
        refreshSourceCatalog();
    }
}

void SourceController::installPowerObservers()
{
    if (!dependencies_.powerEvents)
        return;
    // One counter for both observers: the first notification carries 2, the gate starts at 1.
    auto counter = std::make_shared<PowerEventCounter>();
    std::weak_ptr<SourceController> weak = weak_from_this();
    platform::system::LogindPowerEvents::Handlers handlers;
    const auto seen = dependencies_.powerEventSeen;
    handlers.willSleep = [weak, counter, seen]() -> std::optional<runtime::Task<void>> {
        const auto generation = counter->next();
        runtime::MainThread::assertCurrent();
        if (seen)
            seen(true, generation);
        if (auto self = weak.lock())
            return self->handleWillSleep(generation);
        return std::nullopt;
    };
    handlers.didWake = [weak, counter, seen] {
        const auto generation = counter->next();
        runtime::MainThread::assertCurrent();
        if (seen)
            seen(false, generation);
        if (auto self = weak.lock())
            self->handleDidWake(generation);
    };
    handlers.inhibitorChanged = dependencies_.inhibitorChanged;
    powerEvents_ = std::make_unique<platform::system::LogindPowerEvents>(model_->mainExecutor(), std::move(handlers),
                                                                         *dependencies_.powerEvents);
}

SourceController::~SourceController() = default;

// ---- Permission ----

runtime::Awaitable<void> SourceController::requestPermission(core::AudioSource source)
{
    runtime::MainThread::assertCurrent();
    if (source == core::AudioSource::systemAudio) {
        openSoundSettings(platform::system::SoundSettingsPage::output);
        co_return;
    }
    std::weak_ptr<SourceController> weak = weak_from_this();
    bool granted = true;
    if (auto permissions = dependencies_.permissions) {
        auto asking = permissions->requestMicrophonePermission();
        granted = !(co_await std::move(asking)).has_value();
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    model_->setPermissionState(core::AudioSource::microphone,
                               granted ? core::PermissionState::granted : core::PermissionState::denied);
    if (granted)
        refreshSourceCatalog();
    else
        openSoundSettings(platform::system::SoundSettingsPage::input);
}

void SourceController::openSoundSettings(platform::system::SoundSettingsPage page)
{
    if (dependencies_.soundSettings)
        (void)dependencies_.soundSettings->open(page);
}

std::optional<AudioSourceSelection> SourceController::restoredSourceSelection() const
{
    const auto saved = core::Preferences(dependencies_.defaults).loadSourcePreferences();
    switch (saved.selectedMode) {
    case capture::AudioSourceMode::allSystemAudio: return AudioSourceSelection::allSystemAudio();
    case capture::AudioSourceMode::application:
        if (saved.recentApplication)
            return AudioSourceSelection::application(*saved.recentApplication);
        return std::nullopt;
    case capture::AudioSourceMode::microphone:
        if (saved.recentMicrophone)
            return AudioSourceSelection::microphone(*saved.recentMicrophone);
        return std::nullopt;
    }
    return std::nullopt;
}

void SourceController::restorePicker()
{
    const auto& picker = dependencies_.picker;
    if (!picker)
        return;
    if (const auto selection = restoredSourceSelection()) {
        picker->setDraftSelection(*selection);
        picker->setSelectedMode(selection->mode());
        model_->setSelectedSource(legacySource(*selection));
    } else {
        picker->setSelectedMode(core::Preferences(dependencies_.defaults).loadSourcePreferences().selectedMode);
    }
}

// ---- Power ----

std::optional<runtime::Task<void>> SourceController::handleWillSleep(std::int64_t eventGeneration)
{
    runtime::MainThread::assertCurrent();
    const auto& gate = dependencies_.gate;
    if (!gate || !dependencies_.chain)
        return std::nullopt;
    const auto scope = dependencies_.chain->sleepCaptureScope();
    bool newIntent = false;
    {
        std::lock_guard guard(gate->lock());
        const auto previous = gate->currentSleepIntent();
        const auto accepted = gate->acceptSleepEvent(eventGeneration, scope);
        // A newer will-sleep before the wake hands back the intent already accepted.
        newIntent = accepted && (!previous || previous->intentID != accepted->intentID);
    }
    if (!newIntent || std::holds_alternative<capture::SleepCaptureScope::Idle>(scope.value))
        return std::nullopt;
    model_->setUserWantsCapture(false);
    dependencies_.capture->resetStallRecovery(false);
    if (dependencies_.picker)
        dependencies_.picker->setSwitchState(SourceSwitchState::stoppingInterrupted());
    auto capture = dependencies_.capture;
    auto stop = [capture]() { return capture->stopCapture(true); };
    return capture->enqueueControlOperation(stop);
}

void SourceController::handleDidWake(std::int64_t eventGeneration)
{
    runtime::MainThread::assertCurrent();
    const auto& gate = dependencies_.gate;
    if (!gate)
        return;
    {
        std::lock_guard guard(gate->lock());
        gate->observeWake(eventGeneration);
    }
    {
        std::lock_guard guard(gate->lock());
        gate->markIntentCleanupTerminal();
    }
    {
        std::lock_guard guard(gate->lock());
        gate->retireSleepIntentIfAwake();
    }
    {
        std::lock_guard guard(gate->lock());
        gate->clearStoppingInterrupted();
    }
    if (!dependencies_.refreshCatalog)
        return;
    std::optional<capture::CatalogPowerObservationLease> lease;
    {
        std::lock_guard guard(gate->lock());
        lease = gate->issueCatalogPowerObservationLease();
    }
    if (!lease)
        return;
    if (dependencies_.picker)
        dependencies_.picker->setSwitchState(SourceSwitchState::idle());
    std::weak_ptr<SourceController> weak = weak_from_this();
    runtime::Task<void>::spawn(model_->mainExecutor(),
                               [weak, gate, lease = *lease, install = dependencies_.installCatalogObservation,
                                refresh = dependencies_.refreshCatalog]() -> runtime::Awaitable<void> {
                                   bool valid = false;
                                   {
                                       std::lock_guard guard(gate->lock());
                                       valid = gate->validateCatalogPowerObservationLease(lease);
                                   }
                                   if (valid) {
                                       try {
                                           if (install) {
                                               auto installing = install(lease);
                                               co_await std::move(installing);
                                           }
                                           auto refreshing = refresh(lease);
                                           (void)co_await std::move(refreshing);
                                       } catch (...) {
                                           // The refresh below reads the catalog again.
                                       }
                                   }
                                   if (auto self = weak.lock())
                                       self->refreshSourceCatalog();
                               });
}

// ---- Catalog ----

void SourceController::refreshSourceCatalog()
{
    runtime::MainThread::assertCurrent();
    const auto& picker = dependencies_.picker;
    const auto& gate = dependencies_.gate;
    if (!dependencies_.refreshCatalog || !gate || !picker)
        return;
    if (catalogRefreshTask_)
        catalogRefreshTask_->cancel();
    picker->setIsRefreshing(true);
    const auto number = ++catalogRefreshNumber_;
    std::weak_ptr<SourceController> weak = weak_from_this();
    catalogRefreshTask_ = runtime::Task<void>::spawn(
        model_->mainExecutor(),
        [weak, gate, picker, refresh = dependencies_.refreshCatalog, number]() -> runtime::Awaitable<void> {
            std::optional<capture::CatalogPowerObservationLease> lease;
            {
                std::lock_guard guard(gate->lock());
                lease = gate->issueCatalogPowerObservationLease();
            }
            const auto current = [&weak, number] {
                auto self = weak.lock();
                return self && self->catalogRefreshNumber_ == number ? self : nullptr;
            };
            if (!lease) {
                if (current())
                    picker->setIsRefreshing(false);
                co_return;
            }
            auto refreshing = refresh(*lease);
            auto snapshot = co_await std::move(refreshing);
            // A replaced refresh applies nothing: the newer one owns the picker and the task field.
            auto self = current();
            if (!self)
                co_return;
            if (snapshot) {
                const auto listed = [&picker] {
                    const auto availability = picker->draftAvailability();
                    return availability && availability->isAvailable();
                };
                const bool wasListed = listed();
                log::info(log::Category::capture,
                          "event=sourceCatalogApplied generation={} applications={} microphones={}",
                          snapshot->generation, snapshot->applications.size(), snapshot->microphones.size());
                picker->applyCatalogSnapshot(std::move(*snapshot));
                // A device named for the first time (the default moved to one just plugged in).
                if (picker->activeSummary())
                    if (auto active = self->activeSourceSummary())
                        picker->setActiveSummary(std::move(*active));
                // The chosen source is back by itself: saying that it is gone is no longer true.
                if (!wasListed && listed())
                    self->withdrawGoneSourceText();
            } else {
                picker->setIsRefreshing(false);
            }
            self->catalogRefreshTask_.reset();
        });
}

// ---- Default input ----

void SourceController::acceptDefaultInputChange(std::int64_t listenerGeneration, capture::Uuid assignmentID,
                                                std::int64_t sequence)
{
    runtime::MainThread::assertCurrent();
    const auto& chain = dependencies_.chain;
    if (!chain)
        return;
    const auto outstanding = chain->pendingDefaultRebindMarkerCount();
    if (!chain->acceptDefaultInputChange(listenerGeneration, assignmentID, sequence) || outstanding == 1)
        return;
    if (dependencies_.picker)
        dependencies_.picker->setSwitchState(SourceSwitchState::rebindingDefault());
    std::weak_ptr<SourceController> weak = weak_from_this();
    runtime::Task<void>::spawn(model_->mainExecutor(), [weak, chain]() -> runtime::Awaitable<void> {
        auto rebinding = chain->requestDefaultRebind();
        auto waiting = rebinding.value();
        co_await std::move(waiting);
        if (auto self = weak.lock())
            self->applyDefaultRebindOutcome();
    });
}

void SourceController::applyDefaultRebindOutcome()
{
    const auto& chain = dependencies_.chain;
    if (!chain)
        return;
    const auto state = chain->switchState();
    if (dependencies_.picker)
        dependencies_.picker->setSwitchState(state);
    if (const auto* failed = std::get_if<SourceSwitchState::FailedStopped>(&state.value)) {
        const auto selection = AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());
        model_->setStatusMessage(std::string(rebindFailedPrefix) + failureText(failed->failure, selection));
        recordSwitchFailure(SafeDiagnosticSeverity::error, diagnostics::SafeReportSourceKind::microphoneDevice);
        stopAfterSourceFailure();
    } else if (std::holds_alternative<SourceSwitchState::Completed>(state.value)) {
        std::optional<std::string> before;
        auto summary = activeSourceSummary();
        if (dependencies_.picker) {
            if (const auto& shown = dependencies_.picker->activeSummary())
                before = shown->resolvedDeviceName;
            dependencies_.picker->setActiveSummary(summary);
        }
        // Said here as well as by the producer that followed the default: a server that opens
        // streams slowly (PipeWire) lets the rebind replace that producer before it could tell.
        const std::optional<std::string> now = summary ? summary->resolvedDeviceName : std::nullopt;
        if (now && now != before && dependencies_.capture)
            dependencies_.capture->handleDeviceRecovered(*now);
        else
            model_->setStatusMessage(std::nullopt);
    }
}

// ---- Picker operations ----

void SourceController::selectSourceMode(capture::AudioSourceMode mode)
{
    const auto& picker = dependencies_.picker;
    if (!picker)
        return;
    picker->setSelectedMode(mode);
    if (mode != capture::AudioSourceMode::allSystemAudio)
        return;
    picker->setDraftSelection(AudioSourceSelection::allSystemAudio());
    setDraftSourceSelection(AudioSourceSelection::allSystemAudio());
}

void SourceController::setDraftSourceSelection(const AudioSourceSelection& selection)
{
    runtime::MainThread::assertCurrent();
    dependencies_.capture->resetStallRecovery(false);
    withdrawGoneSourceText();
    if (!model_->isCapturing()) {
        logIfNotSaved(core::Preferences(dependencies_.defaults, core::Preferences::Writes::deferred)
                          .recordSourceSelection(selection));
        model_->setSelectedSource(legacySource(selection));
        return;
    }
    // Coming back to the source being captured leaves nothing to switch to.
    const auto& chain = dependencies_.chain;
    if (chain && chain->activeAssignment() && chain->activeAssignment()->selection == selection) {
        chain->withdrawPendingDraft();
        if (dependencies_.picker)
            dependencies_.picker->setPendingSummary(std::nullopt);
        return;
    }
    if (chain)
        chain->setDraftSelection(selection);
    if (dependencies_.picker)
        dependencies_.picker->setPendingSummary(sourceSummary(selection));
}

runtime::Awaitable<void> SourceController::applyDraftSourceSelection()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    const auto& chain = dependencies_.chain;
    if (!chain || !chain->pendingDraft())
        co_return;
    const auto draft = *chain->pendingDraft();
    auto switching = chain->requestExplicitSwitch(draft);
    auto waiting = switching.value();
    co_await std::move(waiting);
    applySwitchOutcome(draft);
}

void SourceController::applySwitchOutcome(const capture::SourceControlChain::PendingSourceDraft& draft)
{
    const auto state = dependencies_.chain->switchState();
    const auto& picker = dependencies_.picker;
    if (picker)
        picker->setSwitchState(state);
    if (std::holds_alternative<SourceSwitchState::Completed>(state.value)) {
        logIfNotSaved(core::Preferences(dependencies_.defaults, core::Preferences::Writes::deferred)
                          .recordSourceSelection(draft.selection));
        model_->setSelectedSource(legacySource(draft.selection));
        model_->setCapturingSource(legacySource(draft.selection));
        model_->setStatusMessage(std::nullopt);
        if (picker) {
            picker->setActiveSummary(activeSourceSummary());
            picker->setPendingSummary(std::nullopt);
        }
    } else if (const auto* rejected = std::get_if<SourceSwitchState::PreflightRejected>(&state.value)) {
        model_->setStatusMessage(captureFailureMessage(rejected->safeFailure, draft.selection));
        recordSwitchFailure(SafeDiagnosticSeverity::warning, reportSourceKind(draft.selection));
    } else if (const auto* failed = std::get_if<SourceSwitchState::FailedStopped>(&state.value)) {
        model_->setStatusMessage(std::string(switchFailedPrefix) + failureText(failed->failure, draft.selection));
        recordSwitchFailure(SafeDiagnosticSeverity::error, reportSourceKind(draft.selection));
        stopAfterSourceFailure();
    } else {
        model_->setStatusMessage(std::string(cannotSwitchText));
    }
}

void SourceController::withdrawGoneSourceText()
{
    // Saying that the chosen source is gone stops being true once another one is chosen; any
    // other text on the line stays.
    const auto& message = model_->statusMessage();
    if (!message)
        return;
    using core::SafeSourceFailureCategory;
    for (const auto& kind : {AudioSourceSelection::allSystemAudio(),
                             AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault())}) {
        if (*message == captureFailureMessage(SafeSourceFailureCategory::sourceUnavailable, kind)) {
            model_->setStatusMessage(std::nullopt);
            return;
        }
    }
}

void SourceController::cancelDraftSourceSelection()
{
    const auto& chain = dependencies_.chain;
    if (chain)
        chain->withdrawPendingDraft();
    const auto& picker = dependencies_.picker;
    if (!picker)
        return;
    picker->setPendingSummary(std::nullopt);
    if (chain && chain->activeAssignment()) {
        picker->setDraftSelection(chain->activeAssignment()->selection);
        picker->setSelectedMode(chain->activeAssignment()->selection.mode());
    }
}

void SourceController::stopAfterSourceFailure()
{
    model_->setUserWantsCapture(false);
    auto capture = dependencies_.capture;
    capture->resetStallRecovery(false);
    auto stop = [capture]() { return capture->stopCapture(true); };
    capture->enqueueControlOperation(stop);
}

std::string SourceController::failureText(const capture::SourceControlFailure& failure,
                                          const AudioSourceSelection& selection)
{
    const auto provider = [this](const providers::ProviderStartupFailure& startup) {
        std::optional<std::string> modelID;
        if (startup.modelIdentity)
            modelID = startup.modelIdentity->modelID;
        dependencies_.capture->presentProviderFailure(startup.failure, modelID);
        return startup.failure.userMessage;
    };
    if (const auto* category = failure.sourceCategory())
        return captureFailureMessage(*category, selection);
    if (const auto* startup = failure.providerFailure())
        return provider(*startup);
    if (const auto* resolver = failure.resolverError()) {
        if (const auto& wrapped = resolver->providerStartupFailure())
            return provider(*wrapped);
        return resolverFailureStatusText(*resolver).value_or("");
    }
    return {};
}

void SourceController::recordSwitchFailure(SafeDiagnosticSeverity severity, diagnostics::SafeReportSourceKind kind)
{
    if (dependencies_.record)
        dependencies_.record(
            diagnostics::SafeDiagnosticEvent::make(diagnostics::SafeDiagnosticEventCode::sourceSwitchFailed, severity,
                                                   dependencies_.now(), std::nullopt, std::nullopt, kind));
}

// ---- Summaries ----

ActiveSourceSummary SourceController::sourceSummary(const AudioSourceSelection& selection) const
{
    const capture::SourceCatalogSnapshot* snapshot = nullptr;
    if (dependencies_.picker && dependencies_.picker->catalogSnapshot())
        snapshot = &*dependencies_.picker->catalogSnapshot();
    if (const auto* application = std::get_if<capture::ApplicationSourceReference>(&selection.value)) {
        if (snapshot)
            for (const auto& candidate : snapshot->applications)
                if (candidate.reference.bundleIdentifier == application->bundleIdentifier)
                    return {selection, candidate.displayName, std::nullopt};
        return {selection, application->displayNameSnapshot.value_or(application->bundleIdentifier), std::nullopt};
    }
    if (const auto* microphone = std::get_if<capture::MicrophoneSourceReference>(&selection.value)) {
        if (const auto* device = std::get_if<capture::MicrophoneSourceReference::Device>(&microphone->value)) {
            if (snapshot)
                for (const auto& candidate : snapshot->microphones) {
                    const auto* known =
                        std::get_if<capture::MicrophoneSourceReference::Device>(&candidate.reference.value);
                    if (known && known->deviceUID == device->deviceUID)
                        return {selection, candidate.displayName, std::nullopt};
                }
            return {selection, device->displayNameSnapshot.value_or("選定的麥克風"), std::nullopt};
        }
        return {selection, "系統預設麥克風",
                snapshot ? snapshot->systemDefaultMicrophone.resolvedDisplayName : std::nullopt};
    }
    return {selection, "所有系統音訊", std::nullopt};
}

std::optional<ActiveSourceSummary> SourceController::activeSourceSummary() const
{
    const auto& chain = dependencies_.chain;
    if (!chain || !chain->activeAssignment())
        return std::nullopt;
    const auto& assignment = *chain->activeAssignment();
    auto summary = sourceSummary(assignment.selection);
    const auto* microphone = std::get_if<capture::MicrophoneSourceReference>(&assignment.selection.value);
    const auto bound = assignment.captureRecipe.resolvedDeviceUID();
    if (!microphone || !microphone->isSystemDefault() || !bound)
        return summary;
    // The default microphone is named by the device capture is bound to: right after the default
    // moved, the last catalog refresh may still name the one before.
    summary.resolvedDeviceName.reset();
    if (const auto& picker = dependencies_.picker; picker && picker->catalogSnapshot()) {
        const auto& snapshot = *picker->catalogSnapshot();
        for (const auto& candidate : snapshot.microphones) {
            const auto* device = std::get_if<capture::MicrophoneSourceReference::Device>(&candidate.reference.value);
            if (device && device->deviceUID == *bound)
                summary.resolvedDeviceName = candidate.displayName;
        }
    }
    return summary;
}

}  // namespace velmora::state
