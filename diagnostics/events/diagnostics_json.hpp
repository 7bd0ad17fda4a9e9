// The JSON form of the diagnostics files: compact, keys sorted, dates as whole-second UTC texts
// ("2026-03-01T08:15:30Z"); reading accepts that date form only.
#pragma once

#include "platform/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::diagnostics {

// The date truncated to whole seconds, as the files keep it.
Date wholeSeconds(Date date);

// "YYYY-MM-DDTHH:MM:SSZ" of the date truncated to whole seconds.
std::string diagnosticsDateText(Date date);
// Only "YYYY-MM-DDTHH:MM:SSZ": no fraction, no other offset.
std::optional<Date> parseDiagnosticsDate(std::string_view text);

boost::json::value diagnosticsDateValue(Date date);
// Throws json::DecodeError for anything but a date text of the form above.
Date decodeDiagnosticsDate(const boost::json::value& value);
// A required date member.
Date requiredDiagnosticsDate(const boost::json::object& object, std::string_view key);

// Compact text with every object's keys sorted.
std::string serializeDiagnostics(const boost::json::value& value);

}  // namespace velmora::diagnostics
