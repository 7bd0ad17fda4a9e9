#include "state/records/failure_texts.hpp"

#include "state/records/keyring_problem.hpp"
#include "state/records/provider_failure_presentation.hpp"

#include <fmt/format.h>

namespace velmora::state {

using core::SafeSourceFailureCategory;
using Issue = models::DirectionCompatibilityIssue;

LanguageDirectionGatePresentation makeLanguageDirectionGatePresentation(const Issue& issue)
{
    LanguageDirectionGatePresentation presentation{issue, {}, {}, {}};
    if (const auto* selected = std::get_if<Issue::UnsupportedBySelectedModel>(&issue.value)) {
        presentation.message = fmt::format(
            "目前選用的{}"
            "模型不支援此語言方向。請改選支援此方向的模型，或改回相容的語言方向；系統不會自動改用其他模型。",
            stageLabel(selected->stage));
        presentation.primaryActionLabel = "前往模型設定";
        presentation.secondaryActionLabel = "調整語言方向";
    } else if (std::holds_alternative<Issue::UnsupportedByAllModels>(issue.value)) {
        presentation.message =
            "目前沒有任何已設定的模型支援此語言方向。請前往模型設定新增支援此方向的模型，或改選其他語言方向。";
        presentation.primaryActionLabel = "前往模型設定";
        presentation.secondaryActionLabel = "調整語言方向";
    } else {
        presentation.message = "此語言方向的語言資產尚未就緒。請在語言設定完成下載後再開始字幕。";
        presentation.primaryActionLabel = "開啟語言設定";
    }
    return presentation;
}

std::string captureFailureMessage(SafeSourceFailureCategory category, const capture::AudioSourceSelection& selection)
{
    const bool microphone = selection.mode() == capture::AudioSourceMode::microphone;
    switch (category) {
    case SafeSourceFailureCategory::permissionRequired:
        return microphone ? "尚未取得麥克風權限。" : "尚未取得系統音訊錄製權限。";
    case SafeSourceFailureCategory::sourceUnavailable:
    case SafeSourceFailureCategory::sourceIdentityChanged:
        return microphone ? "選定的麥克風已不可用（可能已拔除或被停用）。請重新選擇輸入裝置後再開始。"
                          : "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。";
    case SafeSourceFailureCategory::catalogRefreshFailed: return "來源清單更新失敗，請重新整理後再試。";
    case SafeSourceFailureCategory::audioServerUnavailable:
        return "音訊伺服器（PipeWire 或 "
               "PulseAudio）無法連線或沒有回應。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。";
    case SafeSourceFailureCategory::captureInterrupted: return "擷取在啟動過程中被系統事件中斷，請重新按「開始字幕」。";
    case SafeSourceFailureCategory::unsupportedSource: return "此來源目前尚未支援。";
    case SafeSourceFailureCategory::captureStartFailed:
    case SafeSourceFailureCategory::switchTimedOut:
    case SafeSourceFailureCategory::switchFailed:
    case SafeSourceFailureCategory::unknownSafeFailure: break;
    }
    return "音訊擷取啟動失敗，請稍後重試；若持續發生，請重新啟動 App。";
}

std::optional<std::string> keyUnreadableText(std::optional<platform::keychain::KeychainFailureCause> cause,
                                             std::string_view retry)
{
    using Cause = platform::keychain::KeychainFailureCause;
    switch (cause.value_or(Cause::other)) {
    case Cause::unavailable:
        return fmt::format("找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。"
                           "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後，{}。",
                           retry);
    case Cause::lockedOrUnresponsive:
        return fmt::format("系統金鑰圈已鎖定或沒有回應，無法讀取所選模型的 API 金鑰。請解鎖金鑰圈後，{}。", retry);
    case Cause::doesNotOpen: return std::string(keyDoesNotOpenText);
    case Cause::keyringBeingMade:
        // The read waited behind a save whose keyring dialog is still open: nothing is locked.
        return fmt::format("系統金鑰圈建立新金鑰圈的對話框仍開著，無法讀取所選模型的 API 金鑰。"
                           "請在金鑰圈的對話框中為新的金鑰圈設定密碼後，{}。",
                           retry);
    case Cause::notMade:  // only a save makes anything in the keyring
    case Cause::other: break;
    }
    return std::nullopt;
}

std::string keyUnreadableBeforeStartText(platform::keychain::KeychainFailureCause cause)
{
    if (auto text = keyUnreadableText(cause, "再按「開始字幕」"))
        return *text;
    return "所選模型的憑證不可用，請更新設定後再試。";
}

std::string_view keyUnreadableStatusWord(platform::keychain::KeychainFailureCause cause)
{
    using Cause = platform::keychain::KeychainFailureCause;
    switch (cause) {
    case Cause::doesNotOpen: return "API 金鑰無法開啟";
    case Cause::unavailable: return "找不到系統金鑰圈";
    case Cause::lockedOrUnresponsive: return "系統金鑰圈已鎖定";
    case Cause::notMade:
    case Cause::keyringBeingMade:
    case Cause::other: break;
    }
    return "無法讀取 API 金鑰";
}

std::optional<std::string> resolverFailureStatusText(const models::SessionEngineResolverError& error)
{
    using Case = models::SessionEngineResolverError::Case;
    if (error.errorCase() == Case::credentialUnavailable)
        if (auto text = keyUnreadableText(error.credentialCause(), "再按「開始字幕」"))
            return text;
    switch (error.errorCase()) {
    case Case::providerFailure: return std::nullopt;
    case Case::documentNotReady:
    case Case::selectionInvalid: return "模型設定不可用，請開啟模型設定確認選擇後再試。";
    case Case::profileUnavailable:
    case Case::preflightUnavailable: return "所選模型目前不可用，請確認設定或恢復本機預設。";
    case Case::credentialUnavailable: return "所選模型的憑證不可用，請更新設定後再試。";
    case Case::consentRequired: return "所選雲端模型尚未取得處理同意，請確認設定後再試。";
    case Case::screenContentConsentRequired: return "畫面文字的雲端傳送同意尚未取得，請從畫面翻譯控制面板重新確認。";
    case Case::sessionIdentityMismatch: return "模型工作階段初始化失敗，請重新開始。";
    }
    return "模型設定不可用，請開啟模型設定確認選擇後再試。";
}

}  // namespace velmora::state
