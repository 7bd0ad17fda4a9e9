// The built-in user guide: six sections from the first start to troubleshooting, and the texts and
// accessibility labels the help window lays out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::presentation {

struct HelpTopic {
    std::string symbolName;
    std::string title;
    std::optional<std::string> detail;
};

struct HelpSection {
    std::string id;
    std::string title;
    std::string symbolName;
    // Numbered steps instead of each entry's symbol.
    bool isOrdered = false;
    std::vector<HelpTopic> topics;
};

const std::vector<HelpSection>& builtInHelpSections();
// The guide as this build can keep it: a build without an update feed never asks about, announces or
// installs updates, so those entries are left out and their section is named for what remains.
std::vector<HelpSection> helpSections(bool updateFeedConfigured);

namespace help_texts {
inline constexpr std::string_view title = "Velmora・使用說明";
inline constexpr std::string_view subtitle = "從開始字幕到疑難排解的完整說明";
inline constexpr std::string_view privacyNote = "預設情況下，聲音辨識與翻譯都在這台電腦上完成，不會傳送出去。";
inline constexpr std::string_view emptyTitle = "沒有使用說明";
inline constexpr std::string_view emptyDescription = "這個版本沒有附上使用說明。";
// Width of the marker column at the default text size, in points.
inline constexpr double markerWidth = 18;
}  // namespace help_texts

// The 1-based position of entry `index` in an ordered section; empty in one that shows symbols.
std::string helpMarkerText(const HelpSection& section, std::size_t index);
// "步驟 3：" (ordered sections only), the title, then "。" and the detail when there is one.
std::string helpTopicAccessibilityLabel(const HelpSection& section, std::size_t index);

}  // namespace velmora::presentation
