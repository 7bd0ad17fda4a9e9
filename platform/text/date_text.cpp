#include "platform/text/date_text.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace velmora::platform::text {

namespace {

icu::DateFormat::EStyle icuStyle(DateTextStyle style)
{
    switch (style) {
    case DateTextStyle::none: return icu::DateFormat::kNone;
    case DateTextStyle::shortStyle: return icu::DateFormat::kShort;
    case DateTextStyle::medium: return icu::DateFormat::kMedium;
    case DateTextStyle::long_: return icu::DateFormat::kLong;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

std::string formatDateTime(double unixSeconds, DateTextStyle date, DateTextStyle time, std::string_view localeID,
                           std::string_view timeZoneID)
{
    if (date == DateTextStyle::none && time == DateTextStyle::none)
        return {};
    const icu::Locale locale(std::string(localeID).c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), locale));
    if (!format)
        return {};
    if (!timeZoneID.empty()) {
        const auto id =
            icu::UnicodeString::fromUTF8(icu::StringPiece(timeZoneID.data(), static_cast<int32_t>(timeZoneID.size())));
        format->adoptTimeZone(icu::TimeZone::createTimeZone(id));
    }
    icu::UnicodeString text;
    format->format(unixSeconds * 1000.0, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace velmora::platform::text
