#include "platform/text/unicode_text.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::text {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndLineBreaksOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n hello world \n", "hello world"},
        {"\xE3\x80\x80" "字幕" "\xC2\xA0", "字幕"},         // ideographic and no-break spaces
        {"\xE2\x80\xA8\xC2\x85", ""},                       // line separator, next line
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},                   // zero-width space is not white space
        {" \xFF ", "\xFF"},                                 // invalid bytes count as content
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trimmedWhitespace(text), trimmed) << text;
}

TEST(UnicodeText, LowerCasesBeyondAscii)
{
    EXPECT_EQ(lowercased("FR-\xC3\x87" "A"), "fr-\xC3\xA7" "a");
}

TEST(UnicodeText, CutsUserPerceivedCharacters)
{
    // e + combining acute, a flag of two regional indicators, CR LF, three Chinese characters.
    const std::string text = "e\xCC\x81" "\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC" "\r\n" "字幕組";
    const auto clusters = graphemeClusters(text);
    ASSERT_EQ(clusters.size(), 6u);
    EXPECT_EQ(clusters[0], "e\xCC\x81");
    EXPECT_EQ(clusters[2], "\r\n");
    EXPECT_EQ(clusters[5], "組");
    EXPECT_EQ(graphemeCount("翻譯好"), 3u);
    EXPECT_EQ(graphemeCount(""), 0u);
}

TEST(UnicodeText, CountsWordsBetweenWhiteSpace)
{
    const std::pair<std::string, size_t> cases[] = {
        {"hello", 1}, {"  hello   world ", 2}, {"這是一句中文", 1}, {"a\xE3\x80\x80" "b\xC2\xA0" "c", 3}, {" \t\n", 0}, {"", 0},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(wordCount(text), words) << text;
}

TEST(UnicodeText, FoldsCaseDiacriticsAndWidthForMatching)
{
    EXPECT_EQ(foldedForMatching("  Translation: "), "translation:");
    EXPECT_EQ(foldedForMatching("翻譯："), foldedForMatching("翻譯:"));
    EXPECT_EQ(foldedForMatching("Ｃａｆé"), "cafe");
    EXPECT_EQ(foldedForMatching("ÅNGSTRÖM"), "angstrom");
}

TEST(UnicodeText, TellsNumeralsOfAnyScript)
{
    EXPECT_TRUE(isNumeric(U'7'));
    EXPECT_TRUE(isNumeric(U'٣'));   // Arabic-Indic three
    EXPECT_TRUE(isNumeric(U'五'));  // a Han numeral
    EXPECT_FALSE(isNumeric(U'a'));
    EXPECT_FALSE(isNumeric(U'.'));
}

// Expected texts are ICU's own output, recorded once.
TEST(UnicodeText, TransliteratesSimplifiedToTraditionalChinese)
{
    const std::pair<std::string, std::string> cases[] = {
        {"简体中文的字幕", "簡體中文的字幕"},
        {"这是一个测试。", "這是一個測試。"},
        {"我们发现头发", "我們發現頭髮"},
        {"干燥 干部", "乾燥 幹部"},
        {"已經是繁體", "已經是繁體"},
        {"English stays", "English stays"},
        {"", ""},
    };
    for (const auto& [simplified, traditional] : cases)
        EXPECT_EQ(hansToHant(simplified), traditional) << simplified;
}

} // namespace
} // namespace velmora::platform::text
