// The fixed texts of the profile editor sheet and of the cloud consent view, and the small rules
// that pick them: rows of the pickers, captions, the suggestion status line, the refusals of a save
// and the rows of a disclosure. Plain values, no Qt; the sheet only lays them out.
#pragma once

#include "state/records/keyring_problem.hpp"
#include "consent/records/cloud_credential_draft.hpp"
#include "models/commit/values/commit_values.hpp"
#include "models/drafts/profile_draft.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/failure/failure_code.hpp"
#include "state/summaries/model_summaries.hpp"
#include "usage/pricing/pricing_aliases.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::editor {

using DateText = std::function<std::string(Date)>;

// "語音識別" or "翻譯".
using models::stageWord;
// Transcription, then translation.
inline constexpr models::ModelStage allStages[] = {models::ModelStage::transcription, models::ModelStage::translation};

// ---- 基本資料 ----
struct ProviderRow {
    std::string providerID;
    std::string label;
};
// The offered providers in their order, then "不受支援的舊供應者" for a draft whose provider is
// not registered.
std::vector<ProviderRow> providerRows(const std::vector<providers::ModelProviderDescriptor>& offered,
                                      const providers::ProviderID& draftProvider, bool draftProviderRegistered);

struct LocationRow {
    models::ExecutionLocation location = models::ExecutionLocation::localService;
    std::string_view label;
};
// Local, then cloud, limited to what a registered provider supports.
std::vector<LocationRow> locationRows(const providers::ModelProviderDescriptor* descriptor);
std::string_view locationLabel(models::ExecutionLocation location);

struct Caption {
    std::string text;
    bool isWarning = false;
};
// "第一版用途：語音識別、翻譯", or the orange unsupported-provider caption.
Caption providerCaption(const providers::ModelProviderDescriptor* descriptor);
bool hasFixedOrigin(const providers::ModelProviderDescriptor* descriptor);
std::string_view originCaption(bool fixedOrigin);
// The official origin of "openai.official.v1" and "google.gemini.official.v1"; "" for others.
std::string_view officialEndpointOrigin(const providers::ProviderID& providerID);

inline constexpr std::string_view displayNameCaption =
    "必填。即使名稱相同，清單仍會顯示供應者、執行位置與安全 origin 摘要。";

// ---- 用途與語言 ----
struct SuggestionStatusLine {
    std::string text;
    std::string_view symbol;  // empty for the catalog note
    bool isWarning = false;
};
// The line under a model identifier: the matching suggestion, the catalog note when the provider
// has a list, nothing otherwise.
std::optional<SuggestionStatusLine> suggestionStatusLine(const providers::ProviderID& providerID,
                                                         models::ModelStage stage, std::string_view modelID);
std::vector<std::string> suggestionModelIDs(const providers::ProviderID& providerID, models::ModelStage stage);

// Read-only when the built-in catalog knows the provider's capability for the stage.
bool isLanguageCapabilityEditable(const providers::ProviderID& providerID, models::ModelStage stage);
// The read-only capability's text, "—" when nothing is known.
std::string builtInCapabilitySummary(const providers::ProviderID& providerID, models::ModelStage stage,
                                     std::string_view modelID);
std::string_view enumeratedFieldLabel(models::ModelStage stage);
std::string_view enumeratedFieldPlaceholder(models::ModelStage stage);
std::string_view enumeratedCaption(models::ModelStage stage);
inline constexpr std::string_view universalCaption =
    "宣告此模型不限語言：任何方向皆視為能力範圍內，實際可用性由既有檢查與執行結果把關。";
inline constexpr std::string_view builtInCapabilityCaption =
    "官方供應者的語言能力由系統知識自動涵蓋（唯讀），不需也不可編輯；方向是否可用由啟用前把關判定。";

// ---- 生效時機 ----
Caption effectiveTimeNote(bool isCapturing);

// ---- Save ----
inline constexpr std::string_view noStageMessage = "請至少啟用一個處理用途。";
inline constexpr std::string_view cleanupPendingMessage = "雲端同意清理尚未完成，請稍候再試。";
inline constexpr std::string_view messageA = "請先閱讀並同意每個用途的雲端資料傳輸說明。";
inline constexpr std::string_view messageB = "請為每個雲端用途輸入或保留有效的 API 憑證。";
inline constexpr std::string_view messageC = "移除憑證需改為關閉該用途；雲端模型必須設定憑證。";
inline constexpr std::string_view messageD = "無法固定目前雲端資料揭露，請確認模型設定後再試。";
inline constexpr std::string_view lanConsentRequiredMessage =
    "請先閱讀並同意此區域網路 endpoint 的未加密 HTTP 傳輸風險。";
inline constexpr std::string_view lanConsentFailedMessage = "無法保存區域網路 HTTP 同意。請確認 endpoint 後再試。";
inline constexpr std::string_view editedElsewhereSaveMessage = "此設定已在其他地方更新，請關閉編輯器後重新開啟再儲存。";
inline constexpr std::string_view editedElsewhereCheckMessage =
    "此設定已在其他地方更新，請關閉編輯器後重新開啟再檢查。";
inline constexpr std::string_view localSaveFailedMessage = "無法儲存模型設定。請確認必填欄位後再試。";
inline constexpr std::string_view cloudCommitFailedMessage = "無法儲存雲端模型設定。原有設定未變更，請稍後再試。";

// "翻譯的語言配對未完成：fr、ja。請使用「來源→目標」格式。"; nothing without bad entries.
std::optional<std::string> incompleteLanguagePairMessage(models::ModelStage stage,
                                                         const std::vector<std::string>& badEntries);
