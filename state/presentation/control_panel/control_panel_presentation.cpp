#include "state/presentation/control_panel/control_panel_presentation.hpp"

#include "state/records/failure_texts.hpp"
#include "state/records/keyring_problem.hpp"

#include <algorithm>

namespace velmora::state::panel {

using engines::apple::AssetFailureReason;
using engines::apple::ModelAssetState;
using engines::apple::ModelReadinessState;
using Kind = ScreenTranslationState::Kind;

std::string_view rawValue(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::display: return "display";
    case SettingsTab::language: return "language";
    case SettingsTab::usage: return "usage";
    case SettingsTab::updates: return "updates";
    }
    return "display";
}

std::optional<SettingsTab> settingsTabFromRawValue(std::string_view raw)
{
    for (auto tab : {SettingsTab::display, SettingsTab::language, SettingsTab::usage, SettingsTab::updates})
        if (rawValue(tab) == raw)
            return tab;
    return std::nullopt;
}

bool isScreenTranslationRunning(const std::optional<ScreenTranslationState>& state)
{
    if (!state)
        return false;
    return state->kind == Kind::active ||
        (state->kind == Kind::paused && !state->pauseReasons.contains(ScreenPauseReason::system));
}

CaptureActivity captureActivity(bool isCapturing, bool screenTranslationRunning)
{
    if (isCapturing && screenTranslationRunning)
        return {"語音字幕、畫面翻譯擷取中", ControlStatusTone::success};
    if (isCapturing)
        return {"語音字幕擷取中", ControlStatusTone::success};
    if (screenTranslationRunning)
        return {"畫面翻譯擷取中", ControlStatusTone::success};
    return {"待命", ControlStatusTone::neutral};
}

namespace {

ModelReadinessPresentation preparing(double progress)
{
    return {"模型準備中", "首次使用可能需要下載模型資產", "arrow.down.circle", ControlStatusTone::neutral, progress};
}

ModelReadinessPresentation ready()
{
    return {"模型已就緒", std::nullopt, "checkmark.circle", ControlStatusTone::success, std::nullopt};
}

bool isFailedWith(const ModelAssetState& state, AssetFailureReason::Kind kind)
{
    return state.isFailed() && state.reason.kind == kind;
}

}  // namespace

ModelReadinessPresentation modelReadinessPresentation(const std::optional<ModelReadinessState>& readiness,
                                                      const ModelAssetState& assets)
{
    if (readiness) {
        switch (readiness->kind) {
        case ModelReadinessState::Kind::preparing: return preparing(readiness->progress);
        case ModelReadinessState::Kind::blocked:
            return {"模型尚未就緒", readiness->reason, "exclamationmark.triangle", ControlStatusTone::warning,
                    std::nullopt};
        case ModelReadinessState::Kind::ready: return ready();
        }
    }
    switch (assets.kind) {
    case ModelAssetState::Kind::notReady: return preparing(assets.progress);
    case ModelAssetState::Kind::failed:
        return {"模型準備失敗", assets.reason.userMessage(), "exclamationmark.triangle", ControlStatusTone::error,
                std::nullopt};
    case ModelAssetState::Kind::ready: return ready();
    }
    return ready();
}

ModelReadinessPresentation keyDoesNotOpenReadiness()
{
    return {"所選模型的 API 金鑰無法開啟", std::string(keyDoesNotOpenText), "exclamationmark.triangle",
            ControlStatusTone::warning, std::nullopt};
}

ModelReadinessPresentation keyUnreadableReadiness(platform::keychain::KeychainFailureCause cause)
{
    if (cause == platform::keychain::KeychainFailureCause::doesNotOpen)
        return keyDoesNotOpenReadiness();
    return {"無法讀取所選模型的 API 金鑰", state::keyUnreadableBeforeStartText(cause), "exclamationmark.triangle",
            ControlStatusTone::warning, std::nullopt};
}

