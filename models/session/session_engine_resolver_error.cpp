#include "models/session/session_engine_resolver_error.hpp"

#include <boost/container_hash/hash.hpp>

#include <stdexcept>

namespace velmora::models {

namespace {

using Case = SessionEngineResolverError::Case;

// credentialUnavailable and consentRequired share their text on purpose: either way the stage
// lacks the authorisation it needs. There is no noPreparedPair case: no resolver operation starts
// from a prepared pair, so nothing could raise it.
std::string caseMessage(Case errorCase)
{
    switch (errorCase) {
    case Case::documentNotReady: return "模型設定尚未準備完成，請稍後再試。";
    case Case::selectionInvalid: return "目前模型選擇無效，請在模型設定中恢復本機預設或重新選擇。";
    case Case::profileUnavailable: return "所選模型目前尚未支援或不可用，請在模型設定中恢復本機預設。";
    case Case::credentialUnavailable:
    case Case::consentRequired: return "所選模型缺少必要的授權設定。";
    case Case::screenContentConsentRequired: return "畫面文字的雲端傳送同意尚未取得。";
    case Case::providerFailure: break;
    case Case::preflightUnavailable: return "模型啟動前檢查失敗，尚未開始擷取。";
    case Case::sessionIdentityMismatch: return "模型工作階段識別不一致，已安全取消啟動。";
    }
    throw std::logic_error("SessionEngineResolverError: a provider failure needs its failure");
}

}  // namespace

SessionEngineResolverError::SessionEngineResolverError(Case errorCase)
    : case_(errorCase), message_(caseMessage(errorCase))
{
}

SessionEngineResolverError::SessionEngineResolverError(providers::ProviderStartupFailure failure)
    : case_(Case::providerFailure), providerFailure_(std::move(failure)),
      message_(providerFailure_->failure.userMessage)
{
}

std::string_view toString(Case errorCase)
{
    switch (errorCase) {
    case Case::documentNotReady: return "documentNotReady";
    case Case::selectionInvalid: return "selectionInvalid";
    case Case::profileUnavailable: return "profileUnavailable";
    case Case::credentialUnavailable: return "credentialUnavailable";
    case Case::consentRequired: return "consentRequired";
    case Case::screenContentConsentRequired: return "screenContentConsentRequired";
    case Case::providerFailure: return "providerFailure";
    case Case::preflightUnavailable: return "preflightUnavailable";
    case Case::sessionIdentityMismatch: return "sessionIdentityMismatch";
    }
    return "unknown";
}

}  // namespace velmora::models

std::size_t std::hash<velmora::models::SessionEngineResolverError>::operator()(
    const velmora::models::SessionEngineResolverError& error) const noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, static_cast<int>(error.errorCase()));
    const auto& startup = error.providerStartupFailure();
    if (!startup)
        return seed;
    const auto& f = startup->failure;
    boost::hash_combine(seed, static_cast<int>(f.stage));
    boost::hash_combine(seed, f.profileID.rawValue);
    boost::hash_combine(seed, f.providerID.rawValue);
    boost::hash_combine(seed, static_cast<int>(f.code));
    boost::hash_combine(seed, f.userMessage);
    boost::hash_combine(seed, static_cast<int>(f.recoveryAction));
    boost::hash_combine(seed, static_cast<int>(f.retryDisposition));
    boost::hash_combine(seed, static_cast<int>(f.outcomeCertainty));
    boost::hash_combine(seed, f.isRetryable);
    const auto& d = f.safeDiagnostics;
    boost::hash_combine(seed, static_cast<int>(d.code));
    boost::hash_combine(seed, static_cast<int>(d.stage));
    boost::hash_combine(seed, d.profileID.rawValue);
    boost::hash_combine(seed, d.providerID.rawValue);
    boost::hash_combine(seed, f.contentRejectionProvenance.has_value());
    if (f.contentRejectionProvenance)
        boost::hash_combine(seed, static_cast<int>(*f.contentRejectionProvenance));
    boost::hash_combine(seed, startup->modelIdentity.has_value());
    if (const auto& identity = startup->modelIdentity) {
        boost::hash_combine(seed, static_cast<int>(identity->stage));
        boost::hash_combine(seed, identity->profileID.rawValue);
        boost::hash_combine(seed, identity->profileRevision);
        boost::hash_combine(seed, identity->providerID.rawValue);
        boost::hash_combine(seed, identity->modelID);
    }
    return seed;
}
