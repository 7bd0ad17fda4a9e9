#include "state/records/provider_failure_presentation.hpp"

#include "models/document/direction_compatibility.hpp"
#include "models/profiles/model_profile.hpp"

#include <fmt/format.h>

namespace velmora::state {

using providers::ModelProviderRecoveryAction;
using providers::ProviderOutcomeCertainty;
using providers::ProviderRetryDisposition;

std::string stageLabel(models::ModelStage stage)
{
    return stage == models::ModelStage::translation ? "翻譯" : "語音識別";
}

namespace {

std::string retrySummary(ProviderRetryDisposition disposition)
{
    switch (disposition) {
    case ProviderRetryDisposition::none: return "本次未執行自動重試。";
    case ProviderRetryDisposition::retryableOnce: return "供應者允許的單次自動重試已用盡。";
    case ProviderRetryDisposition::manualOnly: return "不會自動重試；請由你決定是否再次嘗試。";
    case ProviderRetryDisposition::permanent: return "此錯誤不會自動重試。";
    }
    return "此錯誤不會自動重試。";
}

std::string actionLabel(ModelProviderRecoveryAction action)
{
    switch (action) {
    case ModelProviderRecoveryAction::editProfile: return "修改模型設定";
    case ModelProviderRecoveryAction::replaceCredential: return "更新憑證";
    case ModelProviderRecoveryAction::retryAvailability: return "重新檢查可用性";
    case ModelProviderRecoveryAction::selectDifferentProfile: return "改選其他模型";
    case ModelProviderRecoveryAction::restoreAppleDefault: return "恢復本機預設";
    case ModelProviderRecoveryAction::retrySession: return "重新開始字幕";
    }
    return "重新開始字幕";
}

}  // namespace

providers::ModelProviderFailure runtimeTranslationFailure(providers::ModelProviderFailure failure)
{
    using Code = providers::ModelProviderFailureCode;
    if (failure.stage != models::ModelStage::translation ||
        (failure.code != Code::connectionFailure && failure.code != Code::serviceUnavailable))
        return failure;
    const bool ollama = failure.providerID.rawValue == "ollama.native.v1";
    const std::string_view unreachable = ollama   ? "翻譯無法連線到 Ollama 服務。"
        : failure.code == Code::connectionFailure ? "翻譯無法連線到所選服務。"
                                                  : "翻譯服務目前不可用。";
    failure.userMessage = fmt::format("{}{}", unreachable, restartTranslationStep);
    failure.recoveryAction = ModelProviderRecoveryAction::retrySession;
    failure.retryDisposition = ProviderRetryDisposition::manualOnly;
    failure.isRetryable = true;
    return failure;
}

bool defaultServesDirection(models::ModelStage stage, const core::LanguageDirection& direction,
                            const core::LanguageCatalogSnapshot* catalog)
{
    const auto& builtIn = stage == models::ModelStage::translation ? models::ModelProfile::builtInTranslationSession()
                                                                   : models::ModelProfile::builtInSpeechAnalyzer();
    return models::stageDirectionSupport(builtIn, stage, direction.source, direction.target, catalog).supported;
}

ProviderFailurePresentation makeProviderFailurePresentation(const providers::ModelProviderFailure& failure,
                                                            const std::string& providerLabel,
                                                            const std::string& modelLabel)
{
    const std::string stage = stageLabel(failure.stage);
    const bool unknownAcceptance = failure.outcomeCertainty == ProviderOutcomeCertainty::unknownAcceptance;
    ProviderFailurePresentation presentation;
    presentation.title = fmt::format("{}需要處理", stage);
    presentation.identitySummary = fmt::format("{} · {} · {}", providerLabel, modelLabel, stage);
    presentation.safeCodeSummary = fmt::format("安全錯誤碼：{}", providers::toString(failure.code));
    presentation.retrySummary = retrySummary(failure.retryDisposition);
    if (unknownAcceptance)
        presentation.outcomeSummary = "結果不明：供應者可能已接受請求，但 App 未取得可驗證結果。";
    if (unknownAcceptance || failure.retryDisposition == ProviderRetryDisposition::retryableOnce)
        presentation.billingNotice = "自動重試或結果不明可能產生額外費用；App 無法保證 exactly-once billing。";
    presentation.actionLabel = actionLabel(failure.recoveryAction);
    return presentation;
}

}  // namespace velmora::state
