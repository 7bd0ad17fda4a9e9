#include "platform/text/date_styles.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace velmora::platform::text {

namespace {

icu::DateFormat::EStyle icuStyle(DateStyle style)
{
    return style == DateStyle::abbreviated ? icu::DateFormat::kMedium : icu::DateFormat::kNone;
}

icu::DateFormat::EStyle icuStyle(TimeStyle style)
{
    switch (style) {
    case TimeStyle::shortTime: return icu::DateFormat::kShort;
    case TimeStyle::medium: return icu::DateFormat::kMedium;
    case TimeStyle::none: break;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

std::string formatDateTime(double unixSeconds, DateStyle date, TimeStyle time)
{
    const icu::Locale locale("zh_Hant_TW");
    std::unique_ptr<icu::DateFormat> format;
    if (time == TimeStyle::none)
        format.reset(icu::DateFormat::createDateInstance(icuStyle(date), locale));
    else if (date == DateStyle::none)
        format.reset(icu::DateFormat::createTimeInstance(icuStyle(time), locale));
    else
        format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), locale));
    if (!format)
        return {};
    icu::UnicodeString text;
    format->format(unixSeconds * 1000.0, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace velmora::platform::text
