#include "state/presentation/windows/history_presentation.hpp"

#include "platform/text/date_text.hpp"

namespace velmora::presentation {

std::string historySessionTitle(long long number) { return "工作階段 " + std::to_string(number); }

std::string historyTimeText(Date date, std::string_view timeZoneID)
{
    using platform::text::DateTextStyle;
    return platform::text::formatDateTime(date.unixSeconds(), DateTextStyle::none, DateTextStyle::medium, "zh_Hant",
                                          timeZoneID);
}

std::string historySpanText(const core::Session& session, std::string_view timeZoneID)
{
    std::string span = historyTimeText(session.startedAt, timeZoneID);
    if (session.stoppedAt)
        return span + " – " + historyTimeText(*session.stoppedAt, timeZoneID);
    return span + " –";
}

std::string historySourceLine(const std::vector<core::SourceInterval>& intervals)
{
    std::string line = "來源：";
    bool first = true;
    for (const auto& interval : intervals) {
        if (!first)
            line += " → ";
        first = false;
        // One App's audio is system audio by its coarse kind, but it is not all of it.
        if (interval.source == core::AudioSource::microphone)
            line += "麥克風";
        else if (interval.sourceKind == core::SafeSourceKind::applicationAudio)
            line += "指定 App";
        else
            line += "系統音訊";
    }
    return line;
}

std::string historyTranslationText(const core::CaptionSegment& segment)
{
    return segment.translatedText ? *segment.translatedText : std::string(history_texts::pendingTranslation);
}

}  // namespace velmora::presentation
