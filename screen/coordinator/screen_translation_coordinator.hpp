// The one main-thread controller of screen translation: it asks the two consents, checks the
// permission and the language direction, frames a region (or reuses the remembered one), runs a
// pipeline over it and shows its results only while they are current; it pauses for the lock,
// the screen saver and sleep, restarts an ended or stalled capture within its policy, follows
// display changes, holds cloud requests to their caps and keeps the application's own windows out
// of every frame.
//
// Every operation that waits runs on one chain, so that no two interleave; what an entry point
// changes at once (flags, counters, the status line) is visible to every queued operation, which
// re-checks the counters it captured after each suspension and does nothing when one has moved.
// Held by shared_ptr; callbacks hold it weakly.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/language/language_direction.hpp"
#include "core/permissions/permissions.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "models/session/stage_build_output.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "runtime/clock.hpp"
#include "runtime/observation.hpp"
#include "runtime/operation_chain.hpp"
#include "screen/coordinator/screen_pipeline_control.hpp"
#include "screen/coordinator/screen_surfaces.hpp"
#include "screen/pipeline/stall.hpp"
#include "screen/stats/latency_stats.hpp"
#include "screen/store/screen_consents.hpp"
#include "screen/store/screen_translation_store.hpp"
#include "screen/system_state/screen_system_state_observer.hpp"
#include "state/capture/capture_seams.hpp"
#include "state/capture/screen_translation_panel.hpp"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::screen {

enum class ScreenCoordinatorProperty {
    environment,
    pipeline,
    selectionIntentIsActive,
    regionEpoch,
    sessionEpoch,
    currentSession,
    captureTerminatedBySystem,
    systemPauseRequested,
    activeDisplayGeometry,
    currentRunID,
    pendingEngineReplacement,
    userWantsScreenTranslation,
    statusMessage,
    generations,  // any generation counter or attempt list
};

