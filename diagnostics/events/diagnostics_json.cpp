#include "diagnostics/events/diagnostics_json.hpp"

#include <cmath>

namespace velmora::diagnostics {

Date wholeSeconds(Date date) { return Date::fromUnixSeconds(std::floor(date.unixSeconds())); }

std::string diagnosticsDateText(Date date) { return formatISO8601(wholeSeconds(date)); }

std::optional<Date> parseDiagnosticsDate(std::string_view text)
{
    // "2026-03-01T08:15:30Z": the general reader also takes fractions and offsets, which these
    // files never hold.
    if (text.size() != 20 || text.back() != 'Z' || text[19] != 'Z' || text[10] != 'T')
        return std::nullopt;
    return parseISO8601(text);
}

boost::json::value diagnosticsDateValue(Date date) { return boost::json::value(diagnosticsDateText(date)); }

Date decodeDiagnosticsDate(const boost::json::value& value)
{
    if (!value.is_string())
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    auto date = parseDiagnosticsDate(std::string_view(value.get_string()));
    if (!date)
        throw json::DecodeError(json::DecodeErrorKind::unknownValue, "");
    return *date;
}

Date requiredDiagnosticsDate(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr)
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(key));
    try {
        return decodeDiagnosticsDate(*member);
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
}

std::string serializeDiagnostics(const boost::json::value& value) { return json::serializeSorted(value); }

}  // namespace velmora::diagnostics
