#include "updates/presentation/update_banner_texts.hpp"

namespace velmora::updates {

std::string_view failureTitle(UpdateFailureStage stage)
{
    switch (stage) {
    case UpdateFailureStage::check: return "無法檢查更新";
    case UpdateFailureStage::download: return "更新下載失敗";
    case UpdateFailureStage::verify: return "更新內容驗證失敗";
    case UpdateFailureStage::install: return "更新安裝失敗";
    }
    return "無法檢查更新";
}

std::string_view failureMessage(UpdateFailureCode code)
{
    switch (code) {
    case UpdateFailureCode::siteUnreachable: return "無法連線，請稍後再試";
    case UpdateFailureCode::checkTimedOut: return "站台沒有回應，請稍後再試";
    case UpdateFailureCode::feedMalformed: return "版本資訊無法讀取";
    case UpdateFailureCode::insecureTransport: return "連線不安全，已中止";
    case UpdateFailureCode::downloadStalled: return "下載停滯，請稍後再試";
    case UpdateFailureCode::downloadFailed: return "下載中斷，請稍後再試";
    case UpdateFailureCode::contentTampered: return "下載內容與預期不符，已拒絕安裝";
    case UpdateFailureCode::signatureMismatch:
    case UpdateFailureCode::feedReplayed: return "簽章驗證未通過，已拒絕安裝";
    case UpdateFailureCode::publisherIdentityMismatch: return "發佈者身分驗證未通過，已拒絕安裝";
    case UpdateFailureCode::verificationFailed: return "無法驗證更新內容，已拒絕安裝";
    case UpdateFailureCode::installLocationNotWritable: return "目前位置無法就地更新，請改用手動安裝";
    case UpdateFailureCode::captureStopTimedOut: return "字幕擷取未能停止，更新已取消，重新啟動後可再試";
    case UpdateFailureCode::installFailed: return "無法完成安裝，現有版本未受影響";
    case UpdateFailureCode::notConfigured: return "此版本未設定更新來源，請透過系統的套件管理員更新。";
    }
    return "無法完成安裝，現有版本未受影響";
}

std::string failureSummary(UpdateFailureStage stage, UpdateFailureCode code)
{
    std::string text(failureTitle(stage));
    text += "：";
    text += failureMessage(code);
    return text;
}

std::string_view incompatibilityMessage(UpdateIncompatibility reason)
{
    switch (reason) {
    case UpdateIncompatibility::systemTooOld: return "有新版本，但需要更新的 Linux。升級系統後即可安裝。";
    case UpdateIncompatibility::systemTooNew: return "有新版本，但它不支援目前的 Linux。這可能是發佈端的問題，請回報。";
    case UpdateIncompatibility::hardwareUnsupported: return "有新版本，但它不支援這台電腦的處理器。";
    }
    return "";
}

namespace {

constexpr std::string_view consentTitle = "要讓Velmora定期檢查更新嗎？";
constexpr std::string_view consentDetail = "只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。";

struct RowOf {
    UpdateBannerRow operator()(const banner::UpdateAvailable& b) const
    {
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "arrow.down.circle";
        row.accentIcon = true;
        row.title = "有新版本 " + b.version.marketingVersion;
        row.detail = "目前為 " + b.currentVersion.marketingVersion;
        row.accessibilityLabel =
            "有新版本 " + b.version.marketingVersion + "，目前為 " + b.currentVersion.marketingVersion;
        row.identifier = "update.banner.updateAvailable";
        row.containsChildren = true;
        row.buttons = {{"稍後", "update.banner.remindLater", UpdateBannerAction::remindLater, false},
                       {"查看", "update.banner.view", UpdateBannerAction::viewUpdate, true}};
        return row;
    }
    UpdateBannerRow operator()(const banner::Failure& b) const
    {
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "exclamationmark.circle";
        row.title = std::string(failureTitle(b.stage));
        row.detail = std::string(failureMessage(b.code));
        row.accessibilityLabel = failureSummary(b.stage, b.code);
        row.identifier = "update.banner.failure";
        // A build without a feed attempted nothing: there is no failure to report. No later check
        // can replace this answer, as one replaces the other failures, so it is put aside by hand.
        if (b.code == UpdateFailureCode::notConfigured) {
            row.wraps = true;
            row.containsChildren = true;
            row.buttons = {{"稍後", "update.banner.remindLater", UpdateBannerAction::remindLater, false}};
            return row;
        }
        row.containsChildren = true;
        row.buttons = {{"回報問題", "update.banner.reportFailure", UpdateBannerAction::reportFailure, false}};
        return row;
    }
    UpdateBannerRow operator()(const banner::UpToDate& b) const
    {
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "checkmark.circle";
        row.title = "已是最新版本（" + b.version.marketingVersion + "）";
        row.loneText = true;
        row.accessibilityLabel = row.title;
        row.identifier = "update.banner.upToDate";
        return row;
    }
    UpdateBannerRow operator()(const banner::Incompatible& b) const
    {
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "exclamationmark.circle";
        row.title = std::string(incompatibilityMessage(b.reason));
        row.loneText = true;
        row.wraps = true;
        row.accessibilityLabel = row.title;
        row.identifier = "update.banner.incompatible";
        return row;
    }
    UpdateBannerRow operator()(const banner::None&) const { return {}; }
    UpdateBannerRow operator()(const banner::ConsentPrompt&) const
    {
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "arrow.clockwise.circle";
        row.title = std::string(consentTitle);
        row.detail = std::string(consentDetail);
        row.wraps = true;
        row.accessibilityLabel = std::string(consentTitle) + std::string(consentDetail);
        row.identifier = "update.banner.consentPrompt";
        row.containsChildren = true;
        row.buttons = {{"不要", "update.banner.consentDeny", UpdateBannerAction::consentDeny, false},
                       {"允許", "update.banner.consentAllow", UpdateBannerAction::consentAllow, true}};
        return row;
    }
    // Nothing to press: the settings' switch answers again once the settings can be written.
    UpdateBannerRow operator()(const banner::ConsentNotSaved&) const
    {
        constexpr std::string_view title = "無法保存更新檢查的設定";
        constexpr std::string_view detail = "本次執行期間不會自動檢查。請確認設定檔可以寫入後再試。";
        UpdateBannerRow row;
        row.visible = true;
        row.icon = "exclamationmark.circle";
        row.title = std::string(title);
        row.detail = std::string(detail);
        row.wraps = true;
        // One literal: GCC 12 misreads a concatenation of these constants as an overflow.
        row.accessibilityLabel = "無法保存更新檢查的設定，本次執行期間不會自動檢查。請確認設定檔可以寫入後再試。";
        row.identifier = "update.banner.consentNotSaved";
        return row;
    }
};

}  // namespace

UpdateBannerRow updateBannerRow(const UpdateBanner& banner) { return std::visit(RowOf{}, banner); }

}  // namespace velmora::updates
