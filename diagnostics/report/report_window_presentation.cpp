#include "diagnostics/report/report_window_presentation.hpp"

namespace velmora::diagnostics {

ReportWindowPresentation presentReportWindow(const std::optional<ErrorReportDraft>& draft,
                                             const std::optional<std::string>& notice, std::string_view userDescription,
                                             bool includeDiagnostics)
{
    if (!draft)
        return {};
    std::string symbol;
    if (notice)
        symbol = *notice == report_window_texts::mailDraftNotice ? "envelope" : "doc.on.clipboard";
    return {true,
            std::string(title(draft->context)),
            std::string(summary(draft->context)),
            composeReportText(draft, userDescription, includeDiagnostics),
            notice,
            std::move(symbol)};
}

bool startsFreshForm(const std::optional<platform::Uuid>& shownDraftID, const std::optional<ErrorReportDraft>& draft)
{
    return draft && (!shownDraftID || *shownDraftID != draft->id);
}

}  // namespace velmora::diagnostics
