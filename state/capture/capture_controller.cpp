#include "state/capture/capture_controller.hpp"

#include "capture/contracts/capture_error.hpp"
#include "core/wait/bounded_wait.hpp"
#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"
#include "state/records/failure_texts.hpp"
#include "state/records/provider_failure_presentation.hpp"
#include "state/records/termination_race.hpp"

#include <fmt/format.h>

namespace velmora::state {

using diagnostics::SafeDiagnosticEventCode;
using diagnostics::SafeDiagnosticSeverity;
using diagnostics::SafeReportSourceKind;

namespace {

constexpr std::string_view restartSucceededNotice = "字幕已自動恢復。";
constexpr std::string_view restartFailedNotice = "自動重新啟動未成功，點系統匣的字幕圖示即可操作。";
constexpr std::string_view interruptionSuffix = "點系統匣的字幕圖示即可操作。";
constexpr std::string_view startWithoutChainFailedText = "無法開始字幕工作階段，請檢查模型設定後再試。";

core::AudioSource sourceKindOf(const capture::AudioSourceSelection& selection)
{
    return selection.mode() == capture::AudioSourceMode::microphone ? core::AudioSource::microphone
                                                                    : core::AudioSource::systemAudio;
}

models::SessionStartStageIdentity identityOf(const providers::ResolvedStageSnapshot& stage)
{
    return models::SessionStartStageIdentity::of(stage.assignment);
}

}  // namespace

SafeReportSourceKind reportSourceKind(const capture::AudioSourceSelection& selection)
{
    switch (selection.mode()) {
    case capture::AudioSourceMode::application: return SafeReportSourceKind::applicationAudio;
    case capture::AudioSourceMode::microphone:
        return selection.isSystemDefaultMicrophone() ? SafeReportSourceKind::microphone
                                                     : SafeReportSourceKind::microphoneDevice;
    case capture::AudioSourceMode::allSystemAudio: break;
    }
    return SafeReportSourceKind::systemAudio;
}

std::shared_ptr<CaptureController> CaptureController::make(Dependencies dependencies)
{
    return std::shared_ptr<CaptureController>(new CaptureController(std::move(dependencies)));
}

CaptureController::CaptureController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), model_(dependencies_.model),
      controlChain_(model_->mainExecutor(), [](std::exception_ptr failure) {
          try {
              std::rethrow_exception(failure);
          } catch (const std::exception&) {
              log::error(log::Category::capture, "control operation failed code=exception");
          } catch (...) {
              log::error(log::Category::capture, "control operation failed code=unknown");
          }
      })
{
}

void CaptureController::record(SafeDiagnosticEventCode code, SafeDiagnosticSeverity severity,
                               std::optional<models::ModelStage> stage,
                               std::optional<providers::ModelProviderFailureCode> failureCode, bool withSourceKind)
{
    if (!dependencies_.record)
        return;
    std::optional<SafeReportSourceKind> kind;
    if (withSourceKind)
        kind = reportSourceKind(currentSourceSelection());
    dependencies_.record(
        diagnostics::SafeDiagnosticEvent::make(code, severity, dependencies_.now(), stage, failureCode, kind));
}

// ---- The chain ----

runtime::Task<void> CaptureController::enqueueControlOperation(std::function<runtime::Awaitable<void>()> operation)
{
    runtime::MainThread::assertCurrent();
    return controlChain_.enqueue(std::move(operation));
}

// ---- Requests ----

runtime::Awaitable<void> CaptureController::requestStartCapture()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    model_->setUserWantsCapture(true);
    resetStallRecovery(true);
    record(SafeDiagnosticEventCode::captureStartRequested, SafeDiagnosticSeverity::info);
    auto operation = [self]() { return self->startCapture(std::nullopt, std::nullopt); };
    auto task = enqueueControlOperation(operation);
    auto waiting = task.value();
    co_await std::move(waiting);
    if (!model_->isCapturing())
        record(SafeDiagnosticEventCode::captureStartFailed, SafeDiagnosticSeverity::error);
}

