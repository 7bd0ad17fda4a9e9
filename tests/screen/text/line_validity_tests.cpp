#include "screen/text/line_validity.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

TEST(RecognizedLineValidity, KeepsTextAndDropsNoise)
{
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"   ", false},
        {"Hello, world!", true},
        {"a b c", true},  // every character allowed, though no two letters meet
        {"a ~ b", false},  // an odd symbol and no run of two letters
        {"~~12", true},  // exactly half allowed, no letters
        {"~~~12", false},  // 2 of 5
        {"H\u0435llo", false},  // Cyrillic e inside a Latin word
        {"\u041F\u0440\u0438\u0432\u0435\u0442 world", true},  // each word in one system
        {"\u6771\u4EAC\u30BF\u30EF\u30FC", true},  // letters of none of the three
        {"\u300C\u4F60\u597D\u300D\uFF01", true},  // CJK brackets and fullwidth marks
        {"  trimmed  \n", true},
        {"x \u00A9", false},  // a lone letter and a symbol outside the set
        {"e\u0301t\u00E9", true},  // a combining mark stays with its letter
    };
    for (const auto& [text, plausible] : cases)
        EXPECT_EQ(RecognizedLineValidity::isPlausible(text), plausible) << text;
}

}  // namespace
}  // namespace velmora::screen