ModelReadinessPresentation modelCardPresentation(const ModelReadinessPresentation& readiness,
                                                 const std::optional<std::string>& providerFailureMessage,
                                                 bool waitingForKeyring, bool keyringBeingMade)
{
    if (providerFailureMessage)
        return {"模型無法使用", providerFailureMessage, "exclamationmark.triangle.fill", ControlStatusTone::error,
                std::nullopt};
    // The key is not read yet: the model is not ready, and nothing is wrong either (the person is
    // asked to unlock), told in the status line's own words and symbol.
    if (waitingForKeyring)
        return {"模型尚未就緒", std::string(keyringBeingMade ? keyringBeingMadeWaitText : keyringWaitText), "lock",
                ControlStatusTone::neutral, std::nullopt};
    return readiness;
}

std::optional<std::string> modelCardFailureMessage(const std::optional<std::string>& activeFailureMessage,
                                                   const std::optional<std::string>& sessionTranslationFailureMessage,
                                                   bool failedModelStillInUse)
{
    if (activeFailureMessage)
        return activeFailureMessage;
    return failedModelStillInUse ? sessionTranslationFailureMessage : std::nullopt;
}

ControlStatusRecoveryAction readinessRecoveryAction(const ReadinessRecoveryInputs& inputs)
{
    // Its text, shown first, sends the person to the language settings: another direction mends
    // it, and the model settings may offer no other speech model.
    const bool speechUnsupported = inputs.hasReadinessCoordinator
        ? inputs.speechLanguageUnsupported
        : isFailedWith(inputs.assetState, AssetFailureReason::Kind::speechLocaleUnsupported);
    if (speechUnsupported)
        return ControlStatusRecoveryAction::chooseOtherLanguage;
    const bool pairMissing = inputs.hasReadinessCoordinator
        ? inputs.needsTranslationPairDownload
        : isFailedWith(inputs.assetState, AssetFailureReason::Kind::translationPairNotInstalled);
    if (pairMissing)
        return ControlStatusRecoveryAction::openLanguageSettings;
    const bool retryable = inputs.hasReadinessCoordinator
        ? inputs.hasRetryableAssetFailure
        : inputs.assetState.isFailed() && inputs.assetState.reason.mendedByRetry();
    if (retryable)
        return ControlStatusRecoveryAction::retryAssets;
    return ControlStatusRecoveryAction::openModelSettings;
}

std::optional<ControlStatusRecoveryAction> keyUnreadableRecoveryAction(platform::keychain::KeychainFailureCause cause)
{
    // Nothing in Velmora starts a Secret Service or unlocks the keyring: the model settings mend
    // neither. The text says what the person does, then 開始字幕.
    using Cause = platform::keychain::KeychainFailureCause;
    if (cause == Cause::unavailable || cause == Cause::lockedOrUnresponsive)
        return std::nullopt;
    return ControlStatusRecoveryAction::openModelSettings;
}

bool selectionAllowsStart(const std::optional<SourceStatusReading>& selectionStatus)
{
    return !selectionStatus || !selectionStatus->needsChoice;
}

