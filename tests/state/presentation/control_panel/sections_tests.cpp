#include "state/presentation/control_panel/control_panel_presentation.hpp"

#include <gtest/gtest.h>

namespace velmora::state::panel {
namespace {

using S = ScreenTranslationState;
using K = ScreenTranslationState::Kind;
using P = ScreenPauseReason;
using T = ControlStatusTone;

TEST(CaptioningCard, LooksByStateAndHint)
{
    const auto idleBlocked = captioningLook(false, false, "模型尚未就緒");
    EXPECT_EQ(idleBlocked.buttonTitle, "開始字幕");
    EXPECT_FALSE(idleBlocked.buttonEnabled);
    EXPECT_EQ(idleBlocked.hint, "模型尚未就緒");
    EXPECT_FALSE(idleBlocked.escapeStops);

    const auto idleReady = captioningLook(false, true, "可以開始字幕");
    EXPECT_TRUE(idleReady.buttonEnabled);
    EXPECT_EQ(idleReady.hint, "開始新的字幕工作階段");

    const auto capturing = captioningLook(true, false, "x");
    EXPECT_EQ(capturing.buttonTitle, "停止字幕");
    EXPECT_TRUE(capturing.buttonEnabled);
    EXPECT_TRUE(capturing.escapeStops);
    EXPECT_EQ(voicePipelineAccessibilityValue(capturing,
                                              voicePipelineSourceText(std::nullopt, core::AudioSource::microphone)),
              "擷取中。音訊來源：麥克風");
    EXPECT_EQ(voicePipelineSourceText(std::string("Firefox"), core::AudioSource::microphone), "Firefox");

    // A start waiting for the keyring's unlock dialog is stopped with the same button (and Esc).
    const auto waiting = captioningLook(false, false, "正在等待系統金鑰圈解鎖…", true);
    EXPECT_EQ(waiting.buttonTitle, "停止字幕");
    EXPECT_TRUE(waiting.buttonEnabled);
    EXPECT_TRUE(waiting.escapeStops);
    EXPECT_EQ(waiting.stateText, "等待金鑰圈");
    EXPECT_EQ(waiting.hint, "停止等待金鑰圈解鎖");
    // Behind the dialog that makes the login's keyring nothing is locked.
    const auto making = captioningLook(false, false, "正在等待建立系統金鑰圈…", true, true);
    EXPECT_EQ(making.buttonTitle, "停止字幕");
    EXPECT_TRUE(making.buttonEnabled);
    EXPECT_EQ(making.stateText, "等待金鑰圈");
    EXPECT_EQ(making.hint, "停止等待建立金鑰圈");
}

TEST(ModelSummary, StageLineFollowsTheRunningSessionOnlyWithBothStages)
{
    const ModelStageNames active{"Whisper", "Apertium"};
    const ModelStageNames selected{"PocketSphinx", "OpenAI"};
    EXPECT_EQ(modelStageText(true, active, selected), "本次使用：語音 Whisper · 翻譯 Apertium");
    EXPECT_EQ(modelStageText(true, {"Whisper", std::nullopt}, selected),
              "下次啟動時使用：語音 PocketSphinx · 翻譯 OpenAI");
    EXPECT_EQ(modelStageText(false, active, selected), "下次啟動時使用：語音 PocketSphinx · 翻譯 OpenAI");
    EXPECT_EQ(modelStageText(false, active, {"PocketSphinx", std::nullopt}), std::nullopt);

    const ModelReadinessPresentation preparing{"模型準備中", "首次使用可能需要下載模型資產", "arrow.down.circle",
                                               T::neutral, 0.4};
    EXPECT_EQ(modelSummaryAccessibilityValue(preparing, "本次使用：語音 A · 翻譯 B", true),
              "模型準備中。本次使用：語音 A · 翻譯 B。首次使用可能需要下載模型資產。新選擇將於下次字幕工作階段生效");
    EXPECT_EQ(modelSummaryAccessibilityValue({"模型已就緒", std::nullopt, "c", T::success, std::nullopt}, std::nullopt,
                                             false),
              "模型已就緒");
}

// A detail that is a whole sentence already ends in "。": the next piece follows it directly.
TEST(Accessibility, PiecesAreJoinedByOneFullStop)
{
    const std::string languageDetail =
        "此裝置不支援英文→繁體中文離線翻譯。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。";
    const struct {
        std::vector<std::string> pieces;
        std::string spoken;
    } cases[] = {
        {{"英文 → 西班牙文", "開啟語言設定"}, "英文 → 西班牙文。開啟語言設定"},
        {{"模型尚未就緒", languageDetail, "開啟模型設定"},
         "模型尚未就緒。此裝置不支援英文→繁體中文離線翻譯。請在「設定 → "
         "語言」改選其他語言方向，或在模型設定改選其他翻譯模型。開啟模型設定"},
        {{"模型無法使用", "所選模型目前無法使用，請在模型設定重新檢查。", "開啟模型設定"},
         "模型無法使用。所選模型目前無法使用，請在模型設定重新檢查。開啟模型設定"},
        {{"要繼續嗎？", "按下後開始"}, "要繼續嗎？按下後開始"},
        {{"可用", "", "選擇後仍需按「開始字幕」"}, "可用。選擇後仍需按「開始字幕」"},
        {{"", "開啟模型設定"}, "開啟模型設定"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinedForAccessibility(c.pieces), c.spoken);

    // The model card's value, and then its hint, as the panel speaks them.
    const ModelReadinessPresentation blocked{"模型尚未就緒", languageDetail, "exclamationmark.triangle", T::warning,
                                             std::nullopt};
    EXPECT_EQ(joinedForAccessibility(
                  {modelSummaryAccessibilityValue(blocked, "下次啟動時使用：語音 A · 翻譯 B", true), "開啟模型設定"}),
              "模型尚未就緒。下次啟動時使用：語音 A · 翻譯 B。" + languageDetail +
                  "新選擇將於下次字幕工作階段生效。開啟模型設定");
}

TEST(ScreenSection, StatusAndButtonPerState)
{
    struct Row {
        S state;
        ScreenStatusPresentation status;
        ScreenToggle toggle;
    };
    const ScreenToggle start{"開始畫面翻譯", "play.fill", ScreenToggleOperation::start};
    const ScreenToggle stop{"停止畫面翻譯", "stop.fill", ScreenToggleOperation::stop};
    const std::vector<Row> rows{
        {S::paused({P::system}), {"已暫停", "pause.circle", T::warning}, stop},
        {S::blocked(ScreenBlockReason::displayUnavailable),
         {"所在螢幕不存在", "exclamationmark.triangle", T::warning},
         start},
        {S::of(K::idle), {"待命", "circle.dashed", T::neutral}, start},
        {S::of(K::awaitingConsent), {"等待同意", "checkmark.shield", T::neutral}, start},
        {S::of(K::awaitingPermission), {"等待螢幕錄製權限", "lock.circle", T::neutral}, stop},
        {S::of(K::permissionBlocked), {"需要螢幕錄製權限", "lock.circle", T::warning}, start},
        {S::of(K::selecting), {"等待框選", "rectangle.dashed", T::neutral}, stop},
        {S::of(K::active), {"擷取中", "viewfinder", T::success}, stop},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(screenStatusPresentation(row.state), row.status) << row.status.text;
        EXPECT_EQ(screenToggle(row.state), row.toggle) << row.status.text;
    }
    const std::vector<std::pair<ScreenBlockReason, std::string>> reasons{
        {ScreenBlockReason::sourceLanguageUnsupported, "來源語言不支援"},
        {ScreenBlockReason::translationAssetsNotReady, "翻譯語言包未就緒"},
        {ScreenBlockReason::translationModelUnavailable, "所選翻譯模型無法使用"},
        {ScreenBlockReason::screenCloudConsentMissing, "需要畫面內容同意"},
        {ScreenBlockReason::displayUnavailable, "所在螢幕不存在"},
        {ScreenBlockReason::captureUnavailable, "畫面擷取暫時無法使用"},
        {ScreenBlockReason::screenRecordingPermissionRevoked, "螢幕錄製權限已撤銷"},
    };
    for (const auto& [reason, text] : reasons)
        EXPECT_EQ(screenBlockReasonText(reason), text);
}

TEST(ScreenSection, RegionText)
{
    EXPECT_EQ(screenRegionText(std::nullopt, "HDMI-1"), "尚未選擇");
    EXPECT_EQ(screenRegionText(2u, std::nullopt), "所在螢幕 2");
    EXPECT_EQ(screenRegionText(2u, std::string()), "所在螢幕 2");
    EXPECT_EQ(screenRegionText(2u, std::string("Name")), "Name（2）");

    // A monitor goes by its product name; without one, by its place among the screens.
    const struct {
        std::string_view product;
        std::size_t position;
        std::string expected;
    } names[] = {
        {"DELL U2720Q", 1, "DELL U2720Q"},
        {"  LG HDR 4K ", 2, "LG HDR 4K"},
        {"", 1, "螢幕 1"},
        {"   ", 3, "螢幕 3"},
    };
    for (const auto& c : names)
        EXPECT_EQ(screenDisplayName(c.product, c.position), c.expected) << c.product;
    EXPECT_EQ(screenStatusAccessibilityValue({"待命", "circle.dashed", T::neutral}, "尚未選擇"),
              "待命。所在螢幕：尚未選擇");
}

TEST(ScreenSection, UsageTextsNeverGoNegative)
{
    EXPECT_EQ(screenUsageLine({3, 200, 1, 20}), "雲端請求：本工作階段 3／200，最近一分鐘 1／20");
    EXPECT_EQ(screenCloudUsageAccessibilityValue({200, 200, 3, 20}, true),
              "本工作階段已送出 200 次，上限 200 次，尚可送出 0 次；最近一分鐘已送出 3 次，上限 20 次，尚可送出 17 "
              "次。已達上限，畫面翻譯已暫停送出");
    EXPECT_EQ(
        screenCloudUsageAccessibilityValue({57, 200, 20, 20}, false),
        "本工作階段已送出 57 次，上限 200 次，尚可送出 143 次；最近一分鐘已送出 20 次，上限 20 次，尚可送出 0 次");
    EXPECT_EQ(screenCloudUsageAccessibilityValue({250, 200, 30, 20}, false),
              "本工作階段已送出 250 次，上限 200 次，尚可送出 0 次；最近一分鐘已送出 30 次，上限 20 次，尚可送出 0 次");
}

TEST(ScreenSection, ElementsShownByCondition)
{
    ScreenSectionInputs full;
    full.state = S::paused({P::usage});
    full.usage = {200, 200, 3, 20};
    auto shown = screenSectionElements(full);
    EXPECT_TRUE(shown.usageActions);
    EXPECT_FALSE(shown.continueButton) << "the session cap leaves no room";
    full.usage = {57, 200, 20, 20};
    EXPECT_TRUE(screenSectionElements(full).continueButton);

    full.state = S::paused({P::system});
    EXPECT_FALSE(screenSectionElements(full).usageActions);

    ScreenSectionInputs noCap;
    noCap.usage = {5, 0, 4, 20};
    noCap.storedCloudConsent = true;
    shown = screenSectionElements(noCap);
    EXPECT_FALSE(shown.usageBlock);
    EXPECT_TRUE(shown.revokeButton) << "offered whatever the state, idle included";

    ScreenSectionInputs blocked;
    blocked.state = S::blocked(ScreenBlockReason::screenCloudConsentMissing);
    EXPECT_FALSE(screenSectionElements(blocked).reportIssue);
    blocked.state = S::blocked(ScreenBlockReason::captureUnavailable);
    EXPECT_TRUE(screenSectionElements(blocked).reportIssue);
}

TEST(ScreenSection, DismissWatchFiresOnlyOnALaterRise)
{
    PanelDismissWatch watch;
    watch.panelShown(screenWantsPanelClosed(S::of(K::active), false));
    EXPECT_FALSE(watch.update(true)) << "already true when shown";
    EXPECT_FALSE(watch.update(false));
    EXPECT_TRUE(watch.update(screenWantsPanelClosed(S::of(K::selecting), false)));

    watch.panelShown(false);
    EXPECT_TRUE(watch.update(screenWantsPanelClosed(S::of(K::idle), true))) << "own windows appeared";
    PanelDismissWatch neverShown;
    EXPECT_FALSE(neverShown.update(true));
}

TEST(MoreMenu, EntriesInOrderWithAndWithoutUpdates)
{
    auto titles = [](const std::vector<MoreMenuEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries)
            result.push_back(entry.isDivider ? "—" : entry.title);
        return result;
    };
    EXPECT_EQ(titles(moreMenuEntries(true, false)),
              (std::vector<std::string>{"回報問題", "—", "說明", "關於Velmora", "改版資訊", "—", "檢查更新⋯", "—",
                                        "結束Velmora"}));
    EXPECT_EQ(titles(moreMenuEntries(false, false)),
              (std::vector<std::string>{"回報問題", "—", "說明", "關於Velmora", "改版資訊", "—", "結束Velmora"}));
    const auto checking = moreMenuEntries(true, true);
    EXPECT_FALSE(checking[6].enabled);
    EXPECT_EQ(checking[6].identifier, "control.check-for-updates");
    EXPECT_EQ(settingsTabFromRawValue("language"), SettingsTab::language);
    EXPECT_EQ(settingsTabFromRawValue("Language"), std::nullopt);
}

}  // namespace
}  // namespace velmora::state::panel

