// What the issue-report window shows, computed without widgets from the centre's draft and notice
// and the window's own description and toggle.
#pragma once

#include "diagnostics/report/error_report.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::diagnostics {

namespace report_window_texts {
inline constexpr std::string_view emptyTitle = "尚未選擇要回報的問題";
inline constexpr std::string_view emptyDescription = "請從系統匣面板的「更多」選單開啟問題回報。";
inline constexpr std::string_view descriptionHeader = "請描述發生了什麼";
inline constexpr std::string_view diagnosticsHeader = "診斷資訊";
inline constexpr std::string_view includeDiagnosticsToggle = "附上安全診斷資訊";
inline constexpr std::string_view includesNote = "包含 App／Linux 版本、固定錯誤代碼與有限狀態紀錄。";
inline constexpr std::string_view neverIncludesNote = "永不包含音訊、字幕、翻譯、API key、URL、完整路徑或系統日誌。";
inline constexpr std::string_view previewDisclosure = "預覽實際回報內容";
inline constexpr std::string_view copyButton = "複製內容";
inline constexpr std::string_view composeEmailButton = "建立郵件草稿";
inline constexpr std::string_view copiedNotice = "回報內容已複製到剪貼簿。";
inline constexpr std::string_view noMailNotice = "找不到可用的郵件 App，回報內容已複製到剪貼簿。";
inline constexpr std::string_view tooLongForMailNotice = "回報內容太長，無法放入郵件草稿，已複製到剪貼簿。";
// The report went to the mail application, which shows it as a draft for the person to send.
inline constexpr std::string_view mailDraftNotice = "已把回報交給郵件 App 建立草稿，請在郵件 App 確認內容後寄出。";
}  // namespace report_window_texts

struct ReportWindowPresentation {
    bool showsForm = false;  // false: only the empty state
    std::string title;  // the context's title
    std::string summary;  // the context's summary
    std::string previewText;  // exactly what copying and mailing would use
    // Which way the report went: to the clipboard, or to the mail application as a draft.
    std::optional<std::string> notice;
    std::string noticeSymbol;  // "doc.on.clipboard" or "envelope"; empty without a notice

    friend bool operator==(const ReportWindowPresentation&, const ReportWindowPresentation&) = default;
};

ReportWindowPresentation presentReportWindow(const std::optional<ErrorReportDraft>& draft,
                                             const std::optional<std::string>& notice, std::string_view userDescription,
                                             bool includeDiagnostics);

// True when the window must start a fresh form (empty description, toggle on, preview closed):
// a draft is shown for the first time or another draft replaced the one shown.
bool startsFreshForm(const std::optional<platform::Uuid>& shownDraftID, const std::optional<ErrorReportDraft>& draft);

}  // namespace velmora::diagnostics
