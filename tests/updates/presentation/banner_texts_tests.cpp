#include "updates/presentation/update_banner_texts.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using A = UpdateBannerAction;

std::vector<std::string> buttonTexts(const UpdateBannerRow& row)
{
    std::vector<std::string> texts;
    for (const auto& b : row.buttons)
        texts.push_back(b.text);
    return texts;
}

TEST(UpdateBannerTexts, EachBannerSaysAndOffersItsOwn)
{
    struct Case {
        UpdateBanner banner;
        std::string icon, title, detail, label, identifier;
        std::vector<std::string> buttons;
    };
    const UpdateVersion running{120, "1.2.0"};
    const Case cases[] = {
        {banner::UpdateAvailable{{130, "1.3.0"}, running},
         "arrow.down.circle",
         "有新版本 1.3.0",
         "目前為 1.2.0",
         "有新版本 1.3.0，目前為 1.2.0",
         "update.banner.updateAvailable",
         {"稍後", "查看"}},
        {banner::Failure{UpdateFailureStage::install, UpdateFailureCode::captureStopTimedOut},
         "exclamationmark.circle",
         "更新安裝失敗",
         "字幕擷取未能停止，更新已取消，重新啟動後可再試",
         "更新安裝失敗：字幕擷取未能停止，更新已取消，重新啟動後可再試",
         "update.banner.failure",
         {"回報問題"}},
        // Nothing was attempted and nothing can be reported: the person is sent to the system's tools.
        {banner::Failure{UpdateFailureStage::check, UpdateFailureCode::notConfigured},
         "exclamationmark.circle",
         "無法檢查更新",
         "此版本未設定更新來源，請透過系統的套件管理員更新。",
         "無法檢查更新：此版本未設定更新來源，請透過系統的套件管理員更新。",
         "update.banner.failure",
         {"稍後"}},
        {banner::UpToDate{running},
         "checkmark.circle",
         "已是最新版本（1.2.0）",
         "",
         "已是最新版本（1.2.0）",
         "update.banner.upToDate",
         {}},
        {banner::UpToDate{{120, ""}},
         "checkmark.circle",
         "已是最新版本（）",
         "",
         "已是最新版本（）",
         "update.banner.upToDate",
         {}},
        {banner::UpdateAvailable{{130, ""}, {120, ""}},
         "arrow.down.circle",
         "有新版本 ",
         "目前為 ",
         "有新版本 ，目前為 ",
         "update.banner.updateAvailable",
         {"稍後", "查看"}},
        {banner::Incompatible{UpdateIncompatibility::systemTooOld},
         "exclamationmark.circle",
         "有新版本，但需要更新的 Linux。升級系統後即可安裝。",
         "",
         "有新版本，但需要更新的 Linux。升級系統後即可安裝。",
         "update.banner.incompatible",
         {}},
        {banner::Incompatible{UpdateIncompatibility::systemTooNew},
         "exclamationmark.circle",
         "有新版本，但它不支援目前的 Linux。這可能是發佈端的問題，請回報。",
         "",
         "有新版本，但它不支援目前的 Linux。這可能是發佈端的問題，請回報。",
         "update.banner.incompatible",
         {}},
        {banner::Incompatible{UpdateIncompatibility::hardwareUnsupported},
         "exclamationmark.circle",
         "有新版本，但它不支援這台電腦的處理器。",
         "",
         "有新版本，但它不支援這台電腦的處理器。",
         "update.banner.incompatible",
         {}},
        {banner::ConsentPrompt{},
         "arrow.clockwise.circle",
         "要讓Velmora定期檢查更新嗎？",
         "只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。",
         "要讓Velmora定期檢查更新嗎？只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。",
         "update.banner.consentPrompt",
         {"不要", "允許"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + " " + c.title);
        const auto row = updateBannerRow(c.banner);
        EXPECT_TRUE(row.visible);
        EXPECT_EQ(row.icon, c.icon);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.accessibilityLabel, c.label);
        EXPECT_EQ(row.identifier, c.identifier);
        EXPECT_EQ(buttonTexts(row), c.buttons);
        // Rows with buttons keep them reachable; the others read as one element.
        EXPECT_EQ(row.containsChildren, !c.buttons.empty());
    }
    EXPECT_FALSE(updateBannerRow(banner::None{}).visible);
}

TEST(UpdateBannerTexts, ButtonsCarryTheirActionsIdentifiersAndTheLastIsProminentWhereTwo)
{
    const auto offer = updateBannerRow(banner::UpdateAvailable{{2, "2"}, {1, "1"}});
    EXPECT_EQ(offer.buttons,
              (std::vector<UpdateBannerButton>{{"稍後", "update.banner.remindLater", A::remindLater, false},
                                               {"查看", "update.banner.view", A::viewUpdate, true}}));
    EXPECT_TRUE(offer.accentIcon);
    const auto consent = updateBannerRow(banner::ConsentPrompt{});
    EXPECT_EQ(consent.buttons,
              (std::vector<UpdateBannerButton>{{"不要", "update.banner.consentDeny", A::consentDeny, false},
                                               {"允許", "update.banner.consentAllow", A::consentAllow, true}}));
    const auto failure = updateBannerRow(banner::Failure{});
    EXPECT_EQ(failure.buttons.at(0).identifier, "update.banner.reportFailure");
    EXPECT_FALSE(failure.accentIcon);
}

TEST(UpdateBannerTexts, AnyStageGoesWithAnyCode)
{
    EXPECT_EQ(failureSummary(UpdateFailureStage::check, UpdateFailureCode::checkTimedOut),
              "無法檢查更新：站台沒有回應，請稍後再試");
    EXPECT_EQ(failureSummary(UpdateFailureStage::verify, UpdateFailureCode::installFailed),
              "更新內容驗證失敗：無法完成安裝，現有版本未受影響");
    EXPECT_EQ(failureTitle(UpdateFailureStage::download), "更新下載失敗");
    EXPECT_EQ(failureMessage(UpdateFailureCode::publisherIdentityMismatch), "發佈者身分驗證未通過，已拒絕安裝");
    // A replayed older feed reads as the signature failure it amounts to.
    EXPECT_EQ(failureMessage(UpdateFailureCode::feedReplayed), "簽章驗證未通過，已拒絕安裝");
    EXPECT_EQ(failureMessage(UpdateFailureCode::insecureTransport), "連線不安全，已中止");
    EXPECT_EQ(failureMessage(UpdateFailureCode::feedMalformed), "版本資訊無法讀取");
}

}  // namespace
}  // namespace velmora::updates
