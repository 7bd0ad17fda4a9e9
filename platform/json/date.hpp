#pragma once
// A point in time as seconds since 2001-01-01T00:00:00Z, kept as the double that stored documents
// hold, so that reading and writing a date never changes it.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora {

struct Date {
    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double referenceUnixSeconds = 978307200.0;

    double secondsSinceReference = 0;

    static Date now();
    static Date fromUnixSeconds(double unixSeconds) { return Date{unixSeconds - referenceUnixSeconds}; }
    static Date fromSystemTime(std::chrono::system_clock::time_point t);

    double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }
    double secondsSince(Date other) const { return secondsSinceReference - other.secondsSinceReference; }
    Date adding(double seconds) const { return Date{secondsSinceReference + seconds}; }

    auto tie() const { return std::tie(secondsSinceReference); }
    friend auto operator<=>(const Date&, const Date&) = default;
};

// Written instead of a date outside years 0000-9999 (or not a number): no reader takes it for one.
inline constexpr std::string_view unrepresentableDateText = "out-of-range";

// ISO-8601 in UTC with millisecond precision ("2026-12-13T07:28:04.123Z"); the fraction is left out
// when it is zero. A date that parseISO8601 could not read back gives unrepresentableDateText.
std::string formatISO8601(Date date);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; nothing else.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace velmora