// The stage word, "：", the code's text and its safe code.
std::string availabilityFailureMessage(models::ModelStage stage, providers::ModelProviderFailureCode code);
// The messages of a finished cloud save; empty for committed and for a cancel the user asked for.
// A cancel nobody asked for (another action retired the intent) reads as the commit failure.
std::vector<std::string> cloudOutcomeMessages(const models::CloudProfileCommitOutcome& outcome, bool userCancelled);
// Duplicates dropped, sorted ascending.
std::vector<std::string> sortedUniqueMessages(std::vector<std::string> messages);

// ---- 可用性 ----
inline constexpr std::string_view recheckButtonTitle = "重新檢查可用性（全部啟用階段）";
inline constexpr std::string_view recheckCaption =
    "檢查針對已儲存的版本執行全部啟用階段；成功前地端模型不會成為可選項目。檢查後若再修改並儲存，需重新檢查。";

// ---- 區域網路未加密傳輸 ----
inline constexpr std::string_view lanRiskText =
    "內容會離開這部電腦，透過未加密 HTTP 傳送到區域網路，可能被攔截或修改。";
inline constexpr std::string_view lanAgreedText =
    "已同意此 exact scheme、host 與 port。Endpoint 或政策版本改變後需重新同意。";
inline constexpr std::string_view lanToggleTitle = "我了解並同意此 endpoint 的未加密傳輸風險";
inline constexpr std::string_view lanToggleNote =
    "同意前不會送出 capability、health、catalog、認證 metadata、音訊或字幕文字。";
inline constexpr std::string_view lanPolicyVersion = "1";
// The origin of a local-service draft that needs the plain-HTTP consent, or nothing.
std::optional<providers::ValidatedProviderOrigin> lanHTTPConsentOrigin(const models::ProfileDraft& draft);

// ---- Cloud consent section ----
inline constexpr std::string_view cleanupPendingLabel = "雲端同意清理尚未完成；在清理完成前不會送出任何供應者請求。";
// The cleanup cannot finish without the keyring and only runs at start: each text says what to
// do. The pending texts where no keyring problem is known.
std::string_view cleanupBlockedMessage(std::optional<KeyringProblem> problem);
std::string_view cleanupBlockedLabel(std::optional<KeyringProblem> problem);
inline constexpr std::string_view consentNotReadyLabel =
    "雲端資料同意流程尚未就緒。請先填妥服務 origin 與模型識別，再回到此處。";
inline constexpr std::string_view cloudSaveExplanation =
    "雲端模型只有在完成資料傳輸同意與憑證設定、且供應者能力檢查成功後才會儲存。能力檢查只傳送供應者、模型與用途等 "
    "metadata，不含音訊或字幕內容。";
inline constexpr std::string_view cloudSavingText = "正在檢查供應者能力並儲存…";
inline constexpr std::string_view noStoredConsentLabel =
    "目前尚無已持久化的 cloud consent。儲存時會先建立 validation-scoped（僅限單次驗證），驗證與原子提交成功後，同一 "
    "consent 才會 promotion 為 active。";

struct DetailRow {
    std::string label;
    std::string value;
    friend bool operator==(const DetailRow&, const DetailRow&) = default;
};
// The five rows of one stored consent.
std::vector<DetailRow> consentSummaryRows(const CloudConsentDisplaySummary& summary);

// ---- The consent view of one cloud stage ----
std::string consentViewTitle(models::ModelStage stage);
// 供應者, 模型識別, 服務位址, 處理用途, 接受後立即傳送, 開始字幕後才傳送.
std::vector<DetailRow> disclosureRows(const models::CloudProcessingDisclosure& disclosure);
inline constexpr std::string_view disclosureNotes[] = {
    "使用此雲端服務可能產生外部費用，費用由你與該服務直接結算。",
    "第三方服務可能有自己的保留、訓練、地區與隱私政策，Velmora不代為保證。",
    "你可以隨時撤回同意；撤回後此設定無法開始新的字幕工作階段。",
};
struct CredentialChoice {
    consent::CloudCredentialSelection selection;
    std::string_view label;
};
inline constexpr CredentialChoice credentialChoices[] = {
    {consent::CloudCredentialSelection::keep, "保留既有憑證"},
    {consent::CloudCredentialSelection::replace, "替換憑證"},
    {consent::CloudCredentialSelection::remove, "移除憑證"},
};
// What the credential area shows under the choice.
enum class CredentialArea { keyEntry, keptLabel, removeWarning };
CredentialArea credentialArea(const consent::CloudStageCredentialDraft& draft);
inline constexpr std::string_view keptCredentialLabel = "已設定憑證";
// In place of keptCredentialLabel where the saved key does not open on this login.
inline constexpr std::string_view credentialDoesNotOpenLabel =
    "已儲存的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。請重新輸入 API "
    "金鑰。";
inline constexpr std::string_view removeCredentialWarning = "移除憑證需一併關閉此用途；雲端模型必須有憑證才能使用。";
inline constexpr std::string_view credentialStorageNote =
    "憑證以系統金鑰圈保管的金鑰加密後保存在設定資料夾。畫面不會顯示、複製或回填原始內容。";
inline constexpr std::string_view acceptanceTitle = "我已閱讀上述說明，並同意在使用此模型時傳送所列資料。";
std::string_view withdrawTitle(bool requiresStop);

}  // namespace velmora::state::editor
