#include "state/presentation/windows/help_content.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmora::presentation {
namespace {

TEST(HelpContentTest, SixSectionsWithUniqueIdsAndOnlyTheFirstNumbered)
{
    const auto& sections = builtInHelpSections();
    ASSERT_EQ(sections.size(), 6u);
    const std::vector<std::string> ids{"gettingStarted",  "whileRunning", "overlay",
                                       "troubleshooting", "preferences",  "updates"};
    std::vector<std::size_t> counts;
    for (std::size_t index = 0; index < sections.size(); ++index) {
        EXPECT_EQ(sections[index].id, ids[index]);
        EXPECT_EQ(sections[index].isOrdered, index == 0) << sections[index].id;
        counts.push_back(sections[index].topics.size());
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{5, 4, 4, 6, 4, 5}));

    const auto& first = sections.front();
    for (std::size_t index = 0; index < first.topics.size(); ++index)
        EXPECT_EQ(helpMarkerText(first, index), std::to_string(index + 1));
    EXPECT_EQ(helpMarkerText(sections[2], 0), "");
}

TEST(HelpContentTest, AccessibilityLabelsNumberOnlyOrderedStepsAndAddTheDetailAfterAFullStop)
{
    const auto& sections = builtInHelpSections();
    EXPECT_EQ(
        helpTopicAccessibilityLabel(sections[0], 2),
        "步驟 "
        "3：首次使用先下載語言。若面板顯示語言尚未就緒，到「設定」的「語言」分頁把標示尚未下載的項目各按一次「下載」。"
        "完成後不必重新開啟就能使用。");
    EXPECT_EQ(helpTopicAccessibilityLabel(sections[2], 0),
              "拖曳可移動位置。在黑色字幕底板上按住拖曳，就能把字幕移到想要的地方。");
    // The entry whose detail names another platform's settings pane keeps only its title.
    const auto& denied = sections[3].topics[1];
    EXPECT_EQ(denied.title, "一開始拒絕了權限");
    EXPECT_FALSE(denied.detail.has_value());
    EXPECT_EQ(helpTopicAccessibilityLabel(sections[3], 1), "一開始拒絕了權限");

    // Numbering restarts in every ordered section; an entry without detail has no full stop.
    const HelpSection custom{"x", "X", "cpu", true, {{"cpu", "一", std::nullopt}, {"cpu", "二", std::nullopt}}};
    EXPECT_EQ(helpTopicAccessibilityLabel(custom, 1), "步驟 2：二");
}

TEST(HelpContentTest, TextsSpeakOfThisDesktop)
{
    const auto& sections = builtInHelpSections();
    const auto& start = sections[0].topics[0];
    EXPECT_EQ(start.title, "從系統匣打開控制面板");
    EXPECT_EQ(*start.detail, "Velmora沒有工作列圖示，所有操作都從系統匣的字幕圖示開始。");
    EXPECT_EQ(sections[5].topics[1].detail->find("系統匣圖示右上角會出現一個小圓點。"), 0u);
    EXPECT_NE(sections[4].topics[3].detail->find("取代本機的地端模型"), std::string::npos);
    for (const auto& section : sections)
        for (const auto& topic : section.topics)
            if (topic.detail) {
                EXPECT_EQ(topic.detail->find("Safari"), std::string::npos);
                EXPECT_EQ(topic.detail->find("選單列"), std::string::npos);
            }
    EXPECT_EQ(help_texts::privacyNote, "預設情況下，聲音辨識與翻譯都在這台電腦上完成，不會傳送出去。");
}

}  // namespace
}  // namespace velmora::presentation
