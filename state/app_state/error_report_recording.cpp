#include "state/app_state/error_report_recording.hpp"

namespace velmora::state {

std::function<void(diagnostics::SafeDiagnosticEvent)>
recordingInto(const std::shared_ptr<diagnostics::ErrorReportCenter>& center)
{
    if (!center)
        return {};
    // Weak: the centre's own teardown at quit must not wait for the state's closures.
    return [weak = std::weak_ptr(center)](diagnostics::SafeDiagnosticEvent event) {
        if (auto centre = weak.lock())
            centre->record(std::move(event));
    };
}

}  // namespace velmora::state
