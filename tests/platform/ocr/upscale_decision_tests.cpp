#include "platform/ocr/text_recognizer.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::ocr {
namespace {

struct UpscaleCase {
    const char* name;
    std::vector<int> lineHeights;
    bool upscale;
};

TEST(UpscaleDecision, SmallTextOrNoTextFoundIsReadAtTwiceItsSize)
{
    const UpscaleCase cases[] = {
        {"no line found", {}, true},
        {"10 and 11 px text", {10, 10, 10, 10}, true},
        {"9 px text", {9, 7, 9, 9}, true},
        {"12 px text", {13, 13, 13, 13}, false},
        {"one short line among larger ones", {15, 15, 12, 15, 15, 13, 13, 10, 13, 13, 15, 15}, false},
        {"a quarter of the lines small", {15, 10, 15, 15}, true},
        {"just under a quarter small", {15, 10, 15, 15, 15}, false},
        {"a single small line", {10}, true},
        {"a single line just above", {11}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needsUpscale(c.lineHeights), c.upscale) << c.name;
}

struct CutCase {
    const char* name;
    std::vector<int> inkPerRow;
    std::optional<int> cut;
};

TEST(BandCut, TheImageIsCutInTheMiddleOfTheBlankRunThatDividesTheInkMostEvenly)
{
    const CutCase cases[] = {
        {"two lines", {0, 50, 50, 0, 0, 0, 50, 50, 0}, 4},
        {"the run nearer the middle of the ink wins", {40, 40, 0, 0, 0, 40, 0, 0, 0, 40, 40, 40, 40, 40}, 7},
        {"a vertical rule keeps a row blank", {60, 60, 2, 1, 2, 60, 60}, 3},
        {"a run of two rows is too thin", {60, 60, 0, 0, 60, 60}, std::nullopt},
        {"a row of three ink pixels is no gap", {60, 60, 0, 3, 0, 60, 60}, std::nullopt},
        {"blank edges divide nothing", {0, 0, 0, 60, 60, 60, 0, 0, 0}, std::nullopt},
        {"less than a fifth on one side", {10, 0, 0, 0, 60}, std::nullopt},
        {"exactly a fifth", {15, 0, 0, 0, 60}, 2},
        {"one text line", {50, 50, 50}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bandCut(c.inkPerRow), c.cut) << c.name;
}

}  // namespace
}  // namespace velmora::platform::ocr
