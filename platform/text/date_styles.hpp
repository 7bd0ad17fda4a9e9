// Dates and times for user texts, in Traditional Chinese, in the system's time zone.
#pragma once

#include <string>

namespace velmora::platform::text {

enum class DateStyle { none, abbreviated };
enum class TimeStyle { none, shortTime, medium };

// The instant (seconds since 1970) in the zh-Hant styles, like "2026年12月14日 下午3:07"; an empty
// text when ICU has no formatter.
std::string formatDateTime(double unixSeconds, DateStyle date, TimeStyle time);

}  // namespace velmora::platform::text
