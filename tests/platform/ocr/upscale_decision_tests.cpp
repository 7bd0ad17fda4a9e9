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

}  // namespace
}  // namespace velmora::platform::ocr
