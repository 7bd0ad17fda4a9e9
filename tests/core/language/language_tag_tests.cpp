#include "core/language/language_tag.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(LanguageTagWellFormedness, AcceptsTagsOfEveryShape)
{
    for (const char* tag : {"en", "EN", "en_US", "zh-Hant-TW", "zh-yue-HK", "es-419", "sl-rozaj-biske-1994",
                            "de-CH-1996", "en-1234", "en-US-u-ca-gregory", "en-a-bbb-x-a-ccc", "x-whatever",
                            "X-Private", "i-klingon", "en-GB-oed", "zh-min-nan", "abcd", "abcdefgh-US"})
        EXPECT_TRUE(LanguageTag::isWellFormed(tag)) << tag;
}

TEST(LanguageTagWellFormedness, RefusesMalformedTags)
{
    for (const char* tag : {"", "-en", "en-", "en--US", "e", "i-foo", "en US", "12", "en-u", "en-u-ca-u-nu",
                            "de-1996-1996", "sl-rozaj-ROZAJ", "en-x", "x", "zh-abc-def-ghi-jkl",
                            "fr-\xC3\x87"
                            "A",
                            "abcdefghi", "en-US-toolongvariant", "en__US"})
        EXPECT_FALSE(LanguageTag::isWellFormed(tag)) << tag;
}

TEST(LanguageTagWellFormedness, AllowsAtMostThirtyFiveCharacters)
{
    const std::string longest = "en-a-aaaaaaaa-bbbbbbbb-cccccccc-ddd";
    ASSERT_EQ(longest.size(), 35u);
    EXPECT_TRUE(LanguageTag::isWellFormed(longest));
    EXPECT_FALSE(LanguageTag::isWellFormed(longest + "d"));
}

TEST(LanguageTagValue, KeepsTheRawTextForEquality)
{
    EXPECT_TRUE(LanguageTag::isWellFormed("en_US"));
    EXPECT_NE(LanguageTag{"en_US"}, LanguageTag{"en-US"});
    EXPECT_NE(LanguageTag{"en-us"}, LanguageTag{"en-US"});
}

}  // namespace
}  // namespace velmora::core
