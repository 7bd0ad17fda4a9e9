#include "pipeline/text/caption_text.hpp"

#include <gtest/gtest.h>

namespace velmora::pipeline {
namespace {

TEST(CaptionText, TrimsPunctuationAndBlanksAtTheEdges)
{
    const std::pair<std::string, std::string> cases[] = {
        {" , hello, world ,  ", "hello, world"},
        {"這是一句話。", "這是一句話。"},
        {"。這是一句話", "這是一句話"},
        {"wait...", "wait"},
        {"the end.", "the end."},
        {"hello, ...", "hello"},
        {"…hello…", "hello"},
        {"?!?!", ""},
        {"Really?", "Really?"},
        {"：你好，", "你好"},
        {"Stop!", "Stop!"},
        // A mark on a dot makes another character; blanks outside the sets stay.
        {".\xCC\x81"
         "abc",
         ".\xCC\x81"
         "abc"},
        {"\xE3\x80\x80"
         "hello\r",
         "\xE3\x80\x80"
         "hello\r"},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trimCaptionEdges(text), trimmed) << text;
}

TEST(CaptionText, ConvertsToTraditionalChineseOnlyForAZhHantTarget)
{
    EXPECT_EQ(convertToTraditionalChineseIfNeeded("这是测试", {"zh-Hant"}), "這是測試");
    EXPECT_EQ(convertToTraditionalChineseIfNeeded("这是测试", {"zh-TW"}), "這是測試");
    EXPECT_EQ(convertToTraditionalChineseIfNeeded("这是测试", {"zh-Hans"}), "这是测试");
    EXPECT_EQ(convertToTraditionalChineseIfNeeded("这是测试", {"en"}), "这是测试");
}

}  // namespace
}  // namespace velmora::pipeline
