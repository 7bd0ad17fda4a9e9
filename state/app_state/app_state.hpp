// The one main-thread object every window binds to: it owns the observable model and the capture
// controller, and runs the long-lived loops that keep it in step with the profile store, the
// capture device, the pipeline and model readiness. Held by shared_ptr; the loops hold it weakly
// and its destructor ends them.
#pragma once

#include "capture/contracts/capture_producer.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "models/document/profile_document.hpp"
#include "runtime/async_stream.hpp"
#include "state/availability/profile_commit_coordinating.hpp"
#include "state/availability_checks/availability_checks.hpp"
#include "state/model_selection/model_selection.hpp"
#include "state/profile_bridges/profile_bridges.hpp"
#include "state/capture/capture_controller.hpp"
#include "state/language/language_controller.hpp"
#include "state/model/app_state_model.hpp"
#include "state/summaries/model_summaries.hpp"
#include "usage/pricing/pricing_refresh_coordinator.hpp"
#include "state/sources/source_controller.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::state {

// The next element of a stream, nothing once it has finished.
template <class T>
using EventSource = std::function<runtime::Awaitable<std::optional<T>>()>;

// A stream handed over to the loop that reads it (the profile store's changes, the readiness
// events).
template <class T>
EventSource<T> eventSourceOf(runtime::AsyncStream<T> stream)
{
    auto owned = std::make_shared<runtime::AsyncStream<T>>(std::move(stream));
    return [owned] { return owned->next(); };
}

// A stream its service keeps (the capture service's device events, the pipeline's runtime
// events); the source keeps the service.
template <class T, class Owner>
EventSource<T> eventSourceOf(std::shared_ptr<Owner> owner, runtime::AsyncStream<T>& stream)
{
    return [owner = std::move(owner), stream = &stream] { return stream->next(); };
}

struct ForwardingSourceSummaries;
struct ForwardingDirectionRevalidation;

class AppState : public std::enable_shared_from_this<AppState>, public DirectionRevalidation {
public:
    struct Services {
        AppStateModel::Dependencies model;
        // The model and record fields are filled by make().
        CaptureController::Dependencies capture;
        models::ModelProfileLoadStatus initialLoadStatus = models::ModelProfileLoadStatus::notLoaded;
        // Absent: nothing is recorded.
        std::function<void(diagnostics::SafeDiagnosticEvent)> record;

        EventSource<models::ModelProfileDocumentState> profileChanges;
        EventSource<capture::CaptureDeviceEvent> deviceEvents;
        EventSource<pipeline::PipelineRuntimeEvent> pipelineEvents;
        EventSource<engines::apple::ModelReadinessState> readinessEvents;
        std::shared_ptr<engines::apple::ModelReadinessCoordinating> readiness;  // optional
        // Whether on-device asset preparation has failed.
        std::function<bool()> assetPreparationFailed;
        std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator;  // optional
        // Whether the profile commit coordinator uses that same consent coordinator.
        bool commitUsesSameConsentCoordinator = false;

        // When set, the language controller is built over them and is the capture's start gate;
        // its model, readiness, screen translation and stall reset are filled by make().
        std::optional<LanguageController::Dependencies> language;

        // What the display summaries read: the model-profile store (optional; it must outlive the
        // state) and the provider registry's descriptors (the built-in ones when absent). Prices
        // refresh through the coordinator when there is one.
        models::ModelProfileStore* profileStore = nullptr;
        std::shared_ptr<const providers::ProviderDescriptorCatalog> providerDescriptors;
        std::shared_ptr<usage::PricingRefreshCoordinator> pricingRefreshCoordinator;
        // When set, make() wires the source controller over them (configureSourceControl with
        // their gate); its model, capture and record are filled there. A capture without a source
        // picker gets one over their picker model and the controller's summaries.
        std::optional<SourceController::Dependencies> sources;
        // The profile commit coordinator (optional): checks, commits and credential releases of
        // saved profiles go through it.
        std::shared_ptr<ProfileCommitCoordinating> commitCoordinator;
        // A local-service profile's re-check while there is no commit coordinator.
        std::function<void(const models::ModelProfile&, models::ModelStage)> modelAvailabilityRetry;
        // The consents to plain HTTP on the local network (optional: none are recorded).
        std::shared_ptr<consent::LANHTTPConsentStore> lanConsentStore;
    };