namespace {

std::optional<std::string> withWords(const std::optional<std::string>& text)
{
    if (!text || text->find_first_not_of(" \t\n") == std::string::npos)
        return std::nullopt;
    return text;
}

ControlStatusPresentation firstMatchingRule(const StatusInputs& in)
{
    using T = ControlStatusTone;
    const bool canStart = in.canStartCapture && selectionAllowsStart(in.selectionStatus);
    if (in.providerFailureMessage)
        return {"模型無法使用", in.providerFailureMessage, "exclamationmark.triangle.fill", T::error,
                ControlStatusRecoveryAction::openModelSettings};
    // Before the switch's own line: what the start waits for is the person's answer to the keyring.
    if (in.waitingForKeyring && in.keyringBeingMade)
        return {std::string(keyringBeingMadeWaitText),
                "字幕會在金鑰圈建立後開始。請在金鑰圈的對話框中為新的金鑰圈設定密碼；按「停止字幕」可停止等待。",
                "lock", T::neutral, std::nullopt};
    if (in.waitingForKeyring)
        return {std::string(keyringWaitText),
                "字幕會在金鑰圈解鎖後開始。請在金鑰圈的對話框中解鎖；按「停止字幕」可停止等待。", "lock", T::neutral,
                std::nullopt};
    if (in.switchStatus && (in.switchStatus->isInProgress || in.switchStatus->isStopped))
        return {in.switchStatus->text, std::nullopt, in.switchStatus->symbolName,
                in.switchStatus->isStopped ? T::error : T::neutral, std::nullopt};
    if (const auto message = withWords(in.statusMessage))
        return {*message, std::nullopt, "info.circle", in.statusMessageIsInformation ? T::neutral : T::warning,
                std::nullopt};
    // Captions that lag on a busy computer are no fault to report: the line stays, and says why.
    if (in.isCapturing)
        return {"擷取中——字幕顯示於浮動視窗", in.captionLagNotice, "waveform", T::success, std::nullopt};
    const auto& readiness = in.readiness;
    const bool problem = readiness.tone == T::warning || readiness.tone == T::error;
    if (readiness.progress || problem) {
        std::optional<ControlStatusRecoveryAction> action;
        if (problem)
            action = in.keyUnreadable ? keyUnreadableRecoveryAction(*in.keyUnreadable)
                                      : readinessRecoveryAction(in.recovery);
        return {readiness.title, readiness.detail, readiness.symbolName, readiness.tone, action};
    }
    if (in.selectionStatus && in.selectionStatus->requiresAttention)
        return {in.selectionStatus->text, std::nullopt, in.selectionStatus->symbolName, T::warning, std::nullopt};
    if (in.screenTranslationRunning)
        return {"畫面翻譯擷取中——譯文覆蓋在所選區域上",
                canStart ? std::optional<std::string>("可以開始字幕") : std::nullopt, "viewfinder", T::success,
                std::nullopt};
    if (canStart)
        return {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt};
    if (!in.selectionStatus || in.selectionStatus->isAvailable)
        return {"請完成必要設定後再開始", std::nullopt, "info.circle", T::neutral, std::nullopt};
    // A source still to be chosen (none yet, or the chosen one has gone, as an App that quit) is
    // the person's next step, not a fault: nothing to report.
    return {in.selectionStatus->text, std::nullopt, in.selectionStatus->symbolName,
            in.selectionStatus->needsChoice ? T::neutral : T::warning, std::nullopt};
}

}  // namespace

ControlStatusPresentation statusPresentation(const StatusInputs& in)
{
    auto status = firstMatchingRule(in);
    status.detail = withWords(status.detail);
    return status;
}

StatusBlockRows statusBlockRows(const ControlStatusPresentation& status)
{
    const bool line = withWords(status.text).has_value();
    return {line, withWords(status.detail).has_value(), status.recoveryAction.has_value()};
}

std::string statusAccessibilityValue(const ControlStatusPresentation& status)
{
    if (!status.detail)
        return status.text;
    return joinedForAccessibility({status.text, *status.detail});
}

std::vector<ButtonText> recoveryButtons(const std::optional<ControlStatusRecoveryAction>& action)
{
    if (!action)
        return {};
    switch (*action) {
    case ControlStatusRecoveryAction::retryAssets:
        return {{std::string(retryAssetsTitle), "重新準備目前選定的本機模型資產", "control.status.retryAssets"}};
    case ControlStatusRecoveryAction::openModelSettings:
        return {{std::string(repairTitle), "開啟模型設定", "control.status.openModelSettings"}};
    case ControlStatusRecoveryAction::openLanguageSettings:
        return {{std::string(recheckTitle), "重新查詢模型資產的安裝狀態", "control.status.recheckAssets"},
                {std::string(downloadLanguagePackTitle), "開啟語言設定以下載翻譯語言包",
                 "control.status.openLanguageSettings"}};
    case ControlStatusRecoveryAction::chooseOtherLanguage:
        return {{std::string(repairTitle), "開啟語言設定以改選語言方向", "control.status.chooseOtherLanguage"}};
    }
    return {};
}

bool offersCurrentIssueReport(ControlStatusTone tone)
{
    return tone == ControlStatusTone::warning || tone == ControlStatusTone::error;
}

