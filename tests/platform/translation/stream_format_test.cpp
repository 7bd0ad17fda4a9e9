#include <gtest/gtest.h>

#include "platform/translation/stream_format.hpp"

namespace velmora::platform::translation {
namespace {

using namespace std::string_literals;

TEST(StreamFormat, encodesLikeTheTextDeformatter)
{
    const std::pair<std::string, std::string> cases[] = {
        {"The house", "The house[]"},
        {"a [b] ^c$ /d @e <f> {g} \\h", "a \\[b\\] \\^c\\$ \\/d \\@e \\<f\\> \\{g\\} \\\\h[]"},
        {"one\ntwo\t three  four", "one[\n]two[\t ]three  four[]"},
        {"no\0NUL"s, "noNUL[]"},
        {"\0\0"s, "[]"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte[]"},
        {"cut \xE4\xB8", "cut \xEF\xBF\xBD\xEF\xBF\xBD[]"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD[]"},
        {"繁體中文 ok", "繁體中文 ok[]"},
    };
    for (const auto& [text, block] : cases)
        EXPECT_EQ(encodeStreamBlock(text), block) << text;
}

TEST(StreamFormat, decodesSuperblanksAndEscapesAndTrimsEdges)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Hola[\n]mundo", "Hola\nmundo"},
        {"\\[x\\] \\^y\\$ \\\\", "[x] ^y$ \\"},
        {" Tengo un coche  rojo[]", "Tengo un coche  rojo"},
        {"[]", ""},
        {"a]b", "a]b"},
    };
    for (const auto& [block, text] : cases)
        EXPECT_EQ(decodeStreamBlock(block), text) << block;
}

TEST(StreamFormat, blankMeansOnlyWhitespaceAndNul)
{
    EXPECT_TRUE(isBlankAfterEncoding(" \n\t\0"s));
    EXPECT_TRUE(isBlankAfterEncoding(""));
    EXPECT_FALSE(isBlankAfterEncoding(" \0x"s));
}

}  // namespace
}  // namespace velmora::platform::translation
