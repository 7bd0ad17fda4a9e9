#include "state/presentation/windows/help_content.hpp"

#include "test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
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
    EXPECT_EQ(counts, (std::vector<std::size_t>{5, 4, 4, 4, 4, 5}));

    const auto& first = sections.front();
    for (std::size_t index = 0; index < first.topics.size(); ++index)
        EXPECT_EQ(helpMarkerText(first, index), std::to_string(index + 1));
    EXPECT_EQ(helpMarkerText(sections[2], 0), "");
}

TEST(HelpContentTest, ABuildWithoutAnUpdateFeedLeavesOutEveryUpdateTopic)
{
    struct Case {
        bool feed;
        std::string lastTitle;
        std::vector<std::string> lastTopics;
    };
    const Case cases[] = {
        {true,
         "更新與回報",
         {"第一次會問要不要檢查更新", "有新版時會有小圓點", "安裝更新會停止字幕", "回報問題", "看每一版改了什麼"}},
        {false, "回報與改版資訊", {"回報問題", "看每一版改了什麼"}},
    };
    for (const auto& c : cases) {
        const auto sections = helpSections(c.feed);
        ASSERT_EQ(sections.size(), 6u) << c.feed;
        std::vector<std::string> titles;
        for (const auto& topic : sections.back().topics)
            titles.push_back(topic.title);
        EXPECT_EQ(sections.back().title, c.lastTitle) << c.feed;
        EXPECT_EQ(titles, c.lastTopics) << c.feed;
        // Nothing else changes, and no entry left speaks of updates.
        for (std::size_t index = 0; index + 1 < sections.size(); ++index)
            EXPECT_EQ(sections[index].topics.size(), builtInHelpSections()[index].topics.size()) << c.feed;
        if (c.feed)
            continue;
        for (const auto& section : sections)
            for (const auto& topic : section.topics)
                for (const char* promise : {"檢查更新", "新版", "安裝更新"})
                    EXPECT_EQ((topic.title + topic.detail.value_or("")).find(promise), std::string::npos)
                        << topic.title;
    }
}

TEST(HelpContentTest, AccessibilityLabelsNumberOnlyOrderedStepsAndAddTheDetailAfterAFullStop)
{
    const auto& sections = builtInHelpSections();
    EXPECT_EQ(helpTopicAccessibilityLabel(sections[0], 2),
              "步驟 3：選擇要翻譯哪裡的聲音。展開「音訊來源」後三選一：「所有系統音訊」聽這台電腦正在播放的聲音，"
              "「指定 App」只聽某一個 App，「麥克風」聽現場說話。");
    EXPECT_EQ(
        helpTopicAccessibilityLabel(sections[0], 1),
        "步驟 2：首次使用先選好語言方向。預設的英文→繁體中文無法在這台電腦上離線翻譯，面板會顯示「模型尚未就緒」。"
        "按面板的「語言方向」開啟「設定」的「語言」分頁，把「目標語系」改成其他語言，例如西班牙文；"
        "標示「需下載」的語言，按一次「下載」安裝。"
        "想看繁體中文字幕，請在面板的「模型」新增能翻成中文的模型服務並儲存：在預設的英文→繁體中文，"
        "Velmora會檢查它並選它負責翻譯；從其他方向，編輯器若說服務不提供目前的方向，按旁邊的"
        "「改用英文 → 繁體中文並儲存」，否則到「語言」分頁選擇繁體中文做為目標語系。檢查通過才會改用新方向。"
        "完成後不必重新開啟就能使用。");
    EXPECT_EQ(helpTopicAccessibilityLabel(sections[2], 0),
              "拖曳可移動位置。在黑色字幕底板上按住拖曳，就能把字幕移到想要的地方。");
    for (const auto& section : sections)
        for (std::size_t index = 0; index < section.topics.size(); ++index)
            EXPECT_EQ(helpTopicAccessibilityLabel(section, index).find("。。"), std::string::npos)
                << section.topics[index].title;
    // Numbering restarts in every ordered section; an entry without detail has no full stop.
    const HelpSection custom{"x", "X", "cpu", true, {{"cpu", "一", std::nullopt}, {"cpu", "二", std::nullopt}}};
    EXPECT_EQ(helpTopicAccessibilityLabel(custom, 1), "步驟 2：二");
}

