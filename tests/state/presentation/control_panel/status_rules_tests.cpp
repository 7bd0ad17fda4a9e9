#include "state/presentation/control_panel/control_panel_presentation.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::state::panel {
namespace {

using engines::apple::AssetFailureReason;
using engines::apple::ModelAssetState;
using engines::apple::ModelReadinessState;
using T = ControlStatusTone;
using A = ControlStatusRecoveryAction;

SourceStatusReading switching()
{
    return {"正在切換音訊來源", "arrow.triangle.2.circlepath", true, false, false, true};
}
SourceStatusReading stopped()
{
    return {"切換失敗，字幕已停止", "exclamationmark.triangle", false, true, false, false};
}
SourceStatusReading needsPermission() { return {"需要麥克風權限", "lock", false, false, true, false}; }
SourceStatusReading unavailable() { return {"麥克風（尚未選擇）", "mic.slash", false, false, false, false}; }
// The picker's status while the catalog lists nothing chosen, as when a remembered App has quit.
SourceStatusReading chooseSource()
{
    return {"請選擇要擷取的來源", "questionmark.circle", false, false, false, false, true};
}

// Ready models, nothing running, nothing pending: each row changes what it needs.
StatusInputs base()
{
    StatusInputs in;
    in.readiness = modelReadinessPresentation(ModelReadinessState::ready(), ModelAssetState::ready());
    in.recovery.assetState = ModelAssetState::ready();
    return in;
}

struct StatusCase {
    const char* name;
    std::function<void(StatusInputs&)> adjust;
    ControlStatusPresentation expected;
};

TEST(ControlStatus, FirstMatchingRuleGivesTheWholeLine)
{
    const std::vector<StatusCase> cases{
        {"provider failure outranks capturing",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.providerFailureMessage = "金鑰無效";
             in.statusMessage = "訊息";
         },
         {"模型無法使用", "金鑰無效", "exclamationmark.triangle.fill", T::error, A::openModelSettings}},
        {"switch in progress while capturing is neutral",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.switchStatus = switching();
             in.statusMessage = "訊息";
         },
         {"正在切換音訊來源", std::nullopt, "arrow.triangle.2.circlepath", T::neutral, std::nullopt}},
        {"switch that stopped the session is red",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.switchStatus = stopped();
         },
         {"切換失敗，字幕已停止", std::nullopt, "exclamationmark.triangle", T::error, std::nullopt}},
        {"a finished switch leaves the line to later rules",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.switchStatus = SourceStatusReading{"已切換", "checkmark", false, false, false, true};
         },
         {"擷取中——字幕顯示於浮動視窗", std::nullopt, "waveform", T::success, std::nullopt}},
        {"status message outranks capturing",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.statusMessage = "沒有收到音訊";
         },
         {"沒有收到音訊", std::nullopt, "info.circle", T::warning, std::nullopt}},
        {"captions that lag on a busy computer: the capturing line says why",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.captionLagNotice = "電腦忙碌中，字幕會延遲出現";
         },
         {"擷取中——字幕顯示於浮動視窗", "電腦忙碌中，字幕會延遲出現", "waveform", T::success, std::nullopt}},
        {"a status message outranks the lag",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.captionLagNotice = "電腦忙碌中，字幕會延遲出現";
             in.statusMessage = "沒有收到音訊";
         },
         {"沒有收到音訊", std::nullopt, "info.circle", T::warning, std::nullopt}},
        {"a switch in progress outranks the lag",
         [](StatusInputs& in) {
             in.isCapturing = true;
             in.captionLagNotice = "電腦忙碌中，字幕會延遲出現";
             in.switchStatus = switching();
         },
         {"正在切換音訊來源", std::nullopt, "arrow.triangle.2.circlepath", T::neutral, std::nullopt}},
        {"a lag left over from a stopped session says nothing",
         [](StatusInputs& in) {
             in.canStartCapture = true;
             in.captionLagNotice = "電腦忙碌中，字幕會延遲出現";
         },
         {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt}},
        {"preparing 0.4 has no button",
         [](StatusInputs& in) {
             in.readiness = modelReadinessPresentation(ModelReadinessState::preparing(0.4), ModelAssetState::ready());
         },
         {"模型準備中", "首次使用可能需要下載模型資產", "arrow.down.circle", T::neutral, std::nullopt}},
        {"blocked without pair or retryable failure offers repair",
         [](StatusInputs& in) {
             in.readiness =
                 modelReadinessPresentation(ModelReadinessState::blocked("請選擇翻譯模型"), ModelAssetState::ready());
             in.recovery.hasReadinessCoordinator = true;
         },
         {"模型尚未就緒", "請選擇翻譯模型", "exclamationmark.triangle", T::warning, A::openModelSettings}},
        {"blocked with the coordinator's missing pair",
         [](StatusInputs& in) {
             in.readiness =
                 modelReadinessPresentation(ModelReadinessState::blocked("缺語言包"), ModelAssetState::ready());
             in.recovery = {true, true, true, ModelAssetState::ready()};
         },
         {"模型尚未就緒", "缺語言包", "exclamationmark.triangle", T::warning, A::openLanguageSettings}},
        {"no coordinator, pair not installed: recheck and download",
         [](StatusInputs& in) {
             const auto failed = ModelAssetState::failed(AssetFailureReason::translationPairNotInstalled());
             in.readiness = modelReadinessPresentation(std::nullopt, failed);
             in.recovery = {false, false, false, failed};
         },
         {"模型準備失敗", AssetFailureReason::translationPairNotInstalled().userMessage(), "exclamationmark.triangle",
          T::error, A::openLanguageSettings}},
        {"no coordinator, offline: retry",
         [](StatusInputs& in) {
             const auto failed = ModelAssetState::failed(AssetFailureReason::offline());
             in.readiness = modelReadinessPresentation(std::nullopt, failed);
             in.recovery = {false, false, false, failed};
         },
         {"模型準備失敗", AssetFailureReason::offline().userMessage(), "exclamationmark.triangle", T::error,
          A::retryAssets}},
        {"no coordinator, unsupported pair: retrying cannot help",
         [](StatusInputs& in) {
             const auto failed = ModelAssetState::failed(AssetFailureReason::translationPairUnsupported("en → xx"));
             in.readiness = modelReadinessPresentation(std::nullopt, failed);
             in.recovery = {false, false, false, failed};
         },
         {"模型準備失敗", AssetFailureReason::translationPairUnsupported("en → xx").userMessage(),
          "exclamationmark.triangle", T::error, A::openModelSettings}},
        {"no coordinator, a speech language the device cannot recognise: another direction, where its text points",
         [](StatusInputs& in) {
             const auto failed =
                 ModelAssetState::failed(AssetFailureReason::speechLocaleUnsupported("此裝置不支援這個語言的語音識別"));
             in.readiness = modelReadinessPresentation(std::nullopt, failed);
             in.recovery = {false, false, false, failed};
         },
         {"模型準備失敗",
          "此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他語音識別模型。",
          "exclamationmark.triangle", T::error, A::chooseOtherLanguage}},
        {"the coordinator's speech language the device cannot recognise, with another stage retryable",
         [](StatusInputs& in) {
             in.readiness = modelReadinessPresentation(
                 ModelReadinessState::blocked("此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向。"),
                 ModelAssetState::ready());
             in.recovery = {true, false, true, ModelAssetState::ready(), true};
         },
         {"模型尚未就緒", "此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向。",
          "exclamationmark.triangle", T::warning, A::chooseOtherLanguage}},
        {"source needing attention",
         [](StatusInputs& in) {
             in.selectionStatus = needsPermission();
             in.canStartCapture = true;
         },
         {"需要麥克風權限", std::nullopt, "lock", T::warning, std::nullopt}},
        {"screen translation running with a possible start",
         [](StatusInputs& in) {
             in.screenTranslationRunning = true;
             in.canStartCapture = true;
         },
         {"畫面翻譯擷取中——譯文覆蓋在所選區域上", "可以開始字幕", "viewfinder", T::success, std::nullopt}},
        {"screen translation running, no start",
         [](StatusInputs& in) { in.screenTranslationRunning = true; },
         {"畫面翻譯擷取中——譯文覆蓋在所選區域上", std::nullopt, "viewfinder", T::success, std::nullopt}},
        // A choice to make is no fault: neutral, so the panel offers no 回報此問題 beside it.
        {"a gone source leaves nothing to start, whatever the start gate says",
         [](StatusInputs& in) {
             in.selectionStatus = chooseSource();
             in.canStartCapture = true;
         },
         {"請選擇要擷取的來源", std::nullopt, "questionmark.circle", T::neutral, std::nullopt}},
        {"a gone source while screen translation runs",
         [](StatusInputs& in) {
             in.screenTranslationRunning = true;
             in.selectionStatus = chooseSource();
             in.canStartCapture = true;
         },
         {"畫面翻譯擷取中——譯文覆蓋在所選區域上", std::nullopt, "viewfinder", T::success, std::nullopt}},
        {"a start waiting for the keyring's unlock dialog, its source switch in progress under it",
         [](StatusInputs& in) {
             in.waitingForKeyring = true;
             in.switchStatus =
                 SourceStatusReading{"正在切換來源…", "arrow.triangle.2.circlepath", true, false, false, true};
         },
         {"正在等待系統金鑰圈解鎖…", "字幕會在金鑰圈解鎖後開始。請在金鑰圈的對話框中解鎖；按「停止字幕」可停止等待。",
          "lock", T::neutral, std::nullopt}},
        // Nothing is locked behind the dialog that makes the login's keyring (a save asked for it).
        {"a start waiting for the keyring's dialog that makes the login's keyring",
         [](StatusInputs& in) {
             in.waitingForKeyring = true;
             in.keyringBeingMade = true;
             in.canStartCapture = true;
         },
         {"正在等待建立系統金鑰圈…",
          "字幕會在金鑰圈建立後開始。請在金鑰圈的對話框中為新的金鑰圈設定密碼；按「停止字幕」可停止等待。", "lock",
          T::neutral, std::nullopt}},
        {"the keyring being made told by nothing once no start waits",
         [](StatusInputs& in) {
             in.keyringBeingMade = true;
             in.canStartCapture = true;
         },
         {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt}},
        {"can start",
         [](StatusInputs& in) { in.canStartCapture = true; },
         {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt}},
        {"no picker, no start",
         [](StatusInputs&) {},
         {"請完成必要設定後再開始", std::nullopt, "info.circle", T::neutral, std::nullopt}},
        {"unavailable selection",
         [](StatusInputs& in) { in.selectionStatus = unavailable(); },
         {"麥克風（尚未選擇）", std::nullopt, "mic.slash", T::warning, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto in = base();
        c.adjust(in);
        EXPECT_EQ(statusPresentation(in), c.expected) << c.name;
    }
}

