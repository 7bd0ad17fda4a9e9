#include "diagnostics/report/error_report.hpp"

#include "diagnostics/events/diagnostics_json.hpp"
#include "diagnostics/report/build_info.hpp"
#include "platform/text/unicode_text.hpp"

#include <sys/utsname.h>

#include <array>
#include <fmt/format.h>

namespace velmora::diagnostics {

namespace {

struct ContextTexts {
    ReportIssueContext context;
    std::string_view title;
    std::string_view summary;
};

constexpr std::array contextTexts{
    ContextTexts{ReportIssueContext::general, "回報問題", "使用者主動開啟問題回報。"},
    ContextTexts{ReportIssueContext::currentStatus, "回報目前狀態問題", "控制面板目前顯示需要注意的狀態。"},
    ContextTexts{ReportIssueContext::modelFailure, "回報模型錯誤", "字幕工作階段遇到模型供應者錯誤。"},
    ContextTexts{ReportIssueContext::assetFailure, "回報模型準備錯誤", "本機模型資產準備未完成。"},
    ContextTexts{ReportIssueContext::unexpectedTermination, "回報上次異常結束",
                 "App 上次未完成正常結束流程，或系統提供了崩潰診斷。"},
    ContextTexts{ReportIssueContext::updateFailure, "回報更新問題", "更新流程未能完成，現有版本未受影響。"},
    ContextTexts{ReportIssueContext::screenTranslationFailure, "回報畫面翻譯問題",
                 "畫面翻譯遇到需要注意的狀態或錯誤。"},
};

const ContextTexts& textsOf(ReportIssueContext context)
{
    for (const auto& texts : contextTexts)
        if (texts.context == context)
            return texts;
    return contextTexts.front();
}

std::string numberOrDash(const std::optional<std::int64_t>& value)
{
    return value ? std::to_string(*value) : std::string("-");
}

std::string eventLine(const SafeDiagnosticEvent& event)
{
    std::string line = fmt::format("- {} {} [{}]", diagnosticsDateText(event.occurredAt), toString(event.code),
                                   toString(event.severity));
    if (event.stage)
        line += fmt::format(" stage={}", models::toString(*event.stage));
    if (event.providerFailureCode)
        line += fmt::format(" providerCode={}", providers::toString(*event.providerFailureCode));
    if (event.sourceKind)
        line += fmt::format(" source={}", toString(*event.sourceKind));
    return line;
}

}  // namespace

std::string_view title(ReportIssueContext context) { return textsOf(context).title; }
std::string_view summary(ReportIssueContext context) { return textsOf(context).summary; }

std::string safeVersionComponent(std::optional<std::string_view> text)
{
    if (!text)
        return "unknown";
    auto kept = platform::text::keptAlphanumerics(*text, 48, ".-_");
    return kept.empty() ? std::string("unknown") : kept;
}

std::string kernelVersion(std::string_view release)
{
    std::array<unsigned long, 3> parts{};
    std::size_t position = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::size_t digits = 0;
        while (position + digits < release.size() && release[position + digits] >= '0' &&
               release[position + digits] <= '9' && digits < 9)
            ++digits;
        if (digits == 0)
            break;
        parts[i] = std::stoul(std::string(release.substr(position, digits)));
        position += digits;
        if (position >= release.size() || release[position] != '.')
            break;
        ++position;
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

SafeAppEnvironment SafeAppEnvironment::make(std::optional<std::string_view> version,
                                            std::optional<std::string_view> build, std::string_view kernelRelease,
                                            std::string_view machine)
{
    return {safeVersionComponent(version), safeVersionComponent(build), "Linux " + kernelVersion(kernelRelease),
            safeVersionComponent(machine)};
}

SafeAppEnvironment SafeAppEnvironment::current()
{
    struct utsname names { };
    if (::uname(&names) != 0)
        return make(buildVersion(), diagnostics::buildNumber(), "", "");
    return make(buildVersion(), diagnostics::buildNumber(), names.release, names.machine);
}

std::string mailSubject(const std::optional<ErrorReportDraft>& draft)
{
    return std::string(mailSubjectPrefix) + std::string(draft ? title(draft->context) : std::string_view("問題"));
}

std::string composeReportText(const std::optional<ErrorReportDraft>& draft, std::string_view userDescription,
                              bool includeDiagnostics)
{
    if (!draft)
        return {};
    std::vector<std::string> lines;
    const auto description = platform::text::trimmedWhitespace(userDescription);
    lines.insert(lines.end(),
                 {"Velmora問題回報", "", fmt::format("問題類型：{}", title(draft->context)),
                  fmt::format("摘要：{}", summary(draft->context)), "", "使用者補充：",
                  description.empty() ? std::string("（未填寫）") : std::string(description)});
    if (!includeDiagnostics) {
        lines.insert(lines.end(), {"", "安全診斷資訊：未附上"});
    } else {
        const auto& environment = draft->environment;
        lines.insert(lines.end(),
                     {"", "安全診斷資訊：",
                      fmt::format("App：{} ({})", environment.appVersion, environment.buildNumber),
                      fmt::format("系統：{} / {}", environment.operatingSystem, environment.architecture)});
        for (const auto& event : draft->events)
            lines.push_back(eventLine(event));
        if (draft->updateFailure) {
            lines.insert(lines.end(), {"", "更新失敗診斷："});
            for (const auto* key : {"stage", "code", "currentVersion", "targetVersion"}) {
                if (auto it = draft->updateFailure->find(key); it != draft->updateFailure->end())
                    lines.push_back(fmt::format("{}={}", key, it->second));
            }
        }
        if (draft->crash) {
            const auto& crash = *draft->crash;
            lines.insert(lines.end(),
                         {"", "Crash：", "applicationVersion=" + crash.applicationVersion,
                          "exceptionType=" + numberOrDash(crash.exceptionType),
                          "exceptionCode=" + numberOrDash(crash.exceptionCode),
                          "signal=" + numberOrDash(crash.signal)});
            for (const auto& frame : crash.frames)
                lines.push_back(fmt::format("frame binaryUUID={} offset={}", platform::uuidString(frame.binaryUUID),
                                            frame.offsetIntoBinaryTextSegment));
        }
        lines.insert(lines.end(), {"", "隱私說明：自動診斷不包含音訊、字幕、翻譯、API key、URL、完整路徑或系統日誌。"});
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace velmora::diagnostics