runtime::Awaitable<void> CaptureController::requestStopCapture()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    model_->setUserWantsCapture(false);
    resetStallRecovery(false);
    record(SafeDiagnosticEventCode::captureStopRequested, SafeDiagnosticSeverity::info);
    // The stop is queued behind the start: a start waiting for the person's answer to the keyring
    // would hold it as long as its dialog stays open.
    endKeyringWait();
    auto operation = [self]() { return self->stopCapture(true); };
    auto task = enqueueControlOperation(operation);
    auto waiting = task.value();
    co_await std::move(waiting);
    record(SafeDiagnosticEventCode::captureStopped, SafeDiagnosticSeverity::info);
}

runtime::Awaitable<void> CaptureController::retryFailedSession()
{
    auto self = shared_from_this();
    const auto& failure = model_->activeProviderFailure();
    if (!failure || failure->recoveryAction != providers::ModelProviderRecoveryAction::retrySession)
        co_return;
    if (model_->isCapturing()) {
        auto stopping = requestStopCapture();
        co_await std::move(stopping);
    }
    auto starting = requestStartCapture();
    co_await std::move(starting);
}

// ---- Start ----

void CaptureController::revokeStartAuthority()
{
    auto& authority = *dependencies_.authority;
    if (const auto& granted = authority.startModelAuthority(); granted && granted->fence)
        granted->fence->revoke();
}

void CaptureController::endKeyringWait()
{
    if (!model_->waitingForKeyring())
        return;
    log::info(log::Category::recovery, "capture start no longer waits for the keyring");
    keyringWaitEnded_ = true;
    if (dependencies_.endKeyringWaits)
        dependencies_.endKeyringWaits();
}

void CaptureController::finishStartAttempt()
{
    if (model_->isCapturing())
        return;
    revokeStartAuthority();
    dependencies_.authority->setStartModelAuthority(std::nullopt);
    dependencies_.authority->setStartIntentDirection(std::nullopt);
}

runtime::Awaitable<void> CaptureController::startCapture(std::optional<capture::AudioSourceSelection> selection,
                                                         std::optional<StallRecoveryIntent> recoveryIntent)
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    if (!dependencies_.gate->canStartCapture()) {
        // Nothing on screen, as before; the log says why a press changed nothing.
        log::info(log::Category::capture, "capture start not taken; readiness={} capturing={}",
                  model_->readinessState() ? engines::apple::toString(model_->readinessState()->kind) : "none",
                  model_->isCapturing());
        co_return;
    }
    keyringWaitEnded_ = false;
    model_->setStatusMessage(std::nullopt);
    model_->setActiveProviderFailure(std::nullopt);
    model_->setActiveProviderFailurePresentation(std::nullopt);
    model_->setSessionTranslationFailure(std::nullopt);
    auto& authority = *dependencies_.authority;
    authority.setStartIntentDirection(model_->languageDirection());
    revokeStartAuthority();
    models::SessionStartModelAuthority granted{
        recoveryIntent ? recoveryIntent->direction : model_->languageDirection(),
        recoveryIntent ? std::optional(recoveryIntent->transcription) : std::nullopt,
        recoveryIntent ? std::optional(recoveryIntent->translation) : std::nullopt,
        std::make_shared<models::SessionStartAuthorityFence>()};
    authority.setStartModelAuthority(std::move(granted));

    try {
        auto gating = dependencies_.gate->languageDirectionBlocksStart();
        const bool blocked = co_await std::move(gating);
        if (blocked) {
            log::info(log::Category::capture, "capture start blocked by the language direction gate");
            authority.setStartIntentDirection(std::nullopt);
            finishStartAttempt();
            co_return;
        }
        if (recoveryIntent && (!intentStillMatches(*recoveryIntent) || !model_->userWantsCapture())) {
            log::info(log::Category::recovery, "auto restart aborted: intent drifted during direction gate");
            authority.setStartIntentDirection(std::nullopt);
            finishStartAttempt();
            co_return;
        }
        model_->setActiveSessionUsageSummaries({});
        model_->setActiveSessionUsageStageIdentities({});

        if (dependencies_.sourceChain && dependencies_.sourcePicker) {
            const auto started = selection ? *selection : dependencies_.sourcePicker->draftSelection();
            auto task = dependencies_.sourceChain->requestInitialStart(started);
            auto waiting = task.value();
            co_await std::move(waiting);
            const auto state = dependencies_.sourceChain->switchState();
            if (std::holds_alternative<capture::SourceSwitchState::Completed>(state.value)) {
                auto completing = completeSessionStart(sourceKindOf(started));
                co_await std::move(completing);
                dependencies_.sourcePicker->refreshSummaries(true);
            } else if (const auto* failed = std::get_if<capture::SourceSwitchState::FailedStopped>(&state.value)) {
                const auto* category = failed->failure.sourceCategory();
                log::info(log::Category::capture, "capture start failed at its source; category={}",
                          category ? static_cast<int>(*category) : -1);
                // Stopped by the person while it waited (the keyring's dialog dismissed): no failure
                // to tell.
                if (!keyringWaitEnded_)
                    showSourceControlFailure(failed->failure, started);
            } else {
                model_->setStatusMessage(std::string(cannotStartCaptureText));
            }
        } else {
            std::optional<core::AudioSource> kind;
            if (selection)
                kind = sourceKindOf(*selection);
            auto starting = startCaptureWithoutSourceChain(kind);
            co_await std::move(starting);
        }
    } catch (...) {
        finishStartAttempt();
        throw;
    }
    finishStartAttempt();
}