diagnostics::ReportIssueContext currentIssueContext(bool hasProviderFailure, bool assetPreparationFailed,
                                                    bool isCapturing)
{
    using C = diagnostics::ReportIssueContext;
    if (hasProviderFailure)
        return C::modelFailure;
    if (assetPreparationFailed && !isCapturing)
        return C::assetFailure;
    return C::currentStatus;
}

std::optional<diagnostics::SafeDiagnosticEventCode> updateFailureEventCode(std::string_view stage)
{
    using C = diagnostics::SafeDiagnosticEventCode;
    if (stage == "check")
        return C::updateCheckFailed;
    if (stage == "download")
        return C::updateDownloadFailed;
    if (stage == "verify")
        return C::updateVerificationFailed;
    if (stage == "install")
        return C::updateInstallFailed;
    return std::nullopt;
}

CaptioningLook captioningLook(bool isCapturing, bool canStartCapture, const std::string& statusText,
                              bool waitingForKeyring, bool keyringBeingMade)
{
    if (waitingForKeyring && !isCapturing)
        return {"等待金鑰圈",
                "lock",
                ControlStatusTone::neutral,
                "停止字幕",
                "stop.fill",
                true,
                true,
                keyringBeingMade ? "停止等待建立金鑰圈" : "停止等待金鑰圈解鎖"};
    if (isCapturing)
        return {"擷取中", "waveform", ControlStatusTone::success, "停止字幕", "stop.fill",
                true,     true,       "停止目前字幕工作階段"};
    return {"待命",
            "circle.dashed",
            ControlStatusTone::neutral,
            "開始字幕",
            "play.fill",
            canStartCapture,
            false,
            canStartCapture ? std::string("開始新的字幕工作階段") : statusText};
}

std::string voicePipelineSourceText(const std::optional<std::string>& pickerSummary, core::AudioSource selected)
{
    if (pickerSummary)
        return *pickerSummary;
    return selected == core::AudioSource::microphone ? "麥克風" : "系統音訊";
}

std::string voicePipelineAccessibilityValue(const CaptioningLook& look, const std::string& sourceText)
{
    return look.stateText + "。音訊來源：" + sourceText;
}

std::string languageDirectionText(const std::string& sourceName, const std::string& targetName)
{
    return sourceName + " → " + targetName;
}

std::string modelStageLine(bool forNextSession, const std::string& transcriptionName,
                           const std::string& translationName)
{
    return std::string(forNextSession ? "下次啟動時使用" : "本次使用") + "：語音 " + transcriptionName + " · 翻譯 " +
        translationName;
}

std::optional<std::string> modelStageText(bool isCapturing, const ModelStageNames& active,
                                          const ModelStageNames& selected)
{
    if (isCapturing && active.transcription && active.translation)
        return modelStageLine(false, *active.transcription, *active.translation);
    if (selected.transcription && selected.translation)
        return modelStageLine(true, *selected.transcription, *selected.translation);
    return std::nullopt;
}

std::string modelSummaryAccessibilityValue(const ModelReadinessPresentation& readiness,
                                           const std::optional<std::string>& stageText, bool selectionDiffers)
{
    std::vector<std::string> pieces{readiness.title};
    if (stageText)
        pieces.push_back(*stageText);
    if (readiness.detail)
        pieces.push_back(*readiness.detail);
    if (selectionDiffers)
        pieces.emplace_back(nextSessionNote);
    return joinedForAccessibility(pieces);
}

std::string screenBlockReasonText(ScreenBlockReason reason)
{
    switch (reason) {
    case ScreenBlockReason::sourceLanguageUnsupported: return "來源語言不支援";
    case ScreenBlockReason::translationAssetsNotReady: return "翻譯語言包未就緒";
    case ScreenBlockReason::translationModelUnavailable: return "所選翻譯模型無法使用";
    case ScreenBlockReason::screenCloudConsentMissing: return "需要畫面內容同意";
    case ScreenBlockReason::displayUnavailable: return "所在螢幕不存在";
    case ScreenBlockReason::captureUnavailable: return "畫面擷取暫時無法使用";
    case ScreenBlockReason::screenRecordingPermissionRevoked: return "螢幕錄製權限已撤銷";
    }
    return {};
}

