#include "platform/text/date_styles.hpp"

#include "platform/text/date_text.hpp"

namespace velmora::platform::text {

namespace {

DateTextStyle textStyle(TimeStyle style)
{
    switch (style) {
    case TimeStyle::shortTime: return DateTextStyle::shortStyle;
    case TimeStyle::medium: return DateTextStyle::medium;
    case TimeStyle::none: break;
    }
    return DateTextStyle::none;
}

}  // namespace

std::string formatDateTime(double unixSeconds, DateStyle date, TimeStyle time)
{
    // The abbreviated date is ICU's medium date style ("2026年12月14日").
    return formatDateTime(unixSeconds, date == DateStyle::abbreviated ? DateTextStyle::medium : DateTextStyle::none,
                          textStyle(time), "zh_Hant_TW");
}

}  // namespace velmora::platform::text
