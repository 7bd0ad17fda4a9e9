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

TEST(UnicodeText, FindsControlAndFormatCharactersAndMalformedBytes)
{
    EXPECT_FALSE(hasControlOrFormatCharacter("event-1 \xE5\xAD\x97"));
    EXPECT_FALSE(hasControlOrFormatCharacter(""));
    EXPECT_TRUE(hasControlOrFormatCharacter("a\tb"));
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xC2\x85"));       // U+0085, a control character
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xE2\x80\x8B"));   // U+200B zero-width space, a format character
    EXPECT_TRUE(hasControlOrFormatCharacter("a\xFF"));
}

TEST(UnicodeText, LowerCasesBeyondAscii)
{
    EXPECT_EQ(lowercased("FR-\xC3\x87" "A"), "fr-\xC3\xA7" "a");
}

} // namespace
} // namespace velmora::platform::text