void CaptureController::showStartupFailure(const providers::ProviderStartupFailure& failure)
{
    std::optional<std::string> modelID;
    if (failure.modelIdentity)
        modelID = failure.modelIdentity->modelID;
    presentProviderFailure(failure.failure, modelID);
    model_->setStatusMessage(failure.failure.userMessage);
}

void CaptureController::showSourceControlFailure(const capture::SourceControlFailure& failure,
                                                 const capture::AudioSourceSelection& selection)
{
    if (const auto* category = failure.sourceCategory()) {
        model_->setStatusMessage(captureFailureMessage(*category, selection));
        if (*category == core::SafeSourceFailureCategory::permissionRequired)
            model_->setPermissionState(sourceKindOf(selection), core::PermissionState::denied);
    } else if (const auto* provider = failure.providerFailure()) {
        showStartupFailure(*provider);
    } else if (const auto* resolver = failure.resolverError()) {
        if (const auto& wrapped = resolver->providerStartupFailure())
            showStartupFailure(*wrapped);
        else
            model_->setStatusMessage(resolverFailureStatusText(*resolver));
    }
}

runtime::Awaitable<void> CaptureController::startCaptureWithoutSourceChain(std::optional<core::AudioSource> source)
{
    auto self = shared_from_this();
    const auto kind = source.value_or(model_->selectedSource());
    std::exception_ptr failure;
    try {
        auto starting = dependencies_.pipeline->startSession(kind, std::nullopt);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        auto completing = completeSessionStart(kind);
        co_await std::move(completing);
        // The user chose the other kind while the start ran.
        if (model_->selectedSource() != kind) {
            auto switching = [self, to = model_->selectedSource()]() { return self->switchRunningCapture(to); };
            enqueueControlOperation(switching);
        }
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const capture::CaptureError& error) {
        switch (error.code()) {
        case capture::CaptureError::Code::permissionDenied:
            model_->setStatusMessage(error.text());
            model_->setPermissionState(kind, core::PermissionState::denied);
            break;
        case capture::CaptureError::Code::captureSetupFailed:
            model_->setStatusMessage(fmt::format("音訊擷取啟動失敗：{}", error.text()));
            break;
        case capture::CaptureError::Code::unsupportedSource: model_->setStatusMessage("此來源目前尚未支援。"); break;
        }
    } catch (const providers::ModelProviderFailure& error) {
        model_->setStatusMessage(error.userMessage);
        presentProviderFailure(error, std::nullopt);
    } catch (const providers::ProviderStartupFailure& error) {
        showStartupFailure(error);
    } catch (const models::SessionEngineResolverError& error) {
        if (const auto& wrapped = error.providerStartupFailure())
            showStartupFailure(*wrapped);
        else
            model_->setStatusMessage(resolverFailureStatusText(error));
    } catch (...) {
        model_->setStatusMessage(std::string(startWithoutChainFailedText));
    }
}