TEST(HelpContentTest, TextsSpeakOfThisDesktop)
{
    const auto& sections = builtInHelpSections();
    const auto& start = sections[0].topics[0];
    EXPECT_EQ(start.title, "從系統匣打開控制面板");
    EXPECT_EQ(*start.detail,
              "Velmora沒有工作列圖示，所有操作都從系統匣的字幕圖示開始；沒有系統匣的桌面上，"
              "控制面板會以「Velmora」視窗開啟。");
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

// Every heading has its text, and no text promises what only another platform does: a permission
// prompt, a system that refuses to capture protected audio, a card above every full-screen window
// (the window manager decides), or a button the panel may not show: "下載語言包", and
// "重新整理來源清單", which the picker offers only in place of an empty list.
TEST(HelpContentTest, EveryTopicHasItsTextAndHoldsOnLinux)
{
    const std::vector<std::string> untrue{"詢問權限",
                                          "拒絕了權限",
                                          "隱私權與安全性",
                                          "不允許擷取",
                                          "Apple TV",
                                          "全螢幕播放時一樣看得見",
                                          "可直接按「下載語言包」",
                                          "按「重新整理來源清單」"};
    std::set<std::string> titles;
    for (const auto& section : builtInHelpSections())
        for (const auto& topic : section.topics) {
            titles.insert(topic.title);
            ASSERT_TRUE(topic.detail.has_value()) << topic.title;
            EXPECT_FALSE(topic.detail->empty()) << topic.title;
            for (const auto& words : untrue) {
                EXPECT_EQ(topic.title.find(words), std::string::npos) << topic.title;
                EXPECT_EQ(topic.detail->find(words), std::string::npos) << topic.title << ": " << *topic.detail;
            }
        }
    EXPECT_FALSE(titles.contains("一開始拒絕了權限"));
    EXPECT_FALSE(titles.contains("有版權保護的影片沒有字幕"));
    const auto& steps = builtInHelpSections()[0].topics;
    EXPECT_EQ(steps[3].title, "按「開始字幕」");
    EXPECT_EQ(steps[4].title, "字幕會蓋在其他視窗上方");
    EXPECT_NE(steps[4].detail->find("視窗管理員"), std::string::npos);
}

// The numbered steps under the README's heading, each with its continuation lines.
std::vector<std::string> readmeSteps(const std::string& heading)
{
    std::ifstream file(fixturesDir() / ".." / ".." / "README.md");
    std::vector<std::string> steps;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("## ")) {
            inside = line == "## " + heading;
            continue;
        }
        if (!inside)
            continue;
        if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.')
            steps.push_back(line.substr(3));
        else if (line.starts_with("   ") && !steps.empty())
            steps.back() += " " + line.substr(3);
    }
    return steps;
}

// The README's first caption and 說明's 「開始使用」 walk through the same steps in the same order,
// the order of the panel's column (語言方向, then 音訊來源, then 開始字幕), naming the same controls.
TEST(HelpContentTest, GettingStartedHasTheReadmesFirstCaptionSteps)
{
    const struct {
        std::string title;
        std::vector<std::string> named;  // texts the panel shows, in 「」 in 說明
        std::vector<std::string> words;  // said as they stand in both
    } steps[] = {
        {"從系統匣打開控制面板", {"Velmora"}, {}},
        {"首次使用先選好語言方向", {"語言方向", "設定", "語言", "目標語系", "模型尚未就緒"}, {"西班牙文"}},
        {"選擇要翻譯哪裡的聲音", {"音訊來源", "所有系統音訊", "指定 App", "麥克風"}, {}},
        {"按「開始字幕」", {"開始字幕"}, {}},
        {"字幕會蓋在其他視窗上方", {}, {}},
    };
    const auto readme = readmeSteps("Your first caption");
    const auto& topics = builtInHelpSections()[0].topics;
    ASSERT_EQ(readme.size(), std::size(steps));
    ASSERT_EQ(topics.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].title);
        EXPECT_EQ(topics[i].title, steps[i].title);
        const auto help = topics[i].title + *topics[i].detail;
        for (const auto& name : steps[i].named) {
            EXPECT_NE(help.find("「" + name + "」"), std::string::npos) << name;
            EXPECT_NE(readme[i].find(name), std::string::npos) << name << " in: " << readme[i];
        }
        for (const auto& word : steps[i].words) {
            EXPECT_NE(help.find(word), std::string::npos) << word;
            EXPECT_NE(readme[i].find(word), std::string::npos) << word << " in: " << readme[i];
        }
    }
    EXPECT_NE(readme[4].find("card"), std::string::npos) << readme[4];
}

}  // namespace
}  // namespace velmora::presentation