TEST(ControlStatus, NoLineStandsWithoutItsWords)
{
    // Empty messages count as none: no symbol alone on a line, no blank detail under it.
    const std::vector<StatusCase> cases{
        {"an empty status message leaves the line to later rules",
         [](StatusInputs& in) {
             in.statusMessage = "";
             in.canStartCapture = true;
         },
         {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt}},
        {"a blank status message too",
         [](StatusInputs& in) {
             in.statusMessage = " \n";
             in.isCapturing = true;
         },
         {"擷取中——字幕顯示於浮動視窗", std::nullopt, "waveform", T::success, std::nullopt}},
        {"a failure without a message has no detail",
         [](StatusInputs& in) { in.providerFailureMessage = ""; },
         {"模型無法使用", std::nullopt, "exclamationmark.triangle.fill", T::error, A::openModelSettings}},
        {"a blocked readiness without a reason has no detail",
         [](StatusInputs& in) {
             in.readiness = modelReadinessPresentation(ModelReadinessState::blocked(""), ModelAssetState::ready());
         },
         {"模型尚未就緒", std::nullopt, "exclamationmark.triangle", T::warning, A::openModelSettings}},
    };
    for (const auto& c : cases) {
        auto in = base();
        c.adjust(in);
        EXPECT_EQ(statusPresentation(in), c.expected) << c.name;
    }

    struct RowsCase {
        const char* name;
        ControlStatusPresentation status;
        StatusBlockRows rows;
    } rows[] = {
        {"text only",
         {"可以開始字幕", std::nullopt, "checkmark.circle", T::success, std::nullopt},
         {true, false, false}},
        {"text, detail and buttons",
         {"模型無法使用", "金鑰無效", "exclamationmark.triangle.fill", T::error, A::openModelSettings},
         {true, true, true}},
        {"an empty detail takes no line", {"模型尚未就緒", "", "x", T::warning, std::nullopt}, {true, false, false}},
        {"a symbol without text takes no line",
         {"", std::nullopt, "exclamationmark.triangle", T::warning, std::nullopt},
         {false, false, false}},
    };
    for (const auto& c : rows)
        EXPECT_EQ(statusBlockRows(c.status), c.rows) << c.name;
}

