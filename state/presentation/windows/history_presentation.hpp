// The texts of the history window: the running session's header (title, time span, sources) and
// each row's time. Times are in the zh-Hant medium time style (seconds, no date).
#pragma once

#include "core/session/session.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::presentation {

namespace history_texts {
inline constexpr std::string_view emptyTitle = "尚無字幕記錄";
inline constexpr std::string_view emptyDescription =
    "開始擷取後，目前工作階段的字幕會顯示在這裡；停止或切換後立即清除。";
inline constexpr std::string_view liveBadge = "進行中";
inline constexpr std::string_view noSegments = "（此工作階段沒有字幕段落）";
inline constexpr std::string_view pendingTranslation = "（翻譯中…）";
}  // namespace history_texts

// "工作階段 1": the shown session is always the first.
std::string historySessionTitle(long long number = 1);

// The time of day of `date`; `timeZoneID` empty: the process's zone.
std::string historyTimeText(Date date, std::string_view timeZoneID = {});

// "start – stop", or "start –" while the session runs.
std::string historySpanText(const core::Session& session, std::string_view timeZoneID = {});

// "來源：" and one label per interval in order (麥克風, 指定 App or 系統音訊), joined by " → ",
// repeats kept.
std::string historySourceLine(const std::vector<core::SourceInterval>& intervals);

// The row's second line: the translation, or the pending placeholder while there is none.
std::string historyTranslationText(const core::CaptionSegment& segment);

}  // namespace velmora::presentation
