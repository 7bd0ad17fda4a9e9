// Turns the user's wish to capture into caption sessions: one chain of control operations that
// never overlap (start, stop, restarts, the stops of interruptions, stalls and the quit), the
// automatic restart after a stall within its policy, the handling of device and pipeline events,
// and the stop raced against the quit deadline. Main thread only; held by shared_ptr.
#pragma once

#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "models/authority/session_direction_authority.hpp"
#include "pipeline/caption/caption_pipeline_control.hpp"
#include "pipeline/caption/pipeline_types.hpp"
#include "runtime/operation_chain.hpp"
#include "state/capture/capture_seams.hpp"
#include "state/model/app_state_model.hpp"
#include "state/records/stall_recovery.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::state {

class CaptureController : public std::enable_shared_from_this<CaptureController>, public UpdateCaptureControlling {
public:
    using SnapshotProvider = std::function<runtime::Awaitable<std::optional<models::SessionModelSnapshot>>()>;

    struct Dependencies {
        std::shared_ptr<AppStateModel> model;
        std::shared_ptr<pipeline::CaptionPipelineControl> pipeline;
        std::shared_ptr<models::SessionDirectionAuthority> authority;
        std::shared_ptr<CaptureStartGate> gate;
        std::shared_ptr<CaptureSourceChain> sourceChain;  // optional
        std::shared_ptr<CaptureSourcePicker> sourcePicker;  // optional
        std::shared_ptr<StageSelectionLookup> stageSelection;  // optional: no store, no restart
        std::shared_ptr<ScreenTranslationControl> screenTranslation;  // optional
        SnapshotProvider activeModelSnapshotProvider;  // optional
        // The provider's display name; nothing when none is registered.
        std::function<std::optional<std::string>(const providers::ProviderID&)> providerDisplayName;
        // The provider registry's descriptors, for the usage identities of a started session.
        ProviderDescriptorLookup providerDescriptor;
        // Records a diagnostic event; empty without an error report centre.
        std::function<void(diagnostics::SafeDiagnosticEvent)> record;
        std::function<Date()> now = &Date::now;
        // Ends the waits of starts for the keyring's unlock dialog (the dialog stays with the
        // keyring); empty where there is no keyring.
        std::function<void()> endKeyringWaits;
        StallRecoveryPolicy stallRecoveryPolicy;
        double terminationStopDeadlineSeconds = 7;
        double screenTranslationWaitSeconds = 2;
    };

    static std::shared_ptr<CaptureController> make(Dependencies dependencies);

    // ---- Requests ----
    runtime::Awaitable<void> requestStartCapture();
    runtime::Awaitable<void> requestStopCapture();
    runtime::Awaitable<void> retryFailedSession();

    // ---- The chain and its operations ----
    runtime::Task<void> enqueueControlOperation(std::function<runtime::Awaitable<void>()> operation);
    std::optional<runtime::Task<void>> controlTask() const { return controlChain_.tail(); }
    runtime::Awaitable<void> startCapture(std::optional<capture::AudioSourceSelection> selection,
                                          std::optional<StallRecoveryIntent> recoveryIntent);
    runtime::Awaitable<void> stopCapture(bool hidesOverlay);
    runtime::Awaitable<void> startCaptureWithoutSourceChain(std::optional<core::AudioSource> source);
    capture::AudioSourceSelection currentSourceSelection() const;

    // ---- The two-valued source choice ----
    // Stores and persists the kind, then queues the switch of a running session.
    void selectSource(core::AudioSource kind);
    runtime::Awaitable<void> switchRunningCapture(core::AudioSource kind);

    // ---- Stall recovery ----
    void handleStallReport(const pipeline::PipelineStallReport& report);
    void resetStallRecovery(bool clearAttempts);
    void clearStallRecoveryNotice();
    runtime::Awaitable<void> performAutomaticRestart(StallRecoveryIntent intent);
    bool intentStillMatches(const StallRecoveryIntent& intent) const;

    // ---- Failures, hints and events ----
    void presentProviderFailure(const providers::ModelProviderFailure& failure,
                                std::optional<std::string> fallbackModelID);
    // The hint for a source that has delivered no audio yet (`streamShown`: an application whose
    // own stream the server shows, paused or delivering nothing), or (`fellSilent`) one that
    // played and then stopped.
    std::string noAudioHintText(bool fellSilent = false, bool streamShown = false) const;
    // The hint for a source that the sound server routes nowhere, whatever its kind.
    static constexpr const char* unroutedSourceHint = "音訊伺服器目前沒有把這個來源的聲音接到本 App（PipeWire "
                                                      "的工作階段管理程式 WirePlumber "
                                                      "可能已停止）。請確認它正在執行；接上後字幕會自動繼續。";
    void handleDeviceRecovered(const std::string& newDeviceName);
    void handleCaptureInterrupted(const std::string& reason);
    void handlePipelineRuntimeEvent(const pipeline::PipelineRuntimeEvent& event);
    void handleSourceAudioAvailability(bool hasAudio, const platform::Uuid& sessionID, bool fellSilent = false,
                                       bool streamShown = false, bool unrouted = false);

    // ---- Quit and pre-update stop ----
    bool isCaptureActive() const override { return model_->isCapturing(); }
    runtime::Awaitable<bool> stopCaptureBeforeUpdate() override;
    // True when the capture stop finished before its deadline.
    runtime::Awaitable<bool> prepareForQuit();

    const StallRecoveryPolicy& stallRecoveryPolicy() const { return dependencies_.stallRecoveryPolicy; }

private:
    explicit CaptureController(Dependencies dependencies);

    void record(diagnostics::SafeDiagnosticEventCode code, diagnostics::SafeDiagnosticSeverity severity,
                std::optional<models::ModelStage> stage = std::nullopt,
                std::optional<providers::ModelProviderFailureCode> failureCode = std::nullopt,
                bool withSourceKind = true);
    runtime::Awaitable<void> completeSessionStart(core::AudioSource source);
    void finishStartAttempt();
    void revokeStartAuthority();
    void showSourceControlFailure(const capture::SourceControlFailure& failure,
                                  const capture::AudioSourceSelection& selection);
    void showStartupFailure(const providers::ProviderStartupFailure& failure);
    runtime::Awaitable<void> stopScreenTranslationForQuit();
    // A start that waits for the keyring's unlock dialog is given up.
    void endKeyringWait();

    Dependencies dependencies_;
    std::shared_ptr<AppStateModel> model_;
    runtime::OperationChain controlChain_;
    // The person ended the running start's wait for the keyring (a stop, the quit).
    bool keyringWaitEnded_ = false;
};

// The privacy-safe kind of a selection for diagnostic events.
diagnostics::SafeReportSourceKind reportSourceKind(const capture::AudioSourceSelection& selection);

}  // namespace velmora::state
