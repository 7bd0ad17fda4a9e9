#include "screen/text/line_grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velmora::screen {
namespace {

RecognizedLine line(std::string text, double x, double y, double width, double height)
{
    return {std::move(text), {x, y, width, height}, 0.9f};
}

std::optional<SampledBackground> grey(double value) { return SampledBackground{value, value, value}; }

std::vector<std::string> texts(const std::vector<RecognizedTextBlock>& blocks)
{
    std::vector<std::string> result;
    for (const auto& block : blocks)
        result.push_back(block.text);
    return result;
}

struct GroupingCase {
    const char* name;
    std::vector<RecognizedLine> lines;
    std::vector<std::optional<SampledBackground>> backgrounds;
    std::vector<std::string> blocks;
};

TEST(LineGrouping, GroupsStackedLinesByTheRoundsTolerances)
{
    const GroupingCase cases[] = {
        {"same row, far apart", {line("A", 0, 0, 100, 20), line("B", 120, 0, 100, 20)}, {}, {"A", "B"}},
        {"gap of exactly 1.6 heights", {line("A", 0, 0, 100, 20), line("B", 0, 52, 100, 20)}, {}, {"A B"}},
        {"gap just past 1.6 heights", {line("A", 0, 0, 100, 20), line("B", 0, 52.1, 100, 20)}, {}, {"A", "B"}},
        {"left edges 12 apart", {line("A", 0, 0, 100, 20), line("B", 12, 22, 100, 20)}, {}, {"A B"}},
        {"left edges 12.5 apart", {line("A", 0, 0, 100, 20), line("B", 12.5, 22, 100, 20)}, {}, {"A", "B"}},
        {"heights 20 and 11", {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 11)}, {}, {"A B"}},
        {"heights 20 and 10.9", {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 10.9)}, {}, {"A", "B"}},
        {"overlap of exactly half the narrower", {line("A", 0, 0, 20, 20), line("B", 10, 22, 100, 20)}, {}, {"A B"}},
        {"greys 1.0 and 0.7", {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)}, {grey(1.0), grey(0.7)}, {"A B"}},
        {"greys 1.0 and 0.6",
         {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)},
         {grey(1.0), grey(0.6)},
         {"A", "B"}},
        {"full red against black",
         {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)},
         {SampledBackground{1, 0, 0}, SampledBackground{0, 0, 0}},
         {"A", "B"}},
        {"half red against black",
         {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)},
         {SampledBackground{0.5, 0, 0}, SampledBackground{0, 0, 0}},
         {"A B"}},
        {"a line without a sample links with any",
         {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)},
         {std::nullopt, grey(0.0)},
         {"A B"}},
        {"fewer samples than lines", {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20)}, {grey(1.0)}, {"A B"}},
        {"a union that would mix far backgrounds is refused",
         {line("A", 0, 0, 100, 20), line("B", 0, 22, 100, 20), line("C", 0, 44, 100, 20)},
         {grey(1.0), grey(0.75), grey(0.5)},
         {"A B", "C"}},
        {"heights 10, 14, 20 split at the largest step",
         {line("A", 0, 0, 100, 10), line("B", 0, 12, 100, 14), line("C", 0, 28, 100, 20)},
         {},
         {"A B", "C"}},
        {"heights 10, 14, 18 stay together",
         {line("A", 0, 0, 100, 10), line("B", 0, 12, 100, 14), line("C", 0, 28, 100, 18)},
         {},
         {"A B C"}},
        {"a zero-width line stands alone", {line("A", 0, 0, 0, 20), line("B", 0, 22, 100, 20)}, {}, {"A", "B"}},
        {"equal frames are ordered by text", {line("b", 0, 0, 100, 20), line("a", 0, 0, 100, 20)}, {}, {"a", "b"}},
        {"any script is joined with one space",
         {line("\u4F60\u597D", 0, 0, 100, 20), line("\u4E16\u754C", 0, 22, 100, 20)},
         {},
         {"\u4F60\u597D \u4E16\u754C"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(LineGrouping::group(c.lines, c.backgrounds)), c.blocks) << c.name;
}

TEST(LineGrouping, BuildsEachBlockFromItsLinesInReadingOrder)
{
    EXPECT_TRUE(LineGrouping::group({}, {}).empty());

    const auto single = LineGrouping::group({line("Only", 5, 6, 70, 18)}, {});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].lines, std::vector{line("Only", 5, 6, 70, 18)});
    EXPECT_EQ(single[0].frame, (Rect{5, 6, 70, 18}));
    EXPECT_FALSE(single[0].language.has_value());
    EXPECT_EQ(single[0].appearance, TextAppearance::fallback());

    const auto blocks = LineGrouping::group({line("second", 4, 22, 120, 20), line("first", 0, 0, 100, 20)}, {});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].text, "first second");
    EXPECT_EQ(blocks[0].frame, (Rect{0, 0, 124, 42}));
    EXPECT_EQ(blocks[0].lines.front().text, "first");
}

// A page of two columns of paragraphs with a heading, a caption in a smaller size and a coloured
// sidebar: what a screen typically shows.
std::vector<RecognizedLine> pageLayout(std::vector<std::optional<SampledBackground>>& backgrounds)
{
    std::vector<RecognizedLine> lines;
    lines.push_back(line("Heading", 40, 10, 300, 32));
    backgrounds.push_back(grey(1.0));
    for (int column = 0; column < 2; ++column) {
        for (int paragraph = 0; paragraph < 3; ++paragraph) {
            for (int row = 0; row < 4; ++row) {
                const double x = 40 + column * 420 + (row % 2) * 3;
                const double y = 60 + paragraph * 110 + row * 20;
                lines.push_back(
                    line("c" + std::to_string(column) + "p" + std::to_string(paragraph) + "r" + std::to_string(row), x,
                         y, 360 - row * 30, 16));
                backgrounds.push_back(grey(1.0));
            }
        }
    }
    lines.push_back(line("caption", 40, 400, 200, 10));
    backgrounds.push_back(grey(1.0));
    for (int row = 0; row < 3; ++row) {
        lines.push_back(line("side" + std::to_string(row), 900, 60 + row * 20, 150, 16));
        backgrounds.push_back(SampledBackground{0.2, 0.3, 0.8});
    }
    return lines;
}

TEST(LineGrouping, ShuffledLayoutsGroupAlike)
{
    std::vector<std::optional<SampledBackground>> backgrounds;
    const auto lines = pageLayout(backgrounds);
    const auto expected = LineGrouping::group(lines, backgrounds);
    EXPECT_EQ(expected.size(), 1u + 6u + 1u + 1u);

    std::mt19937 random(29);
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (int round = 0; round < 20; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        std::vector<RecognizedLine> shuffled;
        std::vector<std::optional<SampledBackground>> shuffledBackgrounds;
        for (std::size_t index : order) {
            shuffled.push_back(lines[index]);
            shuffledBackgrounds.push_back(backgrounds[index]);
        }
        EXPECT_EQ(LineGrouping::group(shuffled, shuffledBackgrounds), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace velmora::screen
