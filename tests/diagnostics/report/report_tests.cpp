#include "diagnostics/report/error_report.hpp"
#include "diagnostics/report/report_window_presentation.hpp"

#include "diagnostics/diagnostics_test_support.hpp"

#include <gtest/gtest.h>

namespace velmora::diagnostics {
namespace {

using namespace testing;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    result.push_back(text.substr(start));
    return result;
}

SafeAppEnvironment environment() { return SafeAppEnvironment::make("0.1.0", "1", "6.1.0-18-amd64", "x86_64"); }

ErrorReportDraft goldenDraft(ReportIssueContext context)
{
    ErrorReportDraft draft;
    draft.id = platform::randomUuid();
    draft.context = context;
    draft.createdAt = referenceDate;
    draft.environment = environment();
    return draft;
}

ErrorReportDraft unexpectedTerminationDraft()
{
    auto draft = goldenDraft(ReportIssueContext::unexpectedTermination);
    draft.events = {decodeSafeDiagnosticEvent(json::parse(fixture("event-minimal.json"))),
                    decodeSafeDiagnosticEvent(json::parse(fixture("event-full.json")))};
    draft.crash = decodeSafeCrashDiagnostics(json::parse(fixture("crash-inbox.json")))[0];
    draft.updateFailure = std::nullopt;
    return draft;
}

TEST(ReportText, GoldenTexts)
{
    const auto description = "\n  開始字幕後\nApp 突然關閉 \t\n";
    EXPECT_EQ(composeReportText(unexpectedTerminationDraft(), description, true),
              fixture("report-unexpected-termination.txt"));
    EXPECT_EQ(composeReportText(unexpectedTerminationDraft(), description, false),
              fixture("report-without-diagnostics.txt"));

    auto update = goldenDraft(ReportIssueContext::updateFailure);
    update.updateFailure =
        UpdateFailureReportFields{{"currentVersion", "0.1.0"}, {"stage", "verify"}, {"code", "signatureInvalid"}};
    EXPECT_EQ(composeReportText(update, " \n ", true), fixture("report-update-failure.txt"));
}

TEST(ReportText, NoDraftGivesEmptyTextAndTheMinimalReportHas13Lines)
{
    EXPECT_EQ(composeReportText(std::nullopt, "text", true), "");
    const auto minimal = lines(composeReportText(goldenDraft(ReportIssueContext::general), "", true));
    ASSERT_EQ(minimal.size(), 13u);
    EXPECT_EQ(minimal[6], "（未填寫）");
    EXPECT_EQ(minimal[10], "系統：Linux 6.1.0 / x86_64");
    EXPECT_EQ(minimal[11], "");
    EXPECT_EQ(minimal[12], "隱私說明：自動診斷不包含音訊、字幕、翻譯、API key、URL、完整路徑或系統日誌。");
}

TEST(ReportText, AbsentCrashNumbersAndEventFieldsAreLeftAsTheRulesSay)
{
    auto draft = goldenDraft(ReportIssueContext::unexpectedTermination);
    draft.crash =
        SafeCrashDiagnostic(platform::randomUuid(), referenceDate, "2.0", std::nullopt, std::nullopt, std::nullopt, {});
    draft.events = {SafeDiagnosticEvent::make(SafeDiagnosticEventCode::sourceInterrupted, SafeDiagnosticSeverity::error,
                                              referenceDate.adding(0.9), std::nullopt, std::nullopt,
                                              SafeReportSourceKind::applicationAudio)};
    const auto text = lines(composeReportText(draft, "x", true));
    EXPECT_NE(std::ranges::find(text, "- 2026-03-01T08:15:30Z sourceInterrupted [error] source=applicationAudio"),
              text.end());
    for (const char* line : {"exceptionType=-", "exceptionCode=-", "signal=-"})
        EXPECT_NE(std::ranges::find(text, line), text.end()) << line;
}

TEST(SafeEnvironment, VersionComponentsAndKernelRelease)
{
    const std::pair<std::optional<std::string>, std::string> versions[] = {
        {std::nullopt, "unknown"}, {"1.2.3 (beta)", "1.2.3beta"}, {std::string(60, 'a'), std::string(48, 'a')},
        {" ()/+", "unknown"},      {"1.0-rc_2", "1.0-rc_2"},
    };
    for (const auto& [input, expected] : versions)
        EXPECT_EQ(safeVersionComponent(input), expected);

    const std::pair<std::string, std::string> kernels[] = {
        {"6.1.0-18-amd64", "6.1.0"},     {"6.8", "6.8.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
        {"6.12.0+rpt-rpi-v8", "6.12.0"}, {"", "0.0.0"},
    };
    for (const auto& [release, expected] : kernels)
        EXPECT_EQ(kernelVersion(release), expected) << release;

    const auto current = SafeAppEnvironment::current();
    EXPECT_TRUE(current.operatingSystem.starts_with("Linux ")) << current.operatingSystem;
    EXPECT_NE(current.architecture, "arm64");
    EXPECT_NE(current.architecture, "unknown");
}

TEST(ReportWindowPresentation, WhatTheWindowShows)
{
    EXPECT_EQ(presentReportWindow(std::nullopt, std::string("notice"), "text", true), ReportWindowPresentation{});

    const auto draft = unexpectedTerminationDraft();
    const auto shown = presentReportWindow(draft, std::nullopt, "描述", true);
    EXPECT_TRUE(shown.showsForm);
    EXPECT_EQ(shown.title, "回報上次異常結束");
    EXPECT_EQ(shown.summary, "App 上次未完成正常結束流程，或系統提供了崩潰診斷。");
    EXPECT_EQ(shown.previewText, composeReportText(draft, "描述", true));

    const auto off = presentReportWindow(draft, std::string(report_window_texts::copiedNotice), "描述", false);
    EXPECT_TRUE(off.previewText.ends_with("\n\n安全診斷資訊：未附上"));
    EXPECT_EQ(off.notice, std::string(report_window_texts::copiedNotice));

    // The notice's symbol tells which way the report went.
    const std::pair<std::optional<std::string>, std::string> notices[] = {
        {std::nullopt, ""},
        {"回報內容已複製到剪貼簿。", "doc.on.clipboard"},
        {"找不到可用的郵件 App，回報內容已複製到剪貼簿。", "doc.on.clipboard"},
        {"已把回報交給郵件 App 建立草稿，請在郵件 App 確認內容後寄出。", "envelope"},
    };
    for (const auto& [notice, symbol] : notices)
        EXPECT_EQ(presentReportWindow(draft, notice, "", true).noticeSymbol, symbol) << notice.value_or("-");

    const auto other = unexpectedTerminationDraft();
    struct Case {
        std::optional<platform::Uuid> shown;
        std::optional<ErrorReportDraft> draft;
        bool fresh;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, draft, true},
        {draft.id, draft, false},
        {draft.id, other, true},
        {draft.id, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startsFreshForm(c.shown, c.draft), c.fresh);
}

}  // namespace
}  // namespace velmora::diagnostics
