// The application state's side of audio source control: the wiring of the chain, the picker and
// the catalog at start, sleep and wake, catalog refreshes, default-input changes and their
// rebinds, and the picker's operations with the texts and events of their outcomes. Main thread
// only; held by shared_ptr, and every task it starts holds it weakly.
#pragma once

#include "capture/catalog/catalog_values.hpp"
#include "capture/catalog/source_catalog_observer.hpp"
#include "core/permissions/permissions.hpp"
#include "core/session/audio.hpp"
#include "capture/source_chain/source_control_chain.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/system/logind_power_events.hpp"
#include "platform/system/sound_settings.hpp"
#include "state/capture/capture_controller.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"
#include "state/source_picker/source_picker_model.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::state {

class SourceController final : public SourcePickerSummaries, public std::enable_shared_from_this<SourceController> {
public:
    using CatalogRefresh = std::function<runtime::Awaitable<std::optional<capture::SourceCatalogSnapshot>>(
        capture::CatalogPowerObservationLease)>;
    using CatalogObservationInstall = std::function<runtime::Awaitable<void>(capture::CatalogPowerObservationLease)>;

    struct Dependencies {
        std::shared_ptr<AppStateModel> model;
        std::shared_ptr<CaptureController> capture;
        std::shared_ptr<capture::SourceControlGate> gate;
        std::shared_ptr<capture::SourceControlChain> chain;
        std::shared_ptr<AudioSourceSelectionViewModel> picker;
        std::shared_ptr<defaults::UserDefaults> defaults;
        // Absent with an injected capture coordinator: no catalog refreshes.
        CatalogRefresh refreshCatalog;
        CatalogObservationInstall installCatalogObservation;
        std::function<void(diagnostics::SafeDiagnosticEvent)> record;  // optional
        std::function<Date()> now = &Date::now;

        // Sleep and wake from logind (the system bus, or the bus these options name). Absent: no
        // power observers, and only calls of the handlers below reach the gate.
        std::optional<platform::system::LogindPowerEvents::Options> powerEvents;
        // Optional, for developer output: each sleep (true) or wake (false) with its generation,
        // before it is handled, and the sleep inhibitor taken (true) or released (false).
        std::function<void(bool sleep, std::int64_t generation)> powerEventSeen;
        std::function<void(bool held)> inhibitorChanged;
        // Builds the catalog observer over its change handler; absent with an injected coordinator.
        std::function<std::shared_ptr<capture::SourceCatalogObserver>(std::function<void()> onChange)>
            makeCatalogObserver;
        // Asked for microphone access; absent: access counts as granted.
        std::shared_ptr<core::PermissionsCoordinating> permissions;
        // The desktop's sound settings, opened where access to a source was refused; absent:
        // nothing opens.
        std::shared_ptr<platform::system::SoundSettingsOpening> soundSettings;
    };

    static std::shared_ptr<SourceController> make(Dependencies dependencies);
    ~SourceController() override;

    // Once, after the state is built: the gate awake at generation 1, the legacy preference
    // migrated, the default-input handler installed, the picker restored, the power observers
    // installed, the catalog observer started and a first catalog refresh.
    void wire();

    // ---- Power ----
    // The chained stop's task when the sleep interrupts capture; nothing otherwise.
    std::optional<runtime::Task<void>> handleWillSleep(std::int64_t eventGeneration);
    void handleDidWake(std::int64_t eventGeneration);

    // ---- Permission ----
    // Microphone: asks for access, stores the answer, refreshes the catalog when granted, and
    // opens the desktop's input settings when refused. System audio: opens its output settings.
    runtime::Awaitable<void> requestPermission(core::AudioSource source);
    // Nothing where the desktop has no sound settings to open.
    const std::shared_ptr<platform::system::SoundSettingsOpening>& soundSettings() const
    {
        return dependencies_.soundSettings;
    }

    // ---- Catalog and default input ----
    void refreshSourceCatalog();
    std::optional<runtime::Task<void>> catalogRefreshTask() const { return catalogRefreshTask_; }
    void acceptDefaultInputChange(std::int64_t listenerGeneration, capture::Uuid assignmentID, std::int64_t sequence);

    // ---- Picker operations ----
    void selectSourceMode(capture::AudioSourceMode mode);
    void setDraftSourceSelection(const capture::AudioSourceSelection& selection);
    runtime::Awaitable<void> applyDraftSourceSelection();
    void cancelDraftSourceSelection();
    void applyDefaultRebindOutcome();
    void stopAfterSourceFailure();

    // ---- Summaries ----
    ActiveSourceSummary sourceSummary(const capture::AudioSourceSelection& selection) const;
    std::optional<ActiveSourceSummary> activeSourceSummary() const override;
    std::optional<capture::AudioSourceSelection> restoredSourceSelection() const override;

    const std::shared_ptr<AudioSourceSelectionViewModel>& picker() const { return dependencies_.picker; }
    const std::shared_ptr<capture::SourceControlChain>& chain() const { return dependencies_.chain; }

private:
    explicit SourceController(Dependencies dependencies);
    void applySwitchOutcome(const capture::SourceControlChain::PendingSourceDraft& draft);
    std::string failureText(const capture::SourceControlFailure& failure,
                            const capture::AudioSourceSelection& selection);
    void withdrawGoneSourceText();
    void openSoundSettings(platform::system::SoundSettingsPage page);
    void recordSwitchFailure(diagnostics::SafeDiagnosticSeverity severity, diagnostics::SafeReportSourceKind kind);
    void restorePicker();
    void installPowerObservers();

    Dependencies dependencies_;
    std::shared_ptr<AppStateModel> model_;
    std::unique_ptr<platform::system::LogindPowerEvents> powerEvents_;
    std::shared_ptr<capture::SourceCatalogObserver> catalogObserver_;
    std::optional<runtime::Task<void>> catalogRefreshTask_;
    // Identifies the refresh task that may still clear catalogRefreshTask_.
    std::uint64_t catalogRefreshNumber_ = 0;
};

// Numbers sleep and wake notifications for both observers: the first carries 2.
class PowerEventCounter {
public:
    std::int64_t next() { return ++value_; }

private:
    std::int64_t value_ = 1;
};

}  // namespace velmora::state