namespace velmora::state::panel {
namespace {

// What the panel tells at launch when the settings could not be read: what happened, and where the
// file is, the home folder shown as "~".
TEST(SettingsReadNoticeTexts, SayWhatWasReadAndWhereTheFileWasKept)
{
    struct Case {
        SettingsReadProblem problem;
        std::string_view keptAt;
        SettingsReadNotice expected;
    };
    const Case cases[] = {
        {SettingsReadProblem::unreadable,
         "/home/mei/.config/velmora/defaults.json.unreadable",
         {"無法讀取設定",
          "設定檔已損毀，這次啟動的設定都改用預設值。原檔已保留在：\n"
          "~/.config/velmora/defaults.json.unreadable"}},
        {SettingsReadProblem::damagedEntries,
         "/home/mei/.config/velmora/defaults.json",
         {"部分設定無法讀取",
          "設定檔有部分內容損毀，這些設定暫用預設值；損毀的內容照原樣保留在設定檔中：\n"
          "~/.config/velmora/defaults.json"}},
        {SettingsReadProblem::readFailed,
         "/srv/config/velmora/defaults.json",
         {"無法讀取設定",
          "無法開啟設定檔，設定都改用預設值，這次的變更也不會儲存。檔案未更動，仍在：\n"
          "/srv/config/velmora/defaults.json"}},
        // A folder that merely starts with the home folder's name is no path below it.
        {SettingsReadProblem::readFailed,
         "/home/meiling/defaults.json",
         {"無法讀取設定",
          "無法開啟設定檔，設定都改用預設值，這次的變更也不會儲存。檔案未更動，仍在：\n"
          "/home/meiling/defaults.json"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settingsReadNotice(c.problem, c.keptAt, "/home/mei"), c.expected) << c.keptAt;
}

// What the panel tells while changes are not on disk: why a write is tried again, each with its
// own cause (another program's lock, a failed write, a write that does not end), or a folder that
// refuses it, named (from "~" in the home folder) with what to change.
TEST(SettingsNotSavedTexts, TellARefusalAsARefusalAndNameItsFolder)
{
    const std::pair<SettingsWriteDelay, const char*> delays[] = {
        {SettingsWriteDelay::heldByAnotherProgram,
         "變更在這次執行中已經生效，但設定檔暫時無法寫入，可能有其他程式正在使用。Velmora 會自動重試，"
         "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更不會保留。"},
        {SettingsWriteDelay::writeFailed,
         "變更在這次執行中已經生效，但寫入設定檔時發生錯誤，所以設定檔沒有儲存。Velmora 會自動重試，"
         "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更不會保留。"},
        {SettingsWriteDelay::stillWriting,
         "變更在這次執行中已經生效，但設定檔寫入了很久還沒有完成，磁碟可能忙碌或沒有回應。Velmora 會等它完成，"
         "儲存後這則提示就會消失；在那之前結束 Velmora，這些變更可能不會保留。"},
    };
    for (const auto& [delay, text] : delays)
        EXPECT_EQ(settingsNotSavedMessage(delay), text);
    const auto refused = [](std::string_view shown) {
        return "變更在這次執行中已經生效，但 Velmora 不會寫入其他使用者也能更改的資料夾，所以設定檔沒有儲存。"
               "這個資料夾是：\n" +
            std::string(shown) +
            "\n請把它改成只有你能寫入（例如在終端機執行 chmod 700 加上資料夾路徑）；改好後 Velmora 會自動儲存，"
            "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。";
    };
    EXPECT_EQ(settingsNotSavedTitle, "設定尚未儲存");
    EXPECT_EQ(settingsNotSavedMessage("/home/mei/.config/velmora", "/home/mei"), refused("~/.config/velmora"));
    EXPECT_EQ(settingsNotSavedMessage("/srv/shared/velmora", "/home/mei"), refused("/srv/shared/velmora"));
    EXPECT_EQ(settingsNotSavedMessage("/home/mei/.config/velmora"), refused("/home/mei/.config/velmora"));

    // What only the person can clear: what to do, and where; never another program's lock nor a
    // retry that goes through by itself.
    using Kind = SettingsFolderProblem::Kind;
    const std::tuple<Kind, const char*, const char*, std::string> folders[] = {
        {Kind::full, "/home/mei/.config/velmora", "/home/mei",
         "變更在這次執行中已經生效，但設定檔所在的磁碟已經沒有空間（或你的磁碟配額已用完），所以設定檔沒有儲存。"
         "這個資料夾是：\n~/.config/velmora\n請清出一些空間；有空間後 Velmora 會自動儲存，這則提示就會消失。"
         "在那之前結束 Velmora，這些變更不會保留。"},
        {Kind::readOnly, "/media/usb/velmora", "/home/mei",
         "變更在這次執行中已經生效，但設定檔所在的資料夾是唯讀的，所以設定檔沒有儲存。這個資料夾是：\n"
         "/media/usb/velmora\n請讓它可以寫入（例如把它所在的磁碟重新掛載為可寫入）；可以寫入後 Velmora 會自動儲存，"
         "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。"},
        {Kind::notWritable, "/home/mei/.config/velmora", "/home/mei",
         "變更在這次執行中已經生效，但你的帳號沒有寫入設定檔所在資料夾的權限，所以設定檔沒有儲存。這個資料夾是：\n"
         "~/.config/velmora\n請讓你的帳號可以寫入它（資料夾是你的時，可以在終端機執行 chmod u+w 加上資料夾路徑）；"
         "可以寫入後 Velmora 會自動儲存，這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。"},
        {Kind::lockNameTaken, "/home/mei/.config/velmora/.velmora-settings.lock", "/home/mei",
         "變更在這次執行中已經生效，但設定資料夾裡有一個資料夾佔用了 Velmora 儲存設定時要用的名稱，所以設定檔沒有儲存。"
         "這個資料夾是：\n~/.config/velmora/.velmora-settings.lock\n請把它移到別處或改名；移走後 Velmora 會自動儲存，"
         "這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。"},
        {Kind::movedAway, "/home/mei/.config/velmora", "/home/mei",
         "變更在這次執行中已經生效，但設定資料夾在 Velmora 執行時被移走或刪除了，所以設定檔沒有儲存。它原本在：\n"
         "~/.config/velmora\n請把它移回原處；若已刪除，在原處建立一個同名的資料夾。資料夾回到原處後 Velmora "
         "會自動儲存，這則提示就會消失。在那之前結束 Velmora，這些變更不會保留。"},
    };
    for (const auto& [kind, folder, home, text] : folders)
        EXPECT_EQ(settingsNotSavedMessage(SettingsFolderProblem{kind, folder}, home), text);
}

}  // namespace
}  // namespace velmora::state::panel