TEST(ControlStatus, ReadinessStateDecidesBeforeTheAssetState)
{
    const auto failed = ModelAssetState::failed(AssetFailureReason::offline());
    const auto preparing = modelReadinessPresentation(ModelReadinessState::preparing(0.4), failed);
    EXPECT_EQ(preparing.progress, 0.4);
    EXPECT_EQ(preparing.title, "模型準備中");
    const auto fromAssets = modelReadinessPresentation(std::nullopt, ModelAssetState::notReady(0.25));
    EXPECT_EQ(fromAssets.progress, 0.25);
    EXPECT_EQ(modelReadinessPresentation(std::nullopt, ModelAssetState::ready()).progress, std::nullopt);
}

// A selected model whose key a start could not read, as known before the start (a key that does
// not open on this login, no Secret Service, a keyring call that failed): the model line and the
// status say it as the start would, instead of 「可以開始字幕」. Its button is 修復 (the model
// settings) only where entering the key again mends it: with no Secret Service the person starts
// one, and the model settings could not help, whatever the on-device models' state would offer.
TEST(ControlStatus, AKeyThatCannotBeReadIsToldBeforeAStart)
{
    using Cause = velmora::platform::keychain::KeychainFailureCause;
    struct Row {
        Cause cause;
        std::string_view text;
        std::string_view detail;
        std::vector<std::string_view> buttons;
    };
    const std::vector<std::string_view> repair{"修復"};
    for (const Row& row : std::initializer_list<Row>{
             {Cause::doesNotOpen, "所選模型的 API 金鑰無法開啟",
              "此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。"
              "請按「編輯」重新輸入 API 金鑰。",
              repair},
             {Cause::unavailable,
              "無法讀取所選模型的 API 金鑰",
              "找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。請安裝並啟動金鑰圈服務（例如 GNOME "
              "Keyring 或 KWallet）後，再按「開始字幕」。",
              {}},
             {Cause::lockedOrUnresponsive,
              "無法讀取所選模型的 API 金鑰",
              "系統金鑰圈已鎖定或沒有回應，無法讀取所選模型的 API 金鑰。請解鎖金鑰圈後，再按「開始字幕」。",
              {}},
             {Cause::other, "無法讀取所選模型的 API 金鑰", "所選模型的憑證不可用，請更新設定後再試。", repair},
         }) {
        for (const bool speechUnsupported : {false, true}) {
            SCOPED_TRACE(std::string(row.text) + (speechUnsupported ? ", speech language unsupported" : ""));
            auto in = base();
            in.canStartCapture = true;
            in.readiness = keyUnreadableReadiness(row.cause);
            in.keyUnreadable = row.cause;
            in.recovery = {true, false, false, ModelAssetState::ready(), speechUnsupported};
            const auto status = statusPresentation(in);
            EXPECT_EQ(status.text, row.text);
            EXPECT_EQ(status.detail, std::string(row.detail));
            EXPECT_EQ(status.tone, T::warning);
            std::vector<std::string_view> titles;
            for (const auto& button : recoveryButtons(status.recoveryAction))
                titles.emplace_back(button.title);
            EXPECT_EQ(titles, row.buttons);
            if (!row.buttons.empty()) {
                EXPECT_EQ(status.recoveryAction, A::openModelSettings);
            }
        }
    }
    EXPECT_EQ(keyDoesNotOpenReadiness(), keyUnreadableReadiness(Cause::doesNotOpen));
}