runtime::Awaitable<void> CaptureController::completeSessionStart(core::AudioSource source)
{
    auto self = shared_from_this();
    std::optional<models::SessionModelSnapshot> snapshot;
    if (dependencies_.activeModelSnapshotProvider) {
        auto asking = dependencies_.activeModelSnapshotProvider();
        snapshot = co_await std::move(asking);
    }
    if (!snapshot) {
        auto reading = dependencies_.pipeline->activeModelSnapshot();
        snapshot = co_await std::move(reading);
    }
    model_->setActiveModelSnapshot(snapshot);
    if (snapshot)
        model_->setActiveSessionUsageStageIdentities(
            makeSessionUsageStageIdentities(*snapshot, dependencies_.providerDescriptor));
    auto usage = dependencies_.pipeline->usageSummaries();
    auto summaries = co_await std::move(usage);
    model_->setActiveSessionUsageSummaries(std::move(summaries));
    model_->setIsCapturing(true);
    model_->setCapturingSource(source);
    record(SafeDiagnosticEventCode::captureStarted, SafeDiagnosticSeverity::info);
    model_->setPermissionState(source, core::PermissionState::granted);
    model_->clearOverlayNotice();
    model_->showOverlay();
}

// ---- Stop ----

runtime::Awaitable<void> CaptureController::stopCapture(bool hidesOverlay)
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    if (!model_->isCapturing())
        co_return;
    dependencies_.authority->setStartIntentDirection(std::nullopt);
    revokeStartAuthority();
    dependencies_.authority->setStartModelAuthority(std::nullopt);

    auto stopping = dependencies_.pipeline->stopSession();
    co_await std::move(stopping);
    auto usage = dependencies_.pipeline->usageSummaries();
    auto summaries = co_await std::move(usage);
    model_->setRecentSessionUsageSummaries(std::move(summaries));
    model_->setRecentSessionUsageStageIdentities(model_->activeSessionUsageStageIdentities());
    model_->setActiveSessionUsageSummaries({});
    model_->setActiveSessionUsageStageIdentities({});
    model_->setIsCapturing(false);
    model_->setCapturingSource(std::nullopt);
    model_->setActiveModelSnapshot(std::nullopt);

    if (auto chain = dependencies_.sourceChain) {
        auto picker = dependencies_.sourcePicker;
        std::optional<capture::AudioSourceSelection> selection = chain->activeSelection();
        if (!selection && picker)
            selection = picker->savedSelection();
        auto adopt = [&] {
            if (picker)
                picker->refreshSummaries(false);
            if (!selection)
                return;
            if (picker)
                picker->adoptStoppedSelection(*selection);
            model_->setSelectedSource(sourceKindOf(*selection));
        };
        adopt();
        auto task = chain->requestStop();
        auto waiting = task.value();
        co_await std::move(waiting);
        if (picker)
            picker->setSwitchState(chain->switchState());
        model_->setCapturingSource(std::nullopt);
        adopt();
    }
    if (hidesOverlay) {
        model_->clearOverlayNotice();
        model_->hideOverlay();
    }
}

capture::AudioSourceSelection CaptureController::currentSourceSelection() const
{
    if (dependencies_.sourceChain)
        if (auto active = dependencies_.sourceChain->activeSelection())
            return *active;
    if (dependencies_.sourcePicker)
        return dependencies_.sourcePicker->draftSelection();
    const auto kind = model_->capturingSource().value_or(model_->selectedSource());
    return kind == core::AudioSource::microphone
        ? capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault())
        : capture::AudioSourceSelection::allSystemAudio();
}

// ---- The two-valued source choice ----

void CaptureController::selectSource(core::AudioSource kind)
{
    runtime::MainThread::assertCurrent();
    if (kind == model_->selectedSource())
        return;
    model_->setSelectedSource(kind);
    model_->persistLastSource(kind);
    auto self = shared_from_this();
    auto switching = [self, kind]() { return self->switchRunningCapture(kind); };
    enqueueControlOperation(switching);
}

