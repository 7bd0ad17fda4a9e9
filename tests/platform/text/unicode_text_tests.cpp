#include "platform/text/unicode_text.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::text {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndLineBreaksOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n hello world \n", "hello world"},
        {"\xE3\x80\x80"
         "字幕"
         "\xC2\xA0",
         "字幕"},  // ideographic and no-break spaces
        {"\xE2\x80\xA8\xC2\x85", ""},  // line separator, next line
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
        {" \xFF ", "\xFF"},  // invalid bytes count as content
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trimmedWhitespace(text), trimmed) << text;
}

TEST(UnicodeText, FindsControlAndFormatCharactersAndMalformedBytes)
{
    EXPECT_FALSE(hasControlOrFormatCharacter("event-1 \xE5\xAD\x97"));
    EXPECT_FALSE(hasControlOrFormatCharacter(""));
    EXPECT_TRUE(hasControlOrFormatCharacter("a\tb"));
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xC2\x85"));  // U+0085, a control character
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xE2\x80\x8B"));  // U+200B zero-width space, a format character
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xFF"));
}

TEST(UnicodeText, LowerCasesBeyondAscii)
{
    EXPECT_EQ(lowercased("FR-\xC3\x87"
                         "A"),
              "fr-\xC3\xA7"
              "a");
}

TEST(UnicodeText, ValidUtf8IsToldApartFromBytesThatMerelyLookLikeIt)
{
    EXPECT_TRUE(isValidUTF8("Hello \xE5\xAD\x97\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));  // overlong "/"
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(isValidUTF8("\xE5\xAD"));  // cut short
}

TEST(UnicodeText, SplitsAtEveryWhiteSpaceCharacterAndDropsEmptyPieces)
{
    const std::vector<std::string_view> expected = {"Hello", "world", "\xE5\xAD\x97"};
    EXPECT_EQ(whitespaceSeparatedPieces("  Hello\n\t world\r\n\xE3\x80\x80\xE5\xAD\x97 "), expected);
    EXPECT_TRUE(whitespaceSeparatedPieces(" \n\t").empty());
}

TEST(UnicodeText, GraphemesKeepCombiningMarksAndEmojiSequencesTogether)
{
    const auto clusters = graphemes("e\xCC\x81x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\r\n");
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters[0].text, "e\xCC\x81");
    EXPECT_EQ(clusters[0].first, U'e');
    EXPECT_EQ(clusters[2].first, U'\U0001F44D');
    EXPECT_EQ(clusters[3].text, "\r\n");
}

TEST(UnicodeText, CodePointProperties)
{
    EXPECT_TRUE(isLetter(U'\u0435'));  // Cyrillic e
    EXPECT_TRUE(isLetter(U'\u30FC'));  // katakana prolonged sound mark
    EXPECT_FALSE(isLetter(U'~'));
    EXPECT_TRUE(isNumber(U'7'));
    EXPECT_TRUE(isNumber(U'\u00BD'));  // vulgar fraction one half
    EXPECT_TRUE(isWhitespace(U'\u3000'));
    EXPECT_FALSE(isWhitespace(U'\u200B'));
}

TEST(UnicodeText, CutsUserPerceivedCharacters)
{
    // e + combining acute, a flag of two regional indicators, CR LF, three Chinese characters.
    const std::string text = "e\xCC\x81"
                             "\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC"
                             "\r\n"
                             "字幕組";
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
        {"hello", 1},
        {"  hello   world ", 2},
        {"這是一句中文", 1},
        {"a\xE3\x80\x80"
         "b\xC2\xA0"
         "c",
         3},
        {" \t\n", 0},
        {"", 0},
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
    EXPECT_TRUE(isNumber(U'7'));
    EXPECT_TRUE(isNumber(U'٣'));  // Arabic-Indic three
    EXPECT_TRUE(isNumber(U'五'));  // a Han numeral
    EXPECT_FALSE(isNumber(U'a'));
    EXPECT_FALSE(isNumber(U'.'));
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

}  // namespace
}  // namespace velmora::platform::text
