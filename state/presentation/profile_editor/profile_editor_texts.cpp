#include "state/presentation/profile_editor/profile_editor_texts.hpp"

#include "providers/descriptors/official_origins.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"
#include "providers/suggestions/official_model_suggestions.hpp"
#include "state/presentation/settings/usage_prices_texts.hpp"
#include "state/records/availability_records.hpp"

#include <algorithm>

namespace velmora::state::editor {

using models::ModelStage;
using Code = providers::ModelProviderFailureCode;

std::vector<ProviderRow> providerRows(const std::vector<providers::ModelProviderDescriptor>& offered,
                                      const providers::ProviderID& draftProvider, bool draftProviderRegistered)
{
    std::vector<ProviderRow> rows;
    for (const auto& descriptor : offered)
        rows.push_back({descriptor.providerID.rawValue, descriptor.displayName});
    if (!draftProviderRegistered)
        rows.push_back({draftProvider.rawValue, "不受支援的舊供應者"});
    return rows;
}

std::string_view locationLabel(models::ExecutionLocation location)
{
    return location == models::ExecutionLocation::cloudService ? "雲端服務" : "地端服務";
}

std::vector<LocationRow> locationRows(const providers::ModelProviderDescriptor* descriptor)
{
    std::vector<LocationRow> rows;
    for (auto location : {models::ExecutionLocation::localService, models::ExecutionLocation::cloudService})
        if (!descriptor || descriptor->supportedLocations.contains(location))
            rows.push_back({location, locationLabel(location)});
    return rows;
}

Caption providerCaption(const providers::ModelProviderDescriptor* descriptor)
{
    if (!descriptor)
        return {"目前供應者已不受支援。請改選上方供應者，並重新輸入模型識別與必要憑證。", true};
    std::string text = "第一版用途：";
    bool first = true;
    for (auto stage : allStages) {
        if (!descriptor->supportsStage(stage))
            continue;
        if (!first)
            text += "、";
        text += stageWord(stage);
        first = false;
    }
    return {text, false};
}

bool hasFixedOrigin(const providers::ModelProviderDescriptor* descriptor)
{
    return descriptor && descriptor->originPolicy == providers::ProviderOriginPolicy::fixedOfficial;
}

std::string_view originCaption(bool fixedOrigin)
{
    return fixedOrigin ? "官方供應者固定使用 App 內建 origin；不可改成代理、任意 path、header 或 request template。"
                       : "必填。只接受安全 origin，不可輸入 path、query、userinfo、憑證、任意 header 或 request "
                         "template。地端實際邊界會於可用性檢查與每次啟動前確認。";
}

std::string_view officialEndpointOrigin(const providers::ProviderID& providerID)
{
    if (providerID.rawValue == "openai.official.v1")
        return providers::publicOpenAIOrigin;
    if (providerID.rawValue == "google.gemini.official.v1")
        return providers::publicGeminiOrigin;
    return {};
}

std::optional<SuggestionStatusLine> suggestionStatusLine(const providers::ProviderID& providerID, ModelStage stage,
                                                         std::string_view modelID)
{
    using L = providers::OfficialModelSuggestionLabel;
    if (const auto entry = providers::officialModelSuggestion(providerID, stage, modelID)) {
        std::string_view symbol = "checkmark.seal";
        switch (entry->label) {
        case L::stable: symbol = "checkmark.seal"; break;
        case L::preview: symbol = "exclamationmark.triangle"; break;
        case L::datedSnapshot: symbol = "calendar.badge.clock"; break;
        case L::previousGeneration: symbol = "clock.arrow.circlepath"; break;
        }
        return SuggestionStatusLine{entry->displayText(), symbol, entry->label == L::preview};
    }
    if (providers::officialModelSuggestions(providerID, stage).empty())
        return std::nullopt;
    return SuggestionStatusLine{"可輸入名單外的新模型 ID；儲存前仍會向供應者驗證。候選名單：" +
                                    std::string(providers::officialModelSuggestionsVersion) + "。",
                                {},
                                false};
}

std::vector<std::string> suggestionModelIDs(const providers::ProviderID& providerID, ModelStage stage)
{
    std::vector<std::string> ids;
    for (const auto& entry : providers::officialModelSuggestions(providerID, stage))
        ids.emplace_back(entry.modelID);
    return ids;
}

bool isLanguageCapabilityEditable(const providers::ProviderID& providerID, ModelStage stage)
{
    const auto& catalog = providers::KnownModelCapabilityCatalog::builtIn();
    return !catalog.modelOverrides.contains({providerID, "", stage}) &&
        !catalog.providerDefaults.contains({providerID, stage});
}

std::string builtInCapabilitySummary(const providers::ProviderID& providerID, ModelStage stage,
                                     std::string_view modelID)
{
    const auto& catalog = providers::KnownModelCapabilityCatalog::builtIn();
    const auto* known = catalog.knownCapability(providerID, modelID, stage);
    return known ? known->displaySummary() : "—";
}

std::string_view enumeratedFieldLabel(ModelStage stage)
{
    return stage == ModelStage::translation ? "翻譯配對" : "來源語言";
}

std::string_view enumeratedFieldPlaceholder(ModelStage stage)
{
    return stage == ModelStage::translation ? "例如 zh-Hant→en, en→zh-Hant" : "例如 en, zh-Hant";
}

std::string_view enumeratedCaption(ModelStage stage)
{
    return stage == ModelStage::translation ? "以逗號分隔列舉「來源→目標」配對（至少一項），或改選「不限語言」。"
                                            : "以逗號分隔列舉模型支援的來源語系（至少一項），或改選「不限語言」。";
}

Caption effectiveTimeNote(bool isCapturing)
{
    if (isCapturing)
        return {"儲存後只會改變下一次字幕工作階段；目前執行中的 provider、model 與處理邊界維持不變。", true};
    return {"此設定會在下一次開始字幕工作階段時解析並固定。", false};
}

std::optional<std::string> incompleteLanguagePairMessage(ModelStage stage, const std::vector<std::string>& badEntries)
{
    if (badEntries.empty())
        return std::nullopt;
    std::string text = std::string(stageWord(stage)) + "的語言配對未完成：";
    for (std::size_t i = 0; i < badEntries.size(); ++i)
        text += (i ? "、" : "") + badEntries[i];
    return text + "。請使用「來源→目標」格式。";
}

namespace {

std::string_view failureText(ModelStage stage, Code code)
{
    switch (code) {
    case Code::consentRequired:
    case Code::lanConsentRequired: return "雲端資料傳輸同意已失效，請重新閱讀並接受說明。";
    case Code::credentialUnavailable:
    case Code::authentication: return "API 金鑰未通過驗證，請確認金鑰有效、未撤銷，且屬於正確的 OpenAI project。";
    case Code::tlsFailure:
    case Code::redirectRejected:
    case Code::boundaryChanged:
    case Code::connectionFailure: return "無法安全連線到供應者，請檢查網路、TLS 或服務位址後重試。";
    case Code::serviceUnavailable:
    case Code::resourceUnavailable:
    case Code::temporarilyUnavailable: return "供應者服務目前不可用，請稍後重試或改選其他模型。";
    case Code::modelUnavailable:
    case Code::capabilityMismatch: return "此模型未對目前帳號或此用途開放，請改選帳號可用的模型。";
    case Code::protocolViolation:
        // Only speech recognition speaks a realtime protocol: a translation service's refusal reads
        // as the provider failure of the same code does.
        return stage == ModelStage::translation ? "服務回應不符合相容協定，請檢查模型設定。"
                                                : "供應者拒絕目前的 Realtime 協定或模型設定，請改選模型後重試。";
    case Code::contentRejected:
    case Code::invalidContent: return "供應者未接受驗證內容，請改選支援即時語音識別的模型。";
    case Code::rateLimited:
    case Code::quotaExceeded: return "供應者額度或速率限制阻擋了檢查，請確認帳務與用量後重試。";
    case Code::timedOut:
    case Code::providerStalled: return "供應者未在期限內完成檢查，請稍後重試。";
    case Code::outcomeUnknown:
    case Code::backlogExceeded:
    case Code::genericProviderFailure: return "供應者檢查未完成，請稍後重試或改選其他模型。";
    case Code::cancelled: return "檢查已取消，設定未儲存。";
    }
    return "供應者檢查未完成，請稍後重試或改選其他模型。";
}

}  // namespace

std::string availabilityFailureMessage(ModelStage stage, Code code)
{
    return std::string(stageWord(stage)) + "：" + std::string(failureText(stage, code)) + "（安全錯誤碼：" +
        std::string(providers::toString(code)) + "）";
}

namespace {

// A save the keyring refused: the profile is unchanged, and the person can mend the keyring.
std::string keyringSaveMessage(KeyringProblem problem)
{
    switch (problem) {
    case KeyringProblem::missing:
        return "找不到系統金鑰圈（Secret Service），無法儲存雲端模型設定。原有設定未變更，"
               "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後再試。";
    case KeyringProblem::lockedOrUnresponsive:
        return "系統金鑰圈已鎖定或沒有回應，無法儲存雲端模型設定。原有設定未變更，請解鎖金鑰圈後再試。";
    case KeyringProblem::notMade:
        return "系統金鑰圈中沒有可保存金鑰的金鑰圈（建立金鑰圈的對話框已取消），無法儲存雲端模型設定。原有設定未變更，"
               "請再按「儲存」，並在金鑰圈的對話框中為新的金鑰圈設定密碼。";
    case KeyringProblem::beingMade:
        return "系統金鑰圈建立新金鑰圈的對話框仍開著，雲端模型設定尚未儲存。原有設定未變更，"
               "請在金鑰圈的對話框中為新的金鑰圈設定密碼後，再按「儲存」。";
    }
    return std::string(cloudCommitFailedMessage);
}

}  // namespace

std::vector<std::string> cloudOutcomeMessages(const models::CloudProfileCommitOutcome& outcome, bool userCancelled)
{
    using C = models::CloudProfileCommitOutcome::Case;
    if (const auto problem = keyringProblem(outcome.keyring);
        problem && (outcome.kind == C::commitFailed || outcome.kind == C::credentialRequired))
        return {keyringSaveMessage(*problem)};
    switch (outcome.kind) {
    case C::committed: return {};
    case C::credentialRequired:
        return {"請為" + std::string(stageWord(outcome.stage.value_or(ModelStage::transcription))) +
                "輸入或保留有效的 API 憑證。"};
    case C::availabilityFailed:
        if (outcome.refusal && outcome.stage) {
            const bool transcription = *outcome.stage == ModelStage::transcription;
            return {std::string(stageWord(*outcome.stage)) + "：" +
                    directionRefusalText(*outcome.stage, *outcome.refusal) +
                    (transcription ? "請改用服務提供的語言後再儲存，或改選其他模型。"
                                   : "請改用服務提供的語言方向後再儲存，或改選其他模型。") +
                    "（安全錯誤碼：capabilityMismatch）"};
        }
        return {availabilityFailureMessage(outcome.stage.value_or(ModelStage::transcription),
                                           outcome.code.value_or(Code::genericProviderFailure))};
    case C::rejected: return {"雲端模型設定不完整或不符合安全限制，請確認後再試。"};
    case C::commitFailed: return {std::string(cloudCommitFailedMessage)};
    case C::revisionConflict: return {std::string(editedElsewhereSaveMessage)};
    case C::cancelled:
        if (userCancelled)
            return {};
        return {std::string(cloudCommitFailedMessage)};
    case C::coordinatorUnavailable: return {"雲端模型設定暫時不可用，請重新開啟 App 後再試。"};
    }
    return {std::string(cloudCommitFailedMessage)};
}

std::vector<std::string> sortedUniqueMessages(std::vector<std::string> messages)
{
    std::ranges::sort(messages);
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    return messages;
}

std::optional<providers::ValidatedProviderOrigin> lanHTTPConsentOrigin(const models::ProfileDraft& draft)
{
    if (draft.executionLocation != models::ExecutionLocation::localService)
        return std::nullopt;
    const auto origin = draft.validatedEndpointOrigin();
    if (!origin)
        return std::nullopt;
    const auto classification =
        providers::EndpointBoundaryClassification::classifyLocalService(origin->scheme, origin->host);
    if (!classification || classification->securityClass != providers::EndpointSecurityClass::lanHTTP)
        return std::nullopt;
    return origin;
}

std::vector<DetailRow> consentSummaryRows(const CloudConsentDisplaySummary& summary)
{
    return {
        {"供應者／模型", summary.providerDisplayName + " · " + summary.modelID},
        {"處理邊界", summary.boundarySummary},
        {"資料類別", summary.dataClassSummary()},
        {"scope",
         summary.scope == consent::CloudConsentScope::active ? "active（可供工作階段使用）"
                                                             : "validation-scoped（僅限單次驗證）"},
        {"狀態", summary.decision == consent::ConsentDecision::accepted ? "已接受" : "已撤回"},
    };
}

std::string consentViewTitle(ModelStage stage) { return std::string(stageWord(stage)) + "：雲端資料傳輸同意"; }

std::vector<DetailRow> disclosureRows(const models::CloudProcessingDisclosure& disclosure)
{
    return {
        {"供應者", disclosure.providerDisplayName},
        {"模型識別", disclosure.modelID},
        {"服務位址", disclosure.endpointHost + ":" + std::to_string(disclosure.endpointPort)},
        {"處理用途", std::string(stageWord(disclosure.stage))},
        {"接受後立即傳送", disclosure.metadataClassesText()},
        {"開始字幕後才傳送", disclosure.contentDataClassesText()},
    };
}

CredentialArea credentialArea(const consent::CloudStageCredentialDraft& draft)
{
    if (!draft.hasExistingCredential)
        return CredentialArea::keyEntry;
    switch (draft.selection) {
    case consent::CloudCredentialSelection::keep: return CredentialArea::keptLabel;
    case consent::CloudCredentialSelection::replace: return CredentialArea::keyEntry;
    case consent::CloudCredentialSelection::remove: return CredentialArea::removeWarning;
    }
    return CredentialArea::keyEntry;
}

std::string_view withdrawTitle(bool requiresStop) { return requiresStop ? "停止並撤回同意" : "撤回同意"; }

std::string_view cleanupBlockedMessage(std::optional<KeyringProblem> problem)
{
    if (!problem)
        return cleanupPendingMessage;
    switch (*problem) {
    case KeyringProblem::missing:
        return "找不到系統金鑰圈（Secret Service），無法安全保存 API 憑證，雲端模型暫時無法儲存。"
               "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後重新開啟本程式。";
    case KeyringProblem::lockedOrUnresponsive:
        return "系統金鑰圈已鎖定或沒有回應，雲端模型暫時無法儲存。請解鎖金鑰圈後重新開啟本程式。";
    case KeyringProblem::notMade:  // the clean-up makes nothing in the keyring
    case KeyringProblem::beingMade: break;
    }
    return cleanupPendingMessage;
}

std::string_view cleanupBlockedLabel(std::optional<KeyringProblem> problem)
{
    if (!problem)
        return cleanupPendingLabel;
    switch (*problem) {
    case KeyringProblem::missing:
        return "找不到系統金鑰圈（Secret Service）；在雲端同意清理完成前不會送出任何供應者請求。"
               "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後重新開啟本程式。";
    case KeyringProblem::lockedOrUnresponsive:
        return "系統金鑰圈已鎖定或沒有回應；在雲端同意清理完成前不會送出任何供應者請求。"
               "請解鎖金鑰圈後重新開啟本程式。";
    case KeyringProblem::notMade:
    case KeyringProblem::beingMade: break;
    }
    return cleanupPendingLabel;
}

}  // namespace velmora::state::editor
