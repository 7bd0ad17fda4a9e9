// An issue report: why it was opened, the frozen safe diagnostics it may carry, and the exact
// text that the window previews, copies and puts into the mail draft.
#pragma once

#include "diagnostics/crash/safe_crash_diagnostic.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::diagnostics {

enum class ReportIssueContext {
    general,
    currentStatus,
    modelFailure,
    assetFailure,
    unexpectedTermination,
    updateFailure,
    screenTranslationFailure,
};

std::string_view title(ReportIssueContext context);
std::string_view summary(ReportIssueContext context);

// Application and system versions, reduced to safe characters.
struct SafeAppEnvironment {
    std::string appVersion;
    std::string buildNumber;
    std::string operatingSystem;  // "Linux 6.1.0"
    std::string architecture;  // uname's machine, "x86_64"

    // This build on this system.
    static SafeAppEnvironment current();
    // From the build's version texts and uname's release and machine.
    static SafeAppEnvironment make(std::optional<std::string_view> version, std::optional<std::string_view> build,
                                   std::string_view kernelRelease, std::string_view machine);

    friend bool operator==(const SafeAppEnvironment&, const SafeAppEnvironment&) = default;
};

// The first 48 scalars that are letters, marks, digits or ". - _"; "unknown" for nothing.
std::string safeVersionComponent(std::optional<std::string_view> text);
// A kernel release's major.minor.patch ("6.1.0-18-amd64" gives "6.1.0"); missing parts are 0.
std::string kernelVersion(std::string_view release);

// What the report shows of an update failure: its report fields ("stage", "code",
// "currentVersion" and, when known, "targetVersion"), given by the update component.
using UpdateFailureReportFields = std::map<std::string, std::string>;

struct ErrorReportDraft {
    platform::Uuid id{};
    ReportIssueContext context = ReportIssueContext::general;
    Date createdAt;
    SafeAppEnvironment environment;
    std::vector<SafeDiagnosticEvent> events;  // at most 64, in recording order
    std::optional<SafeCrashDiagnostic> crash;
    std::optional<UpdateFailureReportFields> updateFailure;

    friend bool operator==(const ErrorReportDraft&, const ErrorReportDraft&) = default;
};

inline constexpr std::string_view mailSubjectPrefix = "Velmora問題回報：";

// The report text: empty without a draft; lines joined by line feeds, none at the end.
std::string composeReportText(const std::optional<ErrorReportDraft>& draft, std::string_view userDescription,
                              bool includeDiagnostics);

// The mail subject: the prefix and the draft's title, or "問題" without a draft.
std::string mailSubject(const std::optional<ErrorReportDraft>& draft);

}  // namespace velmora::diagnostics

template <>
struct velmora::json::EnumStrings<velmora::diagnostics::ReportIssueContext> {
    using C = velmora::diagnostics::ReportIssueContext;
    static constexpr std::array values{
        std::pair{C::general, std::string_view{"general"}},
        std::pair{C::currentStatus, std::string_view{"currentStatus"}},
        std::pair{C::modelFailure, std::string_view{"modelFailure"}},
        std::pair{C::assetFailure, std::string_view{"assetFailure"}},
        std::pair{C::unexpectedTermination, std::string_view{"unexpectedTermination"}},
        std::pair{C::updateFailure, std::string_view{"updateFailure"}},
        std::pair{C::screenTranslationFailure, std::string_view{"screenTranslationFailure"}},
    };
};
