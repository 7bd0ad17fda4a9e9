#include "providers/failure/model_provider_failure.hpp"

namespace velmora::providers {

using models::ModelStage;
using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;
using Recovery = ModelProviderRecoveryAction;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

ModelProviderFailureTemplate failureTemplate(Category category, ModelStage stage)
{
    struct Row {
        Code code;
        Recovery recovery;
        Retry retry;
        Certainty certainty;
        bool retryable;
        const char* text;
    };
    const Row row = [&]() -> Row {
        switch (category) {
        case Category::credentialMissing:
            return {Code::credentialUnavailable,
                    Recovery::replaceCredential,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "缺少憑證，請設定憑證後再試。"};
        case Category::consentMissing:
            return {Code::consentRequired,
                    Recovery::editProfile,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "尚未取得雲端處理同意，請確認設定後再試。"};
        case Category::endpoint:
            return {Code::boundaryChanged,
                    Recovery::editProfile,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "的服務位址不符合安全限制，請修改設定。"};
        case Category::authentication:
            return {Code::authentication,
                    Recovery::replaceCredential,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "的憑證無法驗證，請替換憑證後再試。"};
        case Category::quota:
            return {Code::quotaExceeded,
                    Recovery::selectDifferentProfile,
                    Retry::none,
                    Certainty::knownFailure,
                    false,
                    "服務目前無法使用，請確認額度或改選其他模型。"};
        case Category::rateLimited:
            return {Code::rateLimited,
                    Recovery::retryAvailability,
                    Retry::manualOnly,
                    Certainty::knownFailure,
                    true,
                    "服務目前受到頻率限制，請稍後重試。"};
        case Category::modelUnavailable:
            return {Code::modelUnavailable,
                    Recovery::selectDifferentProfile,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "找不到所選模型，請檢查模型設定或改選其他模型。"};
        case Category::serviceUnavailable:
        case Category::unavailable:
            return {Code::serviceUnavailable,
                    Recovery::retryAvailability,
                    Retry::manualOnly,
                    Certainty::knownFailure,
                    true,
                    "服務目前不可用，請重試或改選其他模型。"};
        case Category::outcomeUnknown:
            return {Code::outcomeUnknown,
                    Recovery::retrySession,
                    Retry::manualOnly,
                    Certainty::unknownAcceptance,
                    true,
                    "服務結果不明，請重新開始以確認狀態。"};
        case Category::network:
            return {Code::connectionFailure,
                    Recovery::retrySession,
                    Retry::manualOnly,
                    Certainty::knownFailure,
                    true,
                    "無法連線到所選服務，請檢查連線後重試。"};
        case Category::timeout:
            return {Code::timedOut, Recovery::retryAvailability, Retry::manualOnly, Certainty::unknownAcceptance,
                    true,           "服務回應逾時，請稍後重試。"};
        case Category::protocolViolation:
            return {Code::protocolViolation,
                    Recovery::editProfile,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "服務回應不符合相容協定，請檢查模型設定。"};
        case Category::contentRejected:
            return {Code::contentRejected,
                    Recovery::selectDifferentProfile,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "服務回傳的內容不符合字幕格式，原文會保留；請重試或改選其他模型。"};
        case Category::cancelled:
            return {Code::cancelled, Recovery::retrySession, Retry::manualOnly, Certainty::knownFailure, true,
                    "工作已取消。"};
        case Category::capacityExceeded:
            return {Code::backlogExceeded,
                    Recovery::retrySession,
                    Retry::permanent,
                    Certainty::knownFailure,
                    false,
                    "內容累積超出上限，擷取已停止，請按「開始字幕」重新啟動。"};
        case Category::stalled:
            return {Code::providerStalled,
                    Recovery::retrySession,
                    Retry::manualOnly,
                    Certainty::knownFailure,
                    true,
                    "引擎長時間停止回應，自動重新啟動未能恢復，擷取已停止。請按「修復」後選「重試（重新開始）」；若持續"
                    "發生，請回報問題。"};
        }
        return {Code::serviceUnavailable,
                Recovery::retryAvailability,
                Retry::manualOnly,
                Certainty::knownFailure,
                true,
                "服務目前不可用，請重試或改選其他模型。"};
    }();
    return {row.code,     std::string(models::stageWord(stage)) + row.text, row.recovery, row.retry, row.certainty,
            row.retryable};
}

ModelProviderFailureCategory failureCategory(Code code)
{
    switch (code) {
    case Code::consentRequired:
    case Code::lanConsentRequired: return Category::consentMissing;
    case Code::credentialUnavailable: return Category::credentialMissing;
    case Code::authentication: return Category::authentication;
    case Code::tlsFailure:
    case Code::redirectRejected:
    case Code::boundaryChanged: return Category::endpoint;
    case Code::connectionFailure: return Category::network;
    case Code::serviceUnavailable:
    case Code::resourceUnavailable:
    case Code::temporarilyUnavailable: return Category::serviceUnavailable;
    case Code::cancelled: return Category::cancelled;
    case Code::genericProviderFailure: return Category::unavailable;
    case Code::modelUnavailable: return Category::modelUnavailable;
    case Code::capabilityMismatch:
    case Code::protocolViolation: return Category::protocolViolation;
    case Code::contentRejected:
    case Code::invalidContent: return Category::contentRejected;
    case Code::rateLimited: return Category::rateLimited;
    case Code::quotaExceeded: return Category::quota;
    case Code::timedOut: return Category::timeout;
    case Code::outcomeUnknown: return Category::outcomeUnknown;
    case Code::backlogExceeded: return Category::capacityExceeded;
    case Code::providerStalled: return Category::stalled;
    }
    return Category::unavailable;
}

ModelProviderFailure ModelProviderFailure::fromTemplate(Category category, ModelStage stage,
                                                        models::ModelProfileID profileID, ProviderID providerID)
{
    auto filled = failureTemplate(category, stage);
    ModelProviderFailure failure;
    failure.stage = stage;
    failure.profileID = std::move(profileID);
    failure.providerID = std::move(providerID);
    failure.code = filled.code;
    failure.userMessage = std::move(filled.userMessage);
    failure.recoveryAction = filled.recoveryAction;
    failure.retryDisposition = filled.retryDisposition;
    failure.outcomeCertainty = filled.outcomeCertainty;
    failure.isRetryable = filled.isRetryable;
    failure.safeDiagnostics = {failure.code, stage, failure.profileID, failure.providerID};
    return failure;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Recovery value)
{
    jv = json::enumValue(value);
}

Recovery tag_invoke(const boost::json::value_to_tag<Recovery>&, const boost::json::value& jv)
{
    return json::Decoder<Recovery>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ModelProviderSafeDiagnostics& diagnostics)
{
    jv = {
        {"code", boost::json::value_from(diagnostics.code)},
        {"stage", boost::json::value_from(diagnostics.stage)},
        {"profileID", boost::json::value_from(diagnostics.profileID)},
        {"providerID", boost::json::value_from(diagnostics.providerID)},
    };
}

ModelProviderSafeDiagnostics tag_invoke(const boost::json::value_to_tag<ModelProviderSafeDiagnostics>&,
                                        const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {
        json::required<Code>(object, "code"),
        json::required<ModelStage>(object, "stage"),
        json::required<models::ModelProfileID>(object, "profileID"),
        json::required<ProviderID>(object, "providerID"),
    };
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProviderFailure& failure)
{
    boost::json::object object;
    object["stage"] = boost::json::value_from(failure.stage);
    object["profileID"] = boost::json::value_from(failure.profileID);
    object["providerID"] = boost::json::value_from(failure.providerID);
    object["code"] = boost::json::value_from(failure.code);
    object["userMessage"] = failure.userMessage;
    object["recoveryAction"] = boost::json::value_from(failure.recoveryAction);
    object["retryDisposition"] = boost::json::value_from(failure.retryDisposition);
    object["outcomeCertainty"] = boost::json::value_from(failure.outcomeCertainty);
    object["isRetryable"] = failure.isRetryable;
    object["safeDiagnostics"] = boost::json::value_from(failure.safeDiagnostics);
    json::putOptional(object, "contentRejectionProvenance", failure.contentRejectionProvenance);
    jv = std::move(object);
}

ModelProviderFailure tag_invoke(const boost::json::value_to_tag<ModelProviderFailure>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    ModelProviderFailure failure;
    failure.stage = json::required<ModelStage>(object, "stage");
    failure.profileID = json::required<models::ModelProfileID>(object, "profileID");
    failure.providerID = json::required<ProviderID>(object, "providerID");
    failure.code = json::required<Code>(object, "code");
    failure.userMessage = json::required<std::string>(object, "userMessage");
    failure.recoveryAction = json::required<Recovery>(object, "recoveryAction");
    failure.isRetryable = json::required<bool>(object, "isRetryable");
    failure.retryDisposition = json::optional<Retry>(object, "retryDisposition")
                                   .value_or(failure.isRetryable ? Retry::manualOnly : Retry::none);
    failure.outcomeCertainty = json::optional<Certainty>(object, "outcomeCertainty").value_or(Certainty::knownFailure);
    failure.safeDiagnostics = json::required<ModelProviderSafeDiagnostics>(object, "safeDiagnostics");
    auto provenance = json::optional<ProviderContentRejectionProvenance>(object, "contentRejectionProvenance");
    if (failure.code == Code::contentRejected)
        failure.contentRejectionProvenance = provenance;
    return failure;
}

}  // namespace velmora::providers