runtime::Awaitable<void> CaptureController::switchRunningCapture(core::AudioSource kind)
{
    auto self = shared_from_this();
    // A later choice supersedes one still queued.
    if (!model_->isCapturing() || model_->selectedSource() != kind || model_->capturingSource() == kind)
        co_return;
    std::exception_ptr failure;
    try {
        auto switching = dependencies_.pipeline->switchAudioSource(kind);
        co_await std::move(switching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        model_->setCapturingSource(kind);
        model_->setStatusMessage(std::nullopt);
        model_->setPermissionState(kind, core::PermissionState::granted);
        co_return;
    }
    if (!model_->isCapturing())
        co_return;
    if (const auto capturing = model_->capturingSource(); capturing && model_->selectedSource() == kind) {
        if (model_->selectedSource() != *capturing) {
            model_->setSelectedSource(*capturing);
            model_->persistLastSource(*capturing);
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const capture::CaptureError& error) {
        switch (error.code()) {
        case capture::CaptureError::Code::permissionDenied:
            model_->setStatusMessage(error.text());
            model_->setPermissionState(kind, core::PermissionState::denied);
            break;
        case capture::CaptureError::Code::captureSetupFailed:
            model_->setStatusMessage(fmt::format("來源切換失敗：{}", error.text()));
            break;
        case capture::CaptureError::Code::unsupportedSource: model_->setStatusMessage("此來源目前尚未支援。"); break;
        }
    } catch (...) {
        model_->setStatusMessage("來源切換失敗，請稍後重試或重新開始字幕工作階段。");
    }
    if (dependencies_.record)
        dependencies_.record(diagnostics::SafeDiagnosticEvent::make(
            SafeDiagnosticEventCode::sourceSwitchFailed, SafeDiagnosticSeverity::warning, dependencies_.now(),
            std::nullopt, std::nullopt,
            kind == core::AudioSource::microphone ? SafeReportSourceKind::microphone
                                                  : SafeReportSourceKind::systemAudio));
}

// ---- Stall recovery ----

void CaptureController::clearStallRecoveryNotice()
{
    if (const auto notice = model_->activeStallRecoveryNotice()) {
        model_->setActiveStallRecoveryNotice(std::nullopt);
        model_->clearStatusMessageIfEqual(*notice);
    }
}

void CaptureController::resetStallRecovery(bool clearAttempts)
{
    model_->incrementStallRecoveryGeneration();
    revokeStartAuthority();
    if (clearAttempts)
        model_->setStallRecoveryAttempts({});
    clearStallRecoveryNotice();
}

void CaptureController::handleStallReport(const pipeline::PipelineStallReport& report)
{
    runtime::MainThread::assertCurrent();
    if (!model_->userWantsCapture())
        return;
    const auto& snapshot = model_->activeModelSnapshot();
    if (!snapshot || snapshot->sessionID() != report.sessionID) {
        log::info(log::Category::recovery, "stall report ignored: stale session identity");
        return;
    }
    record(SafeDiagnosticEventCode::transcriptionStalled, SafeDiagnosticSeverity::error,
           models::ModelStage::transcription);
    const auto& policy = dependencies_.stallRecoveryPolicy;
    const auto now = model_->clock()->now();
    auto attempts = attemptsInWindow(model_->stallRecoveryAttempts(), now, policy.attemptWindowSeconds);
    const auto reason = pipeline::toString(report.reason);
    if (static_cast<std::int64_t>(attempts.size()) < policy.maxAttempts) {
        attempts.push_back(now);
        const auto attempt = static_cast<std::int64_t>(attempts.size());
        model_->setStallRecoveryAttempts(attempts);
        log::error(log::Category::recovery,
                   "stall recovery attempt={}/{} reason={} pumped={} consumed={} finalizeInFlight={}", attempt,
                   policy.maxAttempts, reason, report.pumpedChunkCount,
                   report.consumedChunkCount ? fmt::format("{}", *report.consumedChunkCount) : std::string("nil"),
                   report.finalizeInFlightSeconds ? fmt::format("{:.1f}", *report.finalizeInFlightSeconds)
                                                  : std::string("nil"));
        const auto notice = stallRecoveryNotice(attempt, policy.maxAttempts);
        model_->setStatusMessage(notice);
        model_->setActiveStallRecoveryNotice(notice);
        model_->showOverlayNotice(notice, false);
        model_->incrementStallRecoveryGeneration();
        StallRecoveryIntent intent{model_->stallRecoveryGeneration(),
                                   snapshot->sessionID(),
                                   currentSourceSelection(),
                                   snapshot->direction(),
                                   identityOf(snapshot->transcription()),
                                   identityOf(snapshot->translation())};
        auto self = shared_from_this();
        auto stop = [self]() { return self->stopCapture(false); };
        enqueueControlOperation(stop);

        std::weak_ptr<CaptureController> weak = weak_from_this();
        const double delay = policy.backoffForAttempt(attempt);
        auto clock = model_->clock();
        runtime::Task<void>::spawn(model_->mainExecutor(), [weak, clock, delay, intent]() -> runtime::Awaitable<void> {
            if (delay > 0) {
                try {
                    auto sleeping = clock->sleepFor(runtime::durationFromSeconds(delay));
                    co_await std::move(sleeping);
                } catch (const runtime::CancellationError&) {
                    // An early end counts as the end of the back-off.
                }
            }
            auto self = weak.lock();
            if (!self)
                co_return;
            auto restart = [self, intent]() { return self->performAutomaticRestart(intent); };
            self->enqueueControlOperation(restart);
        });
        return;
    }

    log::error(log::Category::recovery, "stall recovery exhausted reason={} attempts={}", reason, attempts.size());
    model_->incrementStallRecoveryGeneration();
    providers::ModelProviderFailure failure;
    failure.stage = models::ModelStage::transcription;
    failure.profileID = report.transcriptionProfileID;
    failure.providerID = report.transcriptionProviderID;
    failure.code = providers::ModelProviderFailureCode::providerStalled;
    // The panel offers 「修復」, which leads to the card's 「重試（重新開始）」.
    failure.userMessage = "語音識別引擎長時間停止回應，自動重新啟動未能恢復，擷取已停止。請按「修復」後選「重試（重新開"
                          "始）」；若持續發生，請回報問題。";
    failure.recoveryAction = providers::ModelProviderRecoveryAction::retrySession;
    failure.retryDisposition = providers::ProviderRetryDisposition::manualOnly;
    failure.outcomeCertainty = providers::ProviderOutcomeCertainty::knownFailure;
    failure.isRetryable = true;
    failure.safeDiagnostics = {providers::ModelProviderFailureCode::providerStalled, models::ModelStage::transcription,
                               report.transcriptionProfileID, report.transcriptionProviderID};
    presentProviderFailure(failure, std::nullopt);
    handleCaptureInterrupted(failure.userMessage);
}

runtime::Awaitable<void> CaptureController::performAutomaticRestart(StallRecoveryIntent intent)
{
    auto self = shared_from_this();
    if (!intentStillMatches(intent) || !model_->userWantsCapture() || model_->isCapturing() ||
        !dependencies_.gate->canStartCapture()) {
        clearStallRecoveryNotice();
        co_return;
    }
    model_->setActiveStallRecoveryNotice(std::nullopt);
    log::info(log::Category::recovery, "auto restart begin");
    auto starting = startCapture(intent.selection, intent);
    co_await std::move(starting);
    if (model_->isCapturing()) {
        log::info(log::Category::recovery, "auto restart succeeded");
        model_->showOverlayNotice(std::string(restartSucceededNotice), false);
    } else {
        log::error(log::Category::recovery, "auto restart failed");
        model_->showOverlayNotice(std::string(restartFailedNotice), true);
    }
}

bool CaptureController::intentStillMatches(const StallRecoveryIntent& intent) const
{
    if (intent.generation != model_->stallRecoveryGeneration())
        return false;
    if (!(currentSourceSelection() == intent.selection))
        return false;
    const auto& direction = model_->languageDirection();
    if (direction.source.rawValue != intent.direction.source.rawValue ||
        direction.target.rawValue != intent.direction.target.rawValue)
        return false;
    const auto& lookup = dependencies_.stageSelection;
    if (!lookup)
        return false;
    return lookup->selectedIdentity(models::ModelStage::transcription) == intent.transcription &&
        lookup->selectedIdentity(models::ModelStage::translation) == intent.translation;
}

// ---- Failures, hints and events ----

void CaptureController::presentProviderFailure(const providers::ModelProviderFailure& failure,
                                               std::optional<std::string> fallbackModelID)
{
    std::string modelName(unknownModelLabel);
    if (fallbackModelID) {
        modelName = *fallbackModelID;
    } else if (const auto& snapshot = model_->activeModelSnapshot()) {
        const auto& assignment = snapshot->stage(failure.stage).assignment;
        if (assignment.profileID == failure.profileID && assignment.providerID == failure.providerID)
            modelName = assignment.modelID;
    }
    std::optional<std::string> providerName;
    if (dependencies_.providerDisplayName)
        providerName = dependencies_.providerDisplayName(failure.providerID);
    const auto presentation =
        makeProviderFailurePresentation(failure, providerName.value_or(failure.providerID.rawValue), modelName);
    model_->setActiveProviderFailurePresentation(presentation);
    model_->setActiveProviderFailure(failure);
    record(SafeDiagnosticEventCode::providerFailed, SafeDiagnosticSeverity::error, failure.stage,
           failure.safeDiagnostics.code, false);
}

std::string CaptureController::noAudioHintText(bool fellSilent, bool streamShown) const
{
    // The selection in effect, as the event that accompanies the hint names it. What is detected
    // is a source that delivers no audio at all: on both sound servers a muted stream or
    // microphone, a volume of 0 and an output with nothing playing deliver silence instead, and
    // bring no hint; so no text names them as a cause.
    const auto mode = currentSourceSelection().mode();
    if (fellSilent) {
        // It delivered before, so it can be captured: an application stops delivering when it
        // pauses on PipeWire, and captions go on by themselves once it plays again.
        switch (mode) {
        case capture::AudioSourceMode::application:
            return "已有一段時間沒有收到這個 App 的音訊（例如它已暫停播放）。再次播放後，字幕會自動繼續。";
        case capture::AudioSourceMode::microphone:
            return "已有一段時間沒有收到麥克風的音訊。請確認裝置仍正常連接、未被其他 App 獨佔。";
        case capture::AudioSourceMode::allSystemAudio: break;
        }
        return "已有一段時間沒有收到系統音訊。請確認輸出裝置正常。";
    }
    switch (mode) {
    case capture::AudioSourceMode::application:
        // Its own stream is on the server, paused or delivering nothing: it can be captured and
        // has not played yet.
        if (streamShown)
            return "尚未收到這個 App 的音訊（例如它已暫停播放）。開始播放後，字幕會自動出現。";
        // No "（例如 Safari）" as the example of such an App: that browser does not run on Linux.
        return "尚未收到這個 App "
               "的音訊。若它已經在播放聲音，代表其音訊是由系統輔助程序產生的，無法單獨擷取——請改選「所有系統音訊」。";
    case capture::AudioSourceMode::microphone: return "尚未收到麥克風的音訊。若已在說話，請確認裝置未被其他 App 獨佔。";
    case capture::AudioSourceMode::allSystemAudio: break;
    }
    return "尚未收到系統音訊。請確認輸出裝置正常。";
}

void CaptureController::handleDeviceRecovered(const std::string& newDeviceName)
{
    const auto text = fmt::format("音訊裝置已變更，已自動切換至「{}」繼續擷取。", newDeviceName);
    // The producer and the default-input rebind may both tell of one move: say it once.
    if (model_->statusMessage() == text && model_->overlayNotice() == text)
        return;
    log::info(log::Category::capture, "device event recovered");
    model_->setStatusInformation(text);
    model_->showOverlayNotice(text, false);
}

void CaptureController::handleCaptureInterrupted(const std::string& reason)
{
    log::info(log::Category::capture, "device event interrupted");
    model_->setStatusMessage(reason);
    record(SafeDiagnosticEventCode::sourceInterrupted, SafeDiagnosticSeverity::error);
    model_->setUserWantsCapture(false);
    resetStallRecovery(false);
    model_->showOverlayNotice(fmt::format("{}{}", reason, interruptionSuffix), true);
    auto self = shared_from_this();
    auto stop = [self]() { return self->stopCapture(false); };
    enqueueControlOperation(stop);
}

void CaptureController::handlePipelineRuntimeEvent(const pipeline::PipelineRuntimeEvent& event)
{
    runtime::MainThread::assertCurrent();
    using E = pipeline::PipelineRuntimeEvent;
    if (const auto* failed = std::get_if<E::ProviderFailed>(&event.value)) {
        if (failed->failure.stage == models::ModelStage::translation) {
            const auto failure = runtimeTranslationFailure(failed->failure);
            presentProviderFailure(failure, std::nullopt);
            model_->setSessionTranslationFailure(failure);
            const auto text = fmt::format("翻譯已停止；原文字幕會繼續顯示。{}", failure.userMessage);
            model_->setStatusMessage(text);
            model_->showOverlayNotice(text, false);
        } else {
            presentProviderFailure(failed->failure, std::nullopt);
            handleCaptureInterrupted(failed->failure.userMessage);
        }
    } else if (const auto* interrupted = std::get_if<E::CaptureInterrupted>(&event.value)) {
        handleCaptureInterrupted(interrupted->reason);
    } else if (const auto* stalled = std::get_if<E::TranscriptionStalled>(&event.value)) {
        handleStallReport(stalled->report);
    } else if (const auto* availability = std::get_if<E::SourceAudioAvailability>(&event.value)) {
        handleSourceAudioAvailability(availability->hasAudio, availability->sessionID, availability->fellSilent,
                                      availability->streamShown, availability->unrouted);
    }
}

void CaptureController::handleSourceAudioAvailability(bool hasAudio, const platform::Uuid& sessionID, bool fellSilent,
                                                      bool streamShown, bool unrouted)
{
    const auto& snapshot = model_->activeModelSnapshot();
    if (!snapshot || snapshot->sessionID() != sessionID)
        return;
    if (hasAudio) {
        model_->clearStatusMessageIfEqual(noAudioHintText(false));
        model_->clearStatusMessageIfEqual(noAudioHintText(false, true));
        model_->clearStatusMessageIfEqual(noAudioHintText(true));
        model_->clearStatusMessageIfEqual(unroutedSourceHint);
        return;
    }
    // Neither a pause nor a silent device: the server's routing, whatever the source.
    if (unrouted) {
        model_->setStatusMessage(unroutedSourceHint);
        record(SafeDiagnosticEventCode::sourceProducedNoAudio, SafeDiagnosticSeverity::warning);
        return;
    }
    // A pause is ordinary use, also one from before the start: told as information, with
    // nothing to report.
    if (fellSilent || streamShown)
        model_->setStatusInformation(noAudioHintText(fellSilent, streamShown));
    else
        model_->setStatusMessage(noAudioHintText(false));
    record(SafeDiagnosticEventCode::sourceProducedNoAudio, SafeDiagnosticSeverity::warning);
}

// ---- Quit ----

runtime::Awaitable<bool> CaptureController::stopCaptureBeforeUpdate()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    model_->setUserWantsCapture(false);
    resetStallRecovery(false);
    auto stop = [self]() { return self->stopCapture(true); };
    auto stopTask = enqueueControlOperation(stop);
    TerminationPreparationRace race;
    using Outcome = TerminationPreparationRace::Outcome;
    auto main = model_->mainExecutor();
    runtime::Task<void>::spawn(main, [race, stopTask]() -> runtime::Awaitable<void> {
        try {
            auto waiting = stopTask.value();
            co_await std::move(waiting);
        } catch (...) {
        }
        race.finish(Outcome::stopCompleted);
    });
    auto clock = model_->clock();
    const auto deadline = runtime::durationFromSeconds(dependencies_.terminationStopDeadlineSeconds);
    auto deadlineTask = runtime::Task<void>::spawn(main, [race, clock, deadline]() -> runtime::Awaitable<void> {
        auto sleeping = clock->sleepFor(deadline);
        co_await std::move(sleeping);
        race.finish(Outcome::deadlineReached);
    });
    auto waiting = race.wait();
    const auto outcome = co_await std::move(waiting);
    deadlineTask.cancel();
    co_return outcome == Outcome::stopCompleted;
}

runtime::Awaitable<void> CaptureController::stopScreenTranslationForQuit()
{
    auto self = shared_from_this();
    auto screen = dependencies_.screenTranslation;
    if (!screen)
        co_return;
    const auto remembered = screen->chain();
    screen->stop();
    auto clock = model_->clock();
    const double seconds = dependencies_.screenTranslationWaitSeconds;
    std::function<void()> onTimeout;
    if (const auto after = screen->chain()) {
        auto waiting = core::BoundedWait::value<void>(*clock, seconds, onTimeout, after->value());
        (void)co_await std::move(waiting);
    }
    if (remembered) {
        auto waiting = core::BoundedWait::value<void>(*clock, seconds, onTimeout, remembered->value());
        (void)co_await std::move(waiting);
    }
}

runtime::Awaitable<bool> CaptureController::prepareForQuit()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    model_->setTerminationRequested(true);
    // A start still reading its key would hold the stop, and so the quit, until the keyring's
    // dialog is answered, whether or not it is past its deadline yet.
    if (dependencies_.endKeyringWaits)
        dependencies_.endKeyringWaits();
    auto child =
        runtime::Task<void>::spawn(model_->mainExecutor(), [self]() { return self->stopScreenTranslationForQuit(); });
    auto stopping = stopCaptureBeforeUpdate();
    const bool stopped = co_await std::move(stopping);
    try {
        auto waiting = child.value();
        co_await std::move(waiting);
    } catch (...) {
    }
    co_return stopped;
}

}  // namespace velmora::state