    // Builds the state and starts its loops, in order: profile changes, device events, pipeline
    // events, readiness (then the initial readiness read), consent start-up cleanup; then wires the
    // sources and arms the asset stage-state observation.
    static std::shared_ptr<AppState> make(Services services);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    AppStateModel& model() { return *model_; }
    const std::shared_ptr<AppStateModel>& modelPointer() const { return model_; }
    CaptureController& capture() { return *capture_; }
    // Absent unless the services named the language parts.
    const std::shared_ptr<LanguageController>& language() const { return language_; }
    const std::shared_ptr<CaptureController>& capturePointer() const { return capture_; }
    // Availability checks, re-checks and the direction sweep.
    AvailabilityChecks& availabilityChecks() { return *availabilityChecks_; }
    const std::shared_ptr<AvailabilityChecks>& availabilityChecksPointer() const { return availabilityChecks_; }
    // Picks, restores of the on-device default and the reset of the model configuration.
    ModelSelection& modelSelection() { return *modelSelection_; }
    // The person's choice of a language in the language settings: the direction changes (as the
    // language controller decides), and a stage whose selection cannot serve it falls back to
    // what can, once checked for it.
    void chooseSourceLanguage(const core::LanguageTag& source);
    void chooseTargetLanguage(const core::LanguageTag& target);
    // A direction a model's service serves, chosen where a check named it: the model's stages are
    // checked for it and selected. The direction stands only once that passed: a failed check puts
    // the direction the person had back, its reason kept on the status line.
    void useDirectionForModel(const core::LanguageDirection& direction, const models::ModelProfileID& id,
                              const std::vector<models::ModelStage>& stages);
    // Puts `previous` back after the work started in `tried` failed, unless the person chose
    // another direction meanwhile; the status line keeps the failure's text after "未改用英文 →
    // 繁體中文：".
    void restoreDirectionAfterFailure(const core::LanguageDirection& previous, const core::LanguageDirection& tried);
    // Commits, consents, validation intents and deletions of profiles.
    ProfileBridges& profileBridges() { return *profileBridges_; }
    const std::shared_ptr<consent::LANHTTPConsentStore>& lanConsentStore() const { return services_.lanConsentStore; }
    models::ModelProfileStore* profileStore() const { return services_.profileStore; }
    const std::shared_ptr<ProfileCommitCoordinating>& commitCoordinator() const { return services_.commitCoordinator; }
    const std::shared_ptr<consent::CloudConsentLifecycleCoordinator>& consentCoordinator() const
    {
        return services_.consentCoordinator;
    }

    // ---- After a real direction change (the language controller calls these) ----
    void directionDidChange() override;
    // Runs the sweep; its count is not needed here.
    void startSweep() override;

    // The display values of models, consents and prices.
    const DisplaySummaries& summaries() const { return *summaries_; }

    // ---- Refreshes behind the summaries ----
    // The settings window, the model list and the profile editor ask alike; `userRequested` only
    // says who asked.
    runtime::Awaitable<void> refreshPricing(bool userRequested);
    runtime::Awaitable<void> refreshSessionUsageSummaries();
    // Absent until the source control is configured.
    const std::shared_ptr<SourceController>& sources() const { return sources_; }

    // Once: builds the source controller over the services' source parts and `gate`, and wires it.
    void configureSourceControl(std::shared_ptr<capture::SourceControlGate> gate);

    // ---- Loop bodies ----
    void handleModelProfileDocumentState(const models::ModelProfileDocumentState& state);
    void handleCaptureDeviceEvent(const capture::CaptureDeviceEvent& event);
    void handleReadinessEvent();

    bool loopsRunning() const;

    // After the person chose a language or saved a model: each stage whose selection cannot serve
    // the direction takes what can (ModelSelection::adoptProfileForDirection).
    void adoptProfilesForDirection();

private:
    explicit AppState(Services services);
    void startLoops();
    // Runs the cloud consent coordinator's start-up cleanup unless it has completed or runs now,
    // then sets whether cloud requests have authority.
    void runCloudStartupCleanup();

    template <class T, class Handle>
    runtime::Task<void> startLoop(EventSource<T> source, Handle handle);

    Services services_;
    std::shared_ptr<AppStateModel> model_;
    std::shared_ptr<CaptureController> capture_;
    std::shared_ptr<LanguageController> language_;
    std::shared_ptr<const providers::ProviderDescriptorCatalog> providerDescriptors_;
    std::unique_ptr<DisplaySummaries> summaries_;
    std::shared_ptr<SourceController> sources_;
    // The summaries the capture's picker reads; they reach the source controller once it exists.
    std::shared_ptr<ForwardingSourceSummaries> sourceSummaries_;
    // The language controller's way back to the sweep; it reaches the state once make() has it.
    std::shared_ptr<ForwardingDirectionRevalidation> directionRevalidation_;
    std::shared_ptr<AvailabilityChecks> availabilityChecks_;
    std::shared_ptr<ModelSelection> modelSelection_;
    std::shared_ptr<ProfileBridges> profileBridges_;
    std::vector<runtime::Task<void>> loops_;
    // Shared with the commit bridge, which waits for it.
    std::shared_ptr<std::optional<runtime::Task<void>>> cloudStartupCleanupTask_ =
        std::make_shared<std::optional<runtime::Task<void>>>();
};

}  // namespace velmora::state