// A model that stopped serving the session shows so on the 模型 card, as the status line does.
TEST(ControlStatus, TheModelCardShowsAProviderFailureOverAReadyModel)
{
    const auto ready = modelReadinessPresentation(ModelReadinessState::ready(), ModelAssetState::ready());
    EXPECT_EQ(modelCardPresentation(ready, std::nullopt), ready);
    const auto failed = modelCardPresentation(ready, "翻譯：無法連線到所選服務，請檢查連線後重試。");
    EXPECT_EQ(failed.title, "模型無法使用");
    EXPECT_EQ(failed.detail, "翻譯：無法連線到所選服務，請檢查連線後重試。");
    EXPECT_EQ(failed.tone, ControlStatusTone::error);
    EXPECT_EQ(failed.symbolName, "exclamationmark.triangle.fill");
    EXPECT_EQ(failed.progress, std::nullopt);
    auto in = base();
    in.providerFailureMessage = failed.detail;
    EXPECT_EQ(statusPresentation(in).text, failed.title) << "the card and the status line agree";
}

// While a start waits for the keyring to give a model's key (its unlock dialog open), the 模型 card
// does not call the models ready: the key is not read yet. A failure still outranks the wait.
TEST(ControlStatus, TheModelCardIsNotReadyWhileTheKeyringKeepsTheKey)
{
    const auto ready = modelReadinessPresentation(ModelReadinessState::ready(), ModelAssetState::ready());
    const auto waiting = modelCardPresentation(ready, std::nullopt, true);
    EXPECT_EQ(
        waiting,
        (ModelReadinessPresentation{"模型尚未就緒", "正在等待系統金鑰圈解鎖…", "lock", T::neutral, std::nullopt}));
    EXPECT_EQ(modelCardPresentation(ready, std::nullopt, false).title, "模型已就緒");
    EXPECT_EQ(modelCardPresentation(ready, "金鑰無效", true).title, "模型無法使用");
    EXPECT_EQ(
        modelCardPresentation(ready, std::nullopt, true, true),
        (ModelReadinessPresentation{"模型尚未就緒", "正在等待建立系統金鑰圈…", "lock", T::neutral, std::nullopt}));
    EXPECT_EQ(modelSummaryAccessibilityValue(waiting, "下次啟動時使用：語音 本機 · 翻譯 OpenAI", false),
              "模型尚未就緒。下次啟動時使用：語音 本機 · 翻譯 OpenAI。正在等待系統金鑰圈解鎖…");
}