ScreenStatusPresentation screenStatusPresentation(const ScreenTranslationState& state)
{
    using T = ControlStatusTone;
    switch (state.kind) {
    case Kind::paused: return {"已暫停", "pause.circle", T::warning};
    case Kind::blocked: return {screenBlockReasonText(state.blockReason), "exclamationmark.triangle", T::warning};
    case Kind::idle: return {"待命", "circle.dashed", T::neutral};
    case Kind::awaitingConsent: return {"等待同意", "checkmark.shield", T::neutral};
    case Kind::awaitingPermission: return {"等待螢幕錄製權限", "lock.circle", T::neutral};
    case Kind::permissionBlocked: return {"需要螢幕錄製權限", "lock.circle", T::warning};
    case Kind::selecting: return {"等待框選", "rectangle.dashed", T::neutral};
    case Kind::active: return {"擷取中", "viewfinder", T::success};
    }
    return {};
}

ScreenToggle screenToggle(const ScreenTranslationState& state)
{
    switch (state.kind) {
    case Kind::paused:
    case Kind::awaitingPermission:
    case Kind::selecting:
    case Kind::active: return {"停止畫面翻譯", "stop.fill", ScreenToggleOperation::stop};
    case Kind::blocked:
    case Kind::idle:
    case Kind::awaitingConsent:
    case Kind::permissionBlocked: break;
    }
    return {"開始畫面翻譯", "play.fill", ScreenToggleOperation::start};
}

std::string screenDisplayName(std::string_view productName, std::size_t position)
{
    const auto first = productName.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return "螢幕 " + std::to_string(position);
    const auto last = productName.find_last_not_of(" \t");
    return std::string(productName.substr(first, last - first + 1));
}

std::string screenRegionText(const std::optional<std::uint32_t>& displayID,
                             const std::optional<std::string>& screenName)
{
    if (!displayID)
        return "尚未選擇";
    if (screenName && !screenName->empty())
        return *screenName + "（" + std::to_string(*displayID) + "）";
    return "所在螢幕 " + std::to_string(*displayID);
}

std::string screenStatusAccessibilityValue(const ScreenStatusPresentation& status, const std::string& regionText)
{
    return status.text + "。所在螢幕：" + regionText;
}

ScreenSectionElements screenSectionElements(const ScreenSectionInputs& in)
{
    ScreenSectionElements shown;
    shown.screenConsentCard = in.isPresentingScreenConsent;
    shown.cloudConsentCard = in.isPresentingCloudConsent;
    shown.reportIssue =
        in.state.kind == Kind::blocked && in.state.blockReason != ScreenBlockReason::screenCloudConsentMissing;
    shown.guidance = in.hasStatusMessage;
    shown.usageBlock = in.usage.sessionLimit >= 1;
    shown.usageActions = shown.usageBlock && in.state.isPausedFor(ScreenPauseReason::usage);
    shown.continueButton = shown.usageActions && in.usage.requestsThisSession < in.usage.sessionLimit;
    shown.revokeButton = in.storedCloudConsent;
    return shown;
}

std::string screenUsageLine(const ScreenCloudUsageCounts& usage)
{
    return "雲端請求：本工作階段 " + std::to_string(usage.requestsThisSession) + "／" +
        std::to_string(usage.sessionLimit) + "，最近一分鐘 " + std::to_string(usage.requestsThisMinute) + "／" +
        std::to_string(usage.minuteLimit);
}

std::string screenCloudUsageAccessibilityValue(const ScreenCloudUsageCounts& u, bool pausedForUsage)
{
    const auto n = [](std::int64_t value) { return std::to_string(value); };
    std::string value = "本工作階段已送出 " + n(u.requestsThisSession) + " 次，上限 " + n(u.sessionLimit) + " 次，";
    value += "尚可送出 " + n(std::max<std::int64_t>(u.sessionLimit - u.requestsThisSession, 0)) +
        " 次；最近一分鐘已送出 " + n(u.requestsThisMinute) + " 次，";
    value += "上限 " + n(u.minuteLimit) + " 次，尚可送出 " +
        n(std::max<std::int64_t>(u.minuteLimit - u.requestsThisMinute, 0)) + " 次";
    if (pausedForUsage)
        value += "。已達上限，畫面翻譯已暫停送出";
    return value;
}