class ScreenTranslationCoordinator final : public state::ScreenTranslationPanelControl,
                                           public state::ScreenTranslationControl,
                                           public std::enable_shared_from_this<ScreenTranslationCoordinator> {
public:
    using BootTime = runtime::BootClock::time_point;

    struct Environment {
        ScreenPipelineFactory makePipeline;
        std::function<std::shared_ptr<ScreenCapturing>()> makeCapture;
        std::function<std::shared_ptr<TextRecognizing>()> makeRecognizer;
        // Without a resolver: the engine for a direction.
        std::function<std::shared_ptr<core::TranslationEngine>(const core::LanguageDirection&)> makeTranslationEngine;
        // Optional: the selected translation profile's engine for one session; the flag is the
        // stored screen-text cloud consent. Fails with SessionEngineResolverError or another error.
        std::function<runtime::Awaitable<models::PreparedTranslationEngine>(boost::uuids::uuid, core::LanguageDirection,
                                                                            bool)>
            resolveTranslationEngine;
        std::function<core::LanguageCatalogSnapshot()> languageSnapshot;
        std::function<core::LanguageDirection()> currentDirection;
        std::function<models::ModelProfileID()> translationProfileID;
        std::function<bool()> sendsContentOffDevice;
        std::function<bool()> translationUsesFrameworkAssets;
        std::function<std::shared_ptr<InitialSelectionPresenting>()> makeInitialSelectionController;  // optional
        std::function<std::optional<std::uint32_t>()> captionOverlayWindowID;
        std::shared_ptr<core::ScreenRecordingPermissionChecking> screenPermission;
        std::function<bool(std::uint32_t)> displayIsAvailable;
        std::function<ScreenDisplayGeometry(std::uint32_t)> displayGeometry;
        std::function<void(const diagnostics::SafeDiagnosticEvent&)> recordDiagnostic;
        std::function<CloudUsageLimiter()> usageLimiter;
        ScreenStallConfig stallConfig;
        ScreenStallRecoveryPolicy stallRecoveryPolicy;
        // The boot clock: restart and stall windows, the 30 s rule, diagnostic spacing, and the
        // clock of the 2 s bounded waits and the 100 ms exclusion delay.
        std::shared_ptr<runtime::Clock> clock;
        std::function<BootTime()> now;
        // Dates of events and latency rows.
        std::function<std::chrono::system_clock::time_point()> wallNow;
        // Back-off waits on a clock that stands still in suspend; ends early, without error, when
        // cancelled; returns at once for 0 or fewer seconds.
        std::function<runtime::Awaitable<void>(double seconds)> sleep;
    };

    // What the coordinator draws and watches.
    struct Surfaces {
        std::shared_ptr<DisplayDirectory> displays;
        std::shared_ptr<OwnWindows> ownWindows;  // optional
        // The overlay for a global frame, and the selection frame for a global rectangle on a
        // display's global bounds; optional (nothing is drawn without them).
        std::function<std::shared_ptr<OverlaySurface>(const Rect& frame, const ScreenOverlayRoot& root)> makeOverlay;
        std::function<std::shared_ptr<SelectionFrameSurface>(const Rect& selection, const Rect& screenBounds)>
            makeSelectionFrame;
        // The lock, screen saver and sleep events; optional (nothing pauses without them).
        ScreenSystemStateObserver::SourceStarter systemSources;
    };

    // An engine replacement that a later chained operation applies.
    struct PendingEngineReplacementIntent {
        boost::uuids::uuid id{};
        std::uint64_t generation = 0;
        std::uint64_t activationGeneration = 0;
        std::int64_t targetEpoch = 0;
        boost::uuids::uuid sessionID{};
        ScreenRegion region;
        bool sendsContentOffDevice = false;  // once true, stays true in every intent built from this one
        CloudUsageLimiter usageLimiter;
    };

    struct StallRecoveryIntent {
        std::uint64_t generation = 0;
        boost::uuids::uuid runID{};
        ScreenTranslationSession session;
        ScreenRegion region;
        std::int64_t attempt = 0;
        std::int64_t maxAttempts = 0;
    };

    // The environment with the defaults that need no application state: the real pipeline, the
    // capture and recogniser factories given, the built-in engine factory given, the empty
    // catalog, "en" to "zh-Hant", the system permission, the displays of `surfaces`, the clocks of
    // the system and the policies of the application.
    static Environment defaultEnvironment(const Surfaces& surfaces, runtime::Executor workers);

    static std::shared_ptr<ScreenTranslationCoordinator> make(Environment environment, defaults::UserDefaults& defaults,
                                                              Surfaces surfaces,
                                                              ScreenLatencyStatsExporter* statsExporter = nullptr);
    ~ScreenTranslationCoordinator() override;
    ScreenTranslationCoordinator(const ScreenTranslationCoordinator&) = delete;
    ScreenTranslationCoordinator& operator=(const ScreenTranslationCoordinator&) = delete;

    // ---- Panel ----
    state::ScreenTranslationState state() const override { return store_.state(); }
    state::ScreenCloudUsageCounts usage() const override;
    std::optional<std::uint32_t> regionDisplayID() const override;
    bool hasPresentedOwnSurfaces() const override { return store_.hasPresentedOwnSurfaces(); }
    bool isPresentingScreenConsent() const override { return consent_.isPresentingConsent(); }
    bool isPresentingCloudConsent() const override { return cloudConsent_.isPresentingConsent(); }
    std::optional<std::string> statusMessage() const override { return statusMessage_; }
    bool storedCloudConsent() const override { return cloudConsent_.isGranted(); }

    // ---- Entry points ----
    void start() override;
    void stop() override;
    void resolveScreenConsent(bool accepted) override;
    void resolveCloudConsent(bool allowed) override;
    void continueAfterUsageLimit() override;
    void revokeCloudConsent() override;
    void translationConfigurationDidChange() override;
    std::optional<runtime::Task<void>> chain() const override { return chain_.tail(); }

    runtime::ObservationRegistrar<state::ScreenPanelProperty>& observation() override { return panelObservation_; }
    runtime::ObservationRegistrar<ScreenCoordinatorProperty>& coordinatorObservation() { return observation_; }

    // ---- Readings ----
    ScreenTranslationStore& store() { return store_; }
    ScreenConsentCoordinator& consent() { return consent_; }
    ScreenCloudConsent& cloudConsent() { return cloudConsent_; }
    ScreenRegionStore& regionStore() { return regionStore_; }
    ScreenSystemStateObserver* systemState() const { return systemState_.get(); }
    Environment& environment() { return environment_; }
    void setEnvironment(Environment environment);
    bool userWantsScreenTranslation() const { return userWantsScreenTranslation_; }
    bool selectionIntentIsActive() const { return selectionIntentIsActive_; }
    bool hasPipeline() const { return pipeline_ != nullptr; }
    const std::optional<ScreenTranslationSession>& currentSession() const { return currentSession_; }
    const std::optional<boost::uuids::uuid>& currentRunID() const { return currentRunID_; }
    std::int64_t regionEpoch() const { return regionEpoch_; }
    std::int64_t sessionEpoch() const { return sessionEpoch_; }
    std::uint64_t activationGeneration() const { return activationGeneration_; }
    std::uint64_t engineReplacementGeneration() const { return engineReplacementGeneration_; }
    std::uint64_t controlBoundaryGeneration() const { return controlBoundaryGeneration_; }
    std::uint64_t systemSuspensionGeneration() const { return systemSuspensionGeneration_; }
    const std::optional<PendingEngineReplacementIntent>& pendingEngineReplacement() const
    {
        return pendingEngineReplacement_;
    }
    bool systemPauseRequested() const { return systemPauseRequested_; }
    bool captureTerminatedBySystem() const { return captureTerminatedBySystem_; }
    bool exclusionRefreshScheduled() const { return exclusionRefreshScheduled_; }
    const std::optional<ScreenDisplayGeometry>& activeDisplayGeometry() const { return activeDisplayGeometry_; }
    const std::vector<BootTime>& captureRestartAttempts() const { return captureRestartAttempts_; }
    const std::vector<BootTime>& stallRecoveryAttempts() const { return stallRecoveryAttempts_; }
    bool isSystemPaused() const;

    // ---- Region and windows ----
    void commitInitialSelection(const Rect& rect, std::uint32_t displayID);
    void reselectRegion();
    void handleSelectionAdjusting();
    void handleSelectionCommitted(const Rect& globalRect);
    void handleSourcePreviewChange(bool viewingSource);
    std::vector<std::uint32_t> captureExclusionWindowIDs() const;
    void scheduleCaptureExclusionRefresh();
    Rect globalFrame(const Rect& displayLocalRect, std::uint32_t displayID) const;
    Rect displayLocalRect(const Rect& globalFrame, std::uint32_t displayID) const;

    // ---- Pipeline results and events (main thread) ----
    bool applyOverlayUpdate(const ScreenOverlayUpdate& update);
    bool applyUsageProjection(const ScreenUsageProjection& projection);
    void handleCaptureStreamEnded(boost::uuids::uuid runID, std::int64_t sessionEpoch, std::int64_t regionEpoch);
    void handleStallReport(const ScreenStallReport& report);
    void suspendForSystem();
    void resumeAfterSystemSuspension();
    void handleDisplayConfigurationChange();

    // The status texts that stand as the user sees them.
    static const std::string& permissionText();

private:
    ScreenTranslationCoordinator(Environment environment, defaults::UserDefaults& defaults, Surfaces surfaces,
                                 ScreenLatencyStatsExporter* statsExporter);
    void construct();

    using Weak = std::weak_ptr<ScreenTranslationCoordinator>;
    // A task handle and a flag (GCC 12 misreads an optional task's copy).
    struct TaskSlot {
        runtime::Task<void> task;
        bool isSet = false;
        void cancelAndClear()
        {
            if (isSet)
                task.cancel();
            isSet = false;
        }
    };
    struct LanguageBlock {
        state::ScreenBlockReason reason;
        std::string text;
    };

    // Chain and counters.
    runtime::Task<void>
    enqueue(std::function<runtime::Awaitable<void>(std::shared_ptr<ScreenTranslationCoordinator>)> op);
    void invalidateActivation();
    void advanceActivationGeneration();
    void cancelStallRecovery(bool resetAttempts);
    void closeCurrentRun();
    std::pair<boost::uuids::uuid, std::shared_ptr<providers::ScreenRunAdmissionGate>> openRun();
    bool isRunStale(const boost::uuids::uuid& runID) const;

    // Activation.
    runtime::Awaitable<void> runActivation(std::uint64_t generation);
    std::optional<LanguageBlock> languageBlock(const core::LanguageDirection& direction) const;
    void presentInitialSelection();
    void handleInitialSelectionCommit(const Rect& rect, std::uint32_t displayID);
    void cancelInitialSelection();

    // Runs.
    struct RunStart {
        enum class Outcome { started, stale, failed };
        Outcome outcome = Outcome::stale;
        std::exception_ptr failure;  // failed only
        ScreenDisplayGeometry geometry;  // the geometry the run started with
    };
    // Starts `pipeline` on the run `runID` (already open): reads the display's geometry unless one
    // is given and awaits `start` with it. A run that went stale meanwhile (another run current,
    // the system paused, or `stillValid` false) has its pipeline stopped, session kept, and answers
    // stale before any failure is looked at; a started run's capture counts as established now.
    runtime::Awaitable<RunStart> startRun(std::shared_ptr<ScreenPipelineControl> pipeline, boost::uuids::uuid runID,
                                          std::uint32_t displayID, std::optional<ScreenDisplayGeometry> geometry,
                                          std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start,
                                          std::function<bool()> stillValid);

    // Sessions.
    runtime::Awaitable<void> startSession(ScreenRegion region, core::LanguageDirection direction,
                                          boost::uuids::uuid sessionID, std::optional<CloudUsageLimiter> carriedLimiter,
                                          std::optional<std::int64_t> targetEpoch, std::uint64_t activationGeneration,
                                          std::optional<std::uint64_t> engineReplacementGeneration);
    runtime::Awaitable<void> resumePendingEngineReplacement(PendingEngineReplacementIntent intent);
    runtime::Awaitable<void> replaceTranslationEngineInPlace(std::uint64_t activationGeneration,
                                                             std::uint64_t engineReplacementGeneration,
                                                             std::int64_t targetEpoch);
    void presentSurfaces(const ScreenRegion& region);
    void dismissSurfaces();
    std::shared_ptr<ScreenPipelineControl> tearDownSession();
    runtime::Task<void> queueBoundedStop(std::shared_ptr<ScreenPipelineControl> pipeline);
    runtime::Awaitable<void> boundedStop(std::shared_ptr<ScreenPipelineControl> pipeline, bool retire);
    void recordLatencyEvent(const ScreenLatencyStatsEvent& event);
    void reportActivityDiagnostic(const ScreenTranslationActivity& activity);
    void recordBlocked();
    void clearPresentation(state::ScreenTranslationState state);
    // A capture that could not start: a display gone or a permission revoked say so; any other
    // failure shows `fallback` with `fallbackText`.
    void presentCaptureStartFailure(std::exception_ptr failure, state::ScreenTranslationState fallback,
                                    const std::string& fallbackText);
    void applyPausing(state::ScreenPauseReason reason);
    void applyResuming(state::ScreenPauseReason reason);
    ScreenOverlayRoot overlayRoot() const;
    void refreshOverlayRoot();

    // Region commits.
    runtime::Awaitable<void> commitRegion(std::uint64_t boundary, bool isAdjustment, std::uint32_t displayID, Rect rect,
                                          std::chrono::system_clock::time_point committedAt,
                                          std::uint64_t activationGeneration);
    runtime::Awaitable<void> completeReselection(std::uint64_t boundary);
    void endRegionAdjustment(bool isAdjustment, std::uint64_t boundary);
    bool sessionIsLive() const;

    // Usage.
    runtime::Awaitable<void> resumeAfterUsageLimit(std::uint64_t boundary, std::uint64_t activationGeneration,
                                                   std::optional<ScreenTranslationSession> session);
    void handleCloudConsentRevoked();
    // What the person is told when a consent decision could not be saved (logged here too).
    static std::string_view consentNotSavedMessage(const ScreenConsent& consent, bool granted);

    // Capture restart and blocking.
    void applySystemPauseState();
    void stopPipelineBehindChain(std::shared_ptr<ScreenPipelineControl> pipeline);
    runtime::Awaitable<void> restartCapture(ScreenTranslationSession session, ScreenRegion region,
                                            std::uint64_t activationGeneration, std::uint64_t suspensionGeneration,
                                            std::optional<ScreenDisplayGeometry> geometry);
    bool restartIsStillValid(const ScreenTranslationSession& session, std::uint64_t activationGeneration,
                             std::uint64_t suspensionGeneration) const;
    bool restartTargetHolds(std::uint64_t boundary, const ScreenTranslationSession& session,
                            const ScreenRegion& region) const;
    void blockSession(state::ScreenBlockReason reason, const std::string& message,
                      std::shared_ptr<ScreenPipelineControl> pipeline);
    void blockSessionForMissingPermission();
    runtime::Awaitable<void> blockSessionAfterFailedStart(std::shared_ptr<ScreenPipelineControl> pipeline,
                                                          state::ScreenBlockReason reason, std::string message);
    std::shared_ptr<ScreenPipelineControl> blockSessionSteps(state::ScreenBlockReason reason,
                                                             const std::string& message);

    // Stall recovery.
    bool stallIntentIsValid(const StallRecoveryIntent& intent, bool requireCurrentRun) const;
    runtime::Awaitable<void> recoverFromStall(StallRecoveryIntent intent);
    void scheduleStallRestart(StallRecoveryIntent intent);
    runtime::Awaitable<void> restartAfterStall(StallRecoveryIntent intent);

    // Suspension and displays.
    runtime::Awaitable<void> completeSystemResume(std::uint64_t activationGeneration,
                                                  std::uint64_t suspensionGeneration,
                                                  std::optional<std::pair<boost::uuids::uuid, std::int64_t>> session,
                                                  std::int64_t sessionEpoch);
    runtime::Awaitable<void> reapplyRegionAfterDisplayChange(runtime::Task<void> stop, std::uint64_t displayGeneration,
                                                             std::uint64_t boundary, std::uint64_t activationGeneration,
                                                             std::uint64_t suspensionGeneration,
                                                             ScreenTranslationSession session, ScreenRegion region,
                                                             std::shared_ptr<ScreenPipelineControl> pipeline);
    ScreenRegion refittedRegion(const ScreenRegion& region, const ScreenDisplayGeometry& geometry);

    // Writes that notify only on change.
    void setStatusMessage(std::optional<std::string> message);
    void setUserWants(bool wants);
    void setSelectionIntent(bool active);
    void setSystemPauseRequested(bool requested);
    void setCaptureTerminatedBySystem(bool terminated);
    void setCurrentSession(std::optional<ScreenTranslationSession> session);
    void setPipeline(std::shared_ptr<ScreenPipelineControl> pipeline);
    void setPending(std::optional<PendingEngineReplacementIntent> intent);
    void setCurrentRunID(std::optional<boost::uuids::uuid> runID);
    void bumpGenerations();
    diagnostics::SafeDiagnosticEvent makeEvent(diagnostics::SafeDiagnosticEventCode code,
                                               diagnostics::SafeDiagnosticSeverity severity) const;

    ScreenTranslationStore store_;
    ScreenConsentCoordinator consent_;
    ScreenCloudConsent cloudConsent_;
    ScreenRegionStore regionStore_;
    Environment environment_;
    Surfaces surfaces_;
    ScreenLatencyStatsExporter* const statsExporter_;
    const bool roundTimingLog_;  // the settings' "screenRoundTimingLog", for every pipeline built
    std::shared_ptr<ScreenPipelineControl> pipeline_;
    std::shared_ptr<OverlaySurface> overlayController_;
    std::shared_ptr<SelectionFrameSurface> selectionController_;
    std::shared_ptr<InitialSelectionPresenting> initialSelectionController_;
    bool selectionIntentIsActive_ = false;
    std::int64_t regionEpoch_ = 0;
    std::int64_t sessionEpoch_ = 0;
    std::optional<ScreenTranslationSession> currentSession_;
    std::unique_ptr<ScreenSystemStateObserver> systemState_;
    std::shared_ptr<void> windowVisibilityWatch_;
    bool exclusionRefreshScheduled_ = false;
    bool captureTerminatedBySystem_ = false;
    bool systemPauseRequested_ = false;
    std::uint64_t systemSuspensionGeneration_ = 0;
    std::uint64_t displayConfigurationGeneration_ = 0;
    std::optional<ScreenDisplayGeometry> activeDisplayGeometry_;
    std::vector<BootTime> captureRestartAttempts_;
    TaskSlot captureRestartTask_;
    std::uint64_t captureRestartGeneration_ = 0;
    std::optional<BootTime> captureEstablishedAt_;
    std::map<diagnostics::SafeDiagnosticEventCode, BootTime> reportedActivityCodes_;
    std::uint64_t controlBoundaryGeneration_ = 0;
    std::optional<boost::uuids::uuid> currentRunID_;
    std::optional<std::uint64_t> usageProjectionRevision_;
    std::shared_ptr<providers::ScreenRunAdmissionGate> currentRunGate_;
    std::vector<BootTime> stallRecoveryAttempts_;
    std::uint64_t stallRecoveryGeneration_ = 0;
    TaskSlot stallRecoveryTask_;
    std::uint64_t activationGeneration_ = 0;
    std::uint64_t engineReplacementGeneration_ = 0;
    std::optional<PendingEngineReplacementIntent> pendingEngineReplacement_;
    runtime::OperationChain chain_;
    bool userWantsScreenTranslation_ = false;
    std::optional<std::string> statusMessage_;
    runtime::ObservationRegistrar<ScreenCoordinatorProperty> observation_;
    runtime::ObservationRegistrar<state::ScreenPanelProperty> panelObservation_;
    std::vector<runtime::ObservationRegistrar<ScreenStoreProperty>::Subscription> storeSubscriptions_;
    std::vector<runtime::ObservationRegistrar<ScreenConsentProperty>::Subscription> consentSubscriptions_;
};

}  // namespace velmora::screen