// Translation ended for the session stays told on the 模型 card after the person dismissed the
// failure, while the session runs or its model is still chosen; never once another model is.
TEST(ControlStatus, TheModelCardKeepsTranslationStoppedUntilCaptionsStartAgain)
{
    const std::optional<std::string> active = "翻譯無法連線到 Ollama 服務。";
    const std::optional<std::string> stopped = "翻譯無法連線到 Ollama 服務。請確認服務正在執行。";
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> active;
        std::optional<std::string> stopped;
        bool stillInUse;
        std::optional<std::string> shown;
    } cases[] = {
        {"the failure active", active, stopped, true, active},
        {"dismissed, its model in use", none, stopped, true, stopped},
        {"dismissed, another model chosen", none, stopped, false, none},
        {"nothing failed", none, none, true, none},
    };
    const auto ready = modelReadinessPresentation(ModelReadinessState::ready(), ModelAssetState::ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = modelCardFailureMessage(c.active, c.stopped, c.stillInUse);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(modelCardPresentation(ready, shown).title, c.shown ? "模型無法使用" : "模型已就緒");
    }
}

TEST(ControlStatus, CaptureActivityAndRunningScreenTranslation)
{
    using S = ScreenTranslationState;
    using P = ScreenPauseReason;
    EXPECT_TRUE(isScreenTranslationRunning(S::of(S::Kind::active)));
    EXPECT_TRUE(isScreenTranslationRunning(S::paused({P::usage})));
    EXPECT_FALSE(isScreenTranslationRunning(S::paused({P::usage, P::system})));
    EXPECT_FALSE(isScreenTranslationRunning(S::of(S::Kind::selecting)));
    EXPECT_FALSE(isScreenTranslationRunning(std::nullopt));

    EXPECT_EQ(captureActivity(false, false), (CaptureActivity{"待命", T::neutral}));
    EXPECT_EQ(captureActivity(true, false), (CaptureActivity{"語音字幕擷取中", T::success}));
    EXPECT_EQ(captureActivity(false, true), (CaptureActivity{"畫面翻譯擷取中", T::success}));
    EXPECT_EQ(captureActivity(true, true), (CaptureActivity{"語音字幕、畫面翻譯擷取中", T::success}));
}