bool screenWantsPanelClosed(const ScreenTranslationState& state, bool hasPresentedOwnSurfaces)
{
    if (state.kind == Kind::paused || state.kind == Kind::selecting || state.kind == Kind::active)
        return true;
    return hasPresentedOwnSurfaces;
}

const ConsentCardText& screenConsentCard()
{
    static const ConsentCardText card{"開始前先確認畫面讀取",
                                      "畫面翻譯只讀取你框選的區域；停止、鎖定或睡眠時會立即停止讀取。", "允許畫面讀取",
                                      "control.screenTranslation.screenConsent"};
    return card;
}

const ConsentCardText& cloudConsentCard()
{
    static const ConsentCardText card{"允許畫面文字送往雲端翻譯？",
                                      "只有框內辨識出的文字會送往目前選擇的雲端翻譯服務；這份同意與語音內容分開。",
                                      "同意傳送畫面文字", "control.screenTranslation.cloudConsent"};
    return card;
}

std::vector<MoreMenuEntry> moreMenuEntries(bool hasUpdateCoordinator, bool isCheckInProgress)
{
    using A = MoreMenuAction;
    const MoreMenuEntry divider{true, {}, {}, {}, A::reportIssue, true};
    std::vector<MoreMenuEntry> entries{
        {false, "回報問題", "exclamationmark.bubble", "control.report-issue", A::reportIssue, true},
        divider,
        {false, "說明", "questionmark.circle", "control.help", A::help, true},
        {false, "關於Velmora", "info.circle", "control.about", A::about, true},
        {false, "改版資訊", "list.bullet.rectangle", "control.release-notes", A::releaseNotes, true},
    };
    if (hasUpdateCoordinator) {
        entries.push_back(divider);
        entries.push_back({false, "檢查更新\u22EF", "arrow.triangle.2.circlepath", "control.check-for-updates",
                           A::checkForUpdates, !isCheckInProgress});
    }
    entries.push_back(divider);
    entries.push_back({false, "結束Velmora", "power", "control.quit", A::quit, true});
    return entries;
}

const std::vector<FooterButton>& footerButtons()
{
    static const std::vector<FooterButton> buttons{
        {"設定", "gearshape", "control.settings"},
        {"歷史", "clock.arrow.circlepath", "control.history"},
        {"更多", "ellipsis.circle", "control.more"},
    };
    return buttons;
}

const std::vector<std::string_view>& panelSymbolNames()
{
    static const std::vector<std::string_view> names{
        "captions.bubble",
        "exclamationmark.triangle",
        "exclamationmark.triangle.fill",
        "info.circle",
        "waveform",
        "checkmark.circle",
        "arrow.down.circle",
        "circle.dashed",
        "play.fill",
        "stop.fill",
        "character.bubble",
        "speaker.wave.2",
        "chevron.right",
        "text.viewfinder",
        "pause.circle",
        "checkmark.shield",
        "lock.circle",
        "rectangle.dashed",
        "viewfinder",
        "gearshape",
        "clock.arrow.circlepath",
        "ellipsis.circle",
        "exclamationmark.bubble",
        "questionmark.circle",
        "list.bullet.rectangle",
        "arrow.triangle.2.circlepath",
        "power",
        // The source picker's statuses, which the status line shows.
        "stop.circle",
        "clock",
        "arrow.clockwise",
        "arrow.clockwise.circle",
    };
    return names;
}

namespace {

// A path as the person reads it: inside their home, from "~".
std::string shownPath(std::string_view path, std::string_view home)
{
    std::string shown(path);
    if (!home.empty() && shown.starts_with(home) && shown.size() > home.size() && shown[home.size()] == '/')
        shown = "~" + shown.substr(home.size());
    return shown;
}

}  // namespace

