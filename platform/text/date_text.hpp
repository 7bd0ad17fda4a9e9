// Dates and times as the user reads them, in the styles of a locale's calendar data (ICU).
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform::text {

// ICU's standard styles; `none` leaves that half out.
enum class DateTextStyle { none, shortStyle, medium, long_ };

// The moment `unixSeconds` in the locale's date and time styles (zh-Hant medium time: "下午3:04:05").
// `timeZoneID` names an IANA zone; empty means the process's zone. Empty text when ICU cannot
// build the formatter or both styles are `none`.
std::string formatDateTime(double unixSeconds, DateTextStyle date, DateTextStyle time,
                           std::string_view localeID = "zh_Hant", std::string_view timeZoneID = {});

}  // namespace velmora::platform::text