TEST(ControlStatus, AccessibilityValueAndButtons)
{
    EXPECT_EQ(statusAccessibilityValue({"可以開始字幕", std::nullopt, "x", T::success, std::nullopt}), "可以開始字幕");
    EXPECT_EQ(statusAccessibilityValue({"模型無法使用", "金鑰無效", "x", T::error, std::nullopt}),
              "模型無法使用。金鑰無效");

    const auto language = recoveryButtons(A::openLanguageSettings);
    ASSERT_EQ(language.size(), 2u);
    EXPECT_EQ(language[0].title, "重新檢查");
    EXPECT_EQ(language[1].title, "下載語言包");
    EXPECT_EQ(recoveryButtons(A::retryAssets).at(0).hint, "重新準備目前選定的本機模型資產");
    const auto otherLanguage = recoveryButtons(A::chooseOtherLanguage);
    ASSERT_EQ(otherLanguage.size(), 1u);
    EXPECT_EQ(otherLanguage[0].title, "修復");
    EXPECT_EQ(otherLanguage[0].hint, "開啟語言設定以改選語言方向");
    EXPECT_TRUE(recoveryButtons(std::nullopt).empty());
}

TEST(ControlStatus, IssueContextFollowsFailureThenAssetsOutsideASession)
{
    using C = diagnostics::ReportIssueContext;
    EXPECT_EQ(currentIssueContext(true, true, false), C::modelFailure);
    EXPECT_EQ(currentIssueContext(false, true, false), C::assetFailure);
    EXPECT_EQ(currentIssueContext(false, true, true), C::currentStatus);
    EXPECT_EQ(currentIssueContext(false, false, false), C::currentStatus);
    EXPECT_EQ(updateFailureEventCode("verify"), diagnostics::SafeDiagnosticEventCode::updateVerificationFailed);
    EXPECT_EQ(updateFailureEventCode("install"), diagnostics::SafeDiagnosticEventCode::updateInstallFailed);
    EXPECT_EQ(updateFailureEventCode("unknown"), std::nullopt);
    EXPECT_TRUE(offersCurrentIssueReport(T::warning));
    EXPECT_FALSE(offersCurrentIssueReport(T::success));
}

}  // namespace
}  // namespace velmora::state::panel
