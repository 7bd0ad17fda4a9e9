// The record function the application state takes, bound to the error report centre.
#pragma once

#include "diagnostics/center/error_report_center.hpp"

#include <functional>
#include <memory>

namespace velmora::state {

// Records into the centre while it exists; empty without a centre, so nothing is recorded.
std::function<void(diagnostics::SafeDiagnosticEvent)>
recordingInto(const std::shared_ptr<diagnostics::ErrorReportCenter>& center);

}  // namespace velmora::state