SettingsReadNotice settingsReadNotice(SettingsReadProblem problem, std::string_view keptAt, std::string_view home)
{
    const auto where = shownPath(keptAt, home);
    switch (problem) {
    case SettingsReadProblem::damagedEntries:
        return {"部分設定無法讀取",
                "設定檔有部分內容損毀，這些設定暫用預設值；損毀的內容照原樣保留在設定檔中：\n" + where};
    case SettingsReadProblem::unreadable:
        return {"無法讀取設定", "設定檔已損毀，這次啟動的設定都改用預設值。原檔已保留在：\n" + where};
    case SettingsReadProblem::readFailed: break;
    }
    return {"無法讀取設定", "無法開啟設定檔，設定都改用預設值，這次的變更也不會儲存。檔案未更動，仍在：\n" + where};
}

std::string settingsNotSavedMessage(SettingsWriteDelay delay)
{
    switch (delay) {
    case SettingsWriteDelay::heldByAnotherProgram: break;
    case SettingsWriteDelay::writeFailed:
        return "變更在這次執行中已經生效，但寫入設定檔時發生錯誤，所以設定檔沒有儲存。Velmora 會自動重試，"
               "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更不會保留。";
    case SettingsWriteDelay::stillWriting:
        return "變更在這次執行中已經生效，但設定檔寫入了很久還沒有完成，磁碟可能忙碌或沒有回應。Velmora 會等它完成，"
               "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更可能不會保留。";
    }
    return "變更在這次執行中已經生效，但設定檔暫時無法寫入，可能有其他程式正在使用。Velmora 會自動重試，"
           "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更不會保留。";
}

std::string settingsNotSavedMessage(std::string_view refusedFolder, std::string_view home)
{
    return "變更在這次執行中已經生效，但 Velmora 不會寫入其他使用者也能更改的資料夾，"
           "所以設定檔沒有儲存。這個資料夾是：\n" +
        shownPath(refusedFolder, home) +
        "\n請把它改成只有你能寫入（例如在終端機執行 chmod 700 加上資料夾路徑）；改好後 Velmora 會自動儲存，"
        "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
}

std::string settingsNotSavedMessage(const SettingsFolderProblem& problem, std::string_view home)
{
    const auto folder = shownPath(problem.folder.string(), home);
    switch (problem.kind) {
    case SettingsFolderProblem::Kind::full: break;
    case SettingsFolderProblem::Kind::readOnly:
        return "變更在這次執行中已經生效，但設定檔所在的資料夾是唯讀的，所以設定檔沒有儲存。這個資料夾是：\n" + folder +
            "\n請讓它可以寫入（例如把它所在的磁碟重新掛載為可寫入）；可以寫入後 Velmora 會自動儲存，"
            "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
    case SettingsFolderProblem::Kind::notWritable:
        return "變更在這次執行中已經生效，但你的帳號沒有寫入設定檔所在資料夾的權限，所以設定檔沒有儲存。"
               "這個資料夾是：\n" +
            folder +
            "\n請讓你的帳號可以寫入它（資料夾是你的時，可以在終端機執行 chmod u+w 加上資料夾路徑）；"
            "可以寫入後 Velmora 會自動儲存，這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
    case SettingsFolderProblem::Kind::movedAway:
        return "變更在這次執行中已經生效，但設定資料夾在 Velmora "
               "執行時被移走或刪除了，所以設定檔沒有儲存。它原本在：\n" +
            folder +
            "\n請把它移回原處；若已刪除，在原處建立一個同名的資料夾。資料夾回到原處後 Velmora 會自動儲存，"
            "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
    case SettingsFolderProblem::Kind::lockNameTaken:
        return "變更在這次執行中已經生效，但設定資料夾裡有一個資料夾佔用了 Velmora 儲存設定時要用的名稱，"
               "所以設定檔沒有儲存。這個資料夾是：\n" +
            folder +
            "\n請把它移到別處或改名；移走後 Velmora 會自動儲存，這則提示就會消失。"
            "在那之前結束 Velmora，這些變更不會保留。";
    }
    return "變更在這次執行中已經生效，但設定檔所在的磁碟已經沒有空間（或你的磁碟配額已用完），所以設定檔沒有儲存。"
           "這個資料夾是：\n" +
        folder +
        "\n請清出一些空間；有空間後 Velmora 會自動儲存，這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
}

}  // namespace velmora::state::panel
