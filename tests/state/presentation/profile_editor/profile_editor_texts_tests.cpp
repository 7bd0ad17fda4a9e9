// The editor's fixed texts and the rules that pick them.

#include "state/presentation/profile_editor/profile_editor_texts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::state::editor {
namespace {

using models::ModelStage;
using Code = providers::ModelProviderFailureCode;
using Outcome = models::CloudProfileCommitOutcome;

const providers::ProviderID openAI{"openai.official.v1"};
const providers::ProviderID gemini{"google.gemini.official.v1"};
const providers::ProviderID ollama{"ollama.native.v1"};

TEST(ProfileEditorTexts, AvailabilityFailureMessageCoversEveryCode)
{
    const std::string secure = "無法安全連線到供應者，請檢查網路、TLS 或服務位址後重試。";
    const std::string busy = "供應者服務目前不可用，請稍後重試或改選其他模型。";
    const std::string unfinished = "供應者檢查未完成，請稍後重試或改選其他模型。";
    const std::string consent = "雲端資料傳輸同意已失效，請重新閱讀並接受說明。";
    const std::string key = "API 金鑰未通過驗證，請確認金鑰有效、未撤銷，且屬於正確的 OpenAI project。";
    const std::string model = "此模型未對目前帳號或此用途開放，請改選帳號可用的模型。";
    const std::string content = "供應者未接受驗證內容，請改選支援即時語音識別的模型。";
    const std::string quota = "供應者額度或速率限制阻擋了檢查，請確認帳務與用量後重試。";
    const std::string late = "供應者未在期限內完成檢查，請稍後重試。";
    const std::vector<std::pair<Code, std::string>> table = {
        {Code::consentRequired, consent},
        {Code::lanConsentRequired, consent},
        {Code::credentialUnavailable, key},
        {Code::authentication, key},
        {Code::tlsFailure, secure},
        {Code::redirectRejected, secure},
        {Code::boundaryChanged, secure},
        {Code::connectionFailure, secure},
        {Code::serviceUnavailable, busy},
        {Code::resourceUnavailable, busy},
        {Code::temporarilyUnavailable, busy},
        {Code::modelUnavailable, model},
        {Code::capabilityMismatch, model},
        {Code::protocolViolation, "供應者拒絕目前的 Realtime 協定或模型設定，請改選模型後重試。"},
        {Code::contentRejected, content},
        {Code::invalidContent, content},
        {Code::rateLimited, quota},
        {Code::quotaExceeded, quota},
        {Code::timedOut, late},
        {Code::providerStalled, late},
        {Code::outcomeUnknown, unfinished},
        {Code::backlogExceeded, unfinished},
        {Code::genericProviderFailure, unfinished},
        {Code::cancelled, "檢查已取消，設定未儲存。"},
    };
    ASSERT_EQ(table.size(), 24u);
    for (const auto& [code, text] : table)
        EXPECT_EQ(availabilityFailureMessage(ModelStage::transcription, code),
                  "語音識別：" + text + "（安全錯誤碼：" + std::string(providers::toString(code)) + "）");
    EXPECT_EQ(availabilityFailureMessage(ModelStage::translation, Code::timedOut),
              "翻譯：供應者未在期限內完成檢查，請稍後重試。（安全錯誤碼：timedOut）");
    EXPECT_EQ(availabilityFailureMessage(ModelStage::translation, Code::rateLimited),
              "翻譯：供應者額度或速率限制阻擋了檢查，請確認帳務與用量後重試。（安全錯誤碼：rateLimited）");
    // A translation stage has no realtime protocol to be refused.
    EXPECT_EQ(availabilityFailureMessage(ModelStage::translation, Code::protocolViolation),
              "翻譯：服務回應不符合相容協定，請檢查模型設定。（安全錯誤碼：protocolViolation）");
}

TEST(ProfileEditorTexts, CloudOutcomeMessages)
{
    using Messages = std::vector<std::string>;
    using Cause = platform::keychain::KeychainFailureCause;
    const Messages failed = {"無法儲存雲端模型設定。原有設定未變更，請稍後再試。"};
    struct Case {
        Outcome outcome;
        bool userCancelled;
        Messages expected;
    };
    const std::vector<Case> cases = {
        {Outcome::committed({}), false, {}},
        {Outcome::credentialRequired(ModelStage::translation), false, {"請為翻譯輸入或保留有效的 API 憑證。"}},
        {Outcome::availabilityFailed(ModelStage::translation, Code::rateLimited),
         false,
         {"翻譯：供應者額度或速率限制阻擋了檢查，請確認帳務與用量後重試。（安全錯誤碼：rateLimited）"}},
        // A direction the service does not translate is named, with what it translates instead.
        {Outcome::availabilityFailed(ModelStage::translation,
                                     models::DirectionRefusal{{{"en"}, {"es"}}, {{{"en"}, {"zh-Hant"}}}}),
         false,
         {"翻譯：服務不提供英文 → 西班牙文，只提供英文 → 繁體中文。請改用服務提供的語言方向後再儲存，或改選其他模型。"
          "（安全錯誤碼：capabilityMismatch）"}},
        {Outcome::rejected(), false, {"雲端模型設定不完整或不符合安全限制，請確認後再試。"}},
        {Outcome::commitFailed(), false, failed},
        {Outcome::revisionConflict(), false, {"此設定已在其他地方更新，請關閉編輯器後重新開啟再儲存。"}},
        {Outcome::coordinatorUnavailable(), false, {"雲端模型設定暫時不可用，請重新開啟 App 後再試。"}},
        // The user's own "取消" shows nothing ...
        {Outcome::cancelled(), true, {}},
        // ... but a save another action retired must not read as a success.
        {Outcome::cancelled(), false, failed},
        // A save the keyring refused names the keyring and what to do.
        {Outcome::commitFailed(Cause::lockedOrUnresponsive),
         false,
         {"系統金鑰圈已鎖定或沒有回應，無法儲存雲端模型設定。原有設定未變更，請解鎖金鑰圈後再試。"}},
        {Outcome::commitFailed(Cause::unavailable),
         false,
         {"找不到系統金鑰圈（Secret Service），無法儲存雲端模型設定。原有設定未變更，"
          "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後再試。"}},
        {Outcome::credentialRequired(ModelStage::translation).withKeyring(Cause::lockedOrUnresponsive),
         false,
         {"系統金鑰圈已鎖定或沒有回應，無法儲存雲端模型設定。原有設定未變更，請解鎖金鑰圈後再試。"}},
        // The keyring's dialog that makes a new keyring, cancelled: nothing was made, and saving
        // again asks again.
        {Outcome::commitFailed(Cause::notMade),
         false,
         {"系統金鑰圈中沒有可保存金鑰的金鑰圈（建立金鑰圈的對話框已取消），無法儲存雲端模型設定。原有設定未變更，"
          "請再按「儲存」，並在金鑰圈的對話框中為新的金鑰圈設定密碼。"}},
        // Given up while that dialog was still open (the first save, held past a minute): never
        // told as a keyring that is locked.
        {Outcome::commitFailed(Cause::keyringBeingMade),
         false,
         {"系統金鑰圈建立新金鑰圈的對話框仍開著，雲端模型設定尚未儲存。原有設定未變更，"
          "請在金鑰圈的對話框中為新的金鑰圈設定密碼後，再按「儲存」。"}},
        // Any other keychain error keeps the Part's text.
        {Outcome::commitFailed(Cause::other), false, failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloudOutcomeMessages(c.outcome, c.userCancelled), c.expected) << describe(c.outcome);
}

// Only a cleanup the keyring stopped names the keyring; one still running keeps the pending texts.
TEST(ProfileEditorTexts, CleanupBlockedTexts)
{
    struct Case {
        std::optional<KeyringProblem> problem;
        std::string_view message;
        std::string_view label;
    };
    const std::vector<Case> cases{
        {std::nullopt, "雲端同意清理尚未完成，請稍候再試。",
         "雲端同意清理尚未完成；在清理完成前不會送出任何供應者請求。"},
        {KeyringProblem::missing,
         "找不到系統金鑰圈（Secret Service），無法安全保存 API 憑證，雲端模型暫時無法儲存。"
         "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後重新開啟本程式。",
         "找不到系統金鑰圈（Secret Service）；在雲端同意清理完成前不會送出任何供應者請求。"
         "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後重新開啟本程式。"},
        {KeyringProblem::lockedOrUnresponsive,
         "系統金鑰圈已鎖定或沒有回應，雲端模型暫時無法儲存。請解鎖金鑰圈後重新開啟本程式。",
         "系統金鑰圈已鎖定或沒有回應；在雲端同意清理完成前不會送出任何供應者請求。請解鎖金鑰圈後重新開啟本程式。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(cleanupBlockedMessage(c.problem), c.message);
        EXPECT_EQ(cleanupBlockedLabel(c.problem), c.label);
    }
}

TEST(ProfileEditorTexts, LanguagePairMessageAndMessageOrder)
{
    EXPECT_EQ(incompleteLanguagePairMessage(ModelStage::translation, {"fr", "ja"}),
              "翻譯的語言配對未完成：fr、ja。請使用「來源→目標」格式。");
    EXPECT_EQ(incompleteLanguagePairMessage(ModelStage::translation, {}), std::nullopt);
    EXPECT_EQ(sortedUniqueMessages({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(ProfileEditorTexts, SuggestionStatusLine)
{
    struct Case {
        providers::ProviderID provider;
        ModelStage stage;
        std::string modelID;
        std::optional<std::string> text;
        std::string_view symbol;
        bool warning;
    };
    const std::string note =
        "可輸入名單外的新模型 ID；儲存前仍會向供應者驗證。候選名單：official-model-suggestions-2026-08-v1。";
    const std::vector<Case> cases = {
        {openAI, ModelStage::transcription, "gpt-4o-mini-transcribe-2025-12-15",
         "固定日期版本 · 2025-12-15 · 固定行為與版本的 mini transcription snapshot", "calendar.badge.clock", false},
        {gemini, ModelStage::translation, "gemini-3.1-pro-preview", "預覽版 · Pro 預覽模型；供應者可能調整或移除",
         "exclamationmark.triangle", true},
        {openAI, ModelStage::transcription, "gpt-4o-transcribe ", note, "", false},
        {openAI, ModelStage::transcription, "GPT-4o-transcribe", note, "", false},
        {ollama, ModelStage::transcription, "llama", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        const auto line = suggestionStatusLine(c.provider, c.stage, c.modelID);
        ASSERT_EQ(line.has_value(), c.text.has_value()) << c.modelID;
        if (!line)
            continue;
        EXPECT_EQ(line->text, *c.text);
        EXPECT_EQ(line->symbol, c.symbol);
        EXPECT_EQ(line->isWarning, c.warning);
    }
    // The first OpenAI transcription suggestion is stable.
    const auto first = suggestionModelIDs(openAI, ModelStage::transcription).front();
    const auto stable = suggestionStatusLine(openAI, ModelStage::transcription, first);
    ASSERT_TRUE(stable);
    EXPECT_TRUE(stable->text.starts_with("穩定版 · ")) << stable->text;
    EXPECT_EQ(stable->symbol, "checkmark.seal");
}

TEST(ProfileEditorTexts, CapabilityEditabilityAndSummary)
{
    EXPECT_FALSE(isLanguageCapabilityEditable(openAI, ModelStage::transcription));
    EXPECT_FALSE(isLanguageCapabilityEditable(openAI, ModelStage::translation));
    EXPECT_FALSE(isLanguageCapabilityEditable(gemini, ModelStage::translation));
    EXPECT_TRUE(isLanguageCapabilityEditable(ollama, ModelStage::transcription));
    EXPECT_TRUE(isLanguageCapabilityEditable(ollama, ModelStage::translation));
    EXPECT_EQ(builtInCapabilitySummary(openAI, ModelStage::transcription, "gpt-4o-transcribe"), "多語言（100 種）");
    EXPECT_EQ(builtInCapabilitySummary(gemini, ModelStage::translation, "x"), "不限語言");
    EXPECT_EQ(builtInCapabilitySummary(ollama, ModelStage::translation, "x"), "—");
}

TEST(ProfileEditorTexts, LANConsentOriginVisibility)
{
    struct Case {
        std::string origin;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.20", "http://192.168.1.20"},    {"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
        {"http://192.168.1.20:80", "http://192.168.1.20"}, {"http://127.0.0.1:8080", std::nullopt},
        {"http://localhost:11434", std::nullopt},          {"https://192.168.1.20", std::nullopt},
        {"http://nas.local:8080", std::nullopt},           {"http://[fc00::5]:8080", "http://[fc00::5]:8080"},
        {"http://[fe80::1]", "http://[fe80::1]"},          {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        auto draft = models::ProfileDraft::makeNew();
        draft.providerID = ollama;
        draft.endpointOriginText = c.origin;
        const auto origin = lanHTTPConsentOrigin(draft);
        EXPECT_EQ(origin ? std::optional(origin->url()) : std::nullopt, c.shown) << c.origin;
        draft.executionLocation = models::ExecutionLocation::cloudService;
        EXPECT_FALSE(lanHTTPConsentOrigin(draft)) << c.origin;
    }
}

TEST(ProfileEditorTexts, ConsentViewRows)
{
    models::CloudProcessingDisclosure disclosure;
    disclosure.providerDisplayName = "OpenAI";
    disclosure.modelID = "gpt-4o-transcribe";
    disclosure.endpointHost = "api.openai.com";
    disclosure.endpointPort = 443;
    disclosure.stage = ModelStage::transcription;
    disclosure.metadataClasses = models::orderedClasses(consent::allMetadataClasses());
    disclosure.contentDataClasses = {consent::CloudDataClass::audio};
    EXPECT_EQ(disclosureRows(disclosure),
              (std::vector<DetailRow>{
                  {"供應者", "OpenAI"},
                  {"模型識別", "gpt-4o-transcribe"},
                  {"服務位址", "api.openai.com:443"},
                  {"處理用途", "語音識別"},
                  {"接受後立即傳送", "帳號驗證資訊、模型識別、供應者識別、處理用途"},
                  {"開始字幕後才傳送", "音訊"},
              }));
    disclosure.stage = ModelStage::translation;
    disclosure.metadataClasses.clear();
    disclosure.contentDataClasses = {consent::CloudDataClass::finalTranscript};
    const auto rows = disclosureRows(disclosure);
    EXPECT_EQ(rows[4].value, "");
    EXPECT_EQ(rows[5].value, "已定稿文字");
    EXPECT_EQ(consentViewTitle(ModelStage::translation), "翻譯：雲端資料傳輸同意");
    EXPECT_EQ(withdrawTitle(true), "停止並撤回同意");
    EXPECT_EQ(withdrawTitle(false), "撤回同意");
}

TEST(ProfileEditorTexts, CredentialAreaAndRedactedDescription)
{
    using S = consent::CloudCredentialSelection;
    consent::CloudStageCredentialDraft draft;
    draft.setSecretText("sk-live-123");
    EXPECT_EQ(credentialArea(draft), CredentialArea::keyEntry);
    draft.hasExistingCredential = true;
    const std::vector<std::pair<S, CredentialArea>> table = {{S::keep, CredentialArea::keptLabel},
                                                             {S::replace, CredentialArea::keyEntry},
                                                             {S::remove, CredentialArea::removeWarning}};
    for (const auto& [selection, area] : table) {
        draft.selection = selection;
        EXPECT_EQ(credentialArea(draft), area);
    }
    draft.selection = S::replace;
    const auto text = fmt::format("{}", draft);
    EXPECT_EQ(text, "CloudStageCredentialDraft(hasExistingCredential: true, selection: replace, hasSecretInput: true)");
    EXPECT_EQ(text.find("sk-live"), std::string::npos);
    // Equality covers the typed key.
    auto other = draft;
    EXPECT_EQ(other, draft);
    other.setSecretText("sk-live-124");
    EXPECT_NE(other, draft);
}

TEST(ProfileEditorTexts, ProviderRowsAndCaptions)
{
    const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
    const auto* geminiDescriptor = catalog.descriptor(gemini);
    ASSERT_NE(geminiDescriptor, nullptr);
    EXPECT_EQ(providerCaption(geminiDescriptor).text, "第一版用途：翻譯");
    EXPECT_FALSE(providerCaption(geminiDescriptor).isWarning);
    EXPECT_EQ(providerCaption(catalog.descriptor(openAI)).text, "第一版用途：語音識別、翻譯");
    const auto unsupported = providerCaption(nullptr);
    EXPECT_EQ(unsupported.text, "目前供應者已不受支援。請改選上方供應者，並重新輸入模型識別與必要憑證。");
    EXPECT_TRUE(unsupported.isWarning);

    const auto rows = providerRows({*geminiDescriptor}, providers::ProviderID{"retired.v0"}, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].label, "不受支援的舊供應者");
    EXPECT_EQ(rows[1].providerID, "retired.v0");
    EXPECT_EQ(providerRows({*geminiDescriptor}, gemini, true).size(), 1u);
    EXPECT_EQ(locationRows(nullptr).size(), 2u);
    ASSERT_EQ(locationRows(geminiDescriptor).size(), 1u);
    EXPECT_EQ(locationRows(geminiDescriptor)[0].label, "雲端服務");
}

}  // namespace
}  // namespace velmora::state::editor
