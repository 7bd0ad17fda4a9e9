#include "platform/text/collation.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::text {
namespace {

TEST(Collation, NamesSortCaseInsensitivelyWithNumbersByValue)
{
    EXPECT_EQ(localizedStandardCompare("模型 2", "模型 10", "zh_TW"), std::weak_ordering::less);
    EXPECT_EQ(localizedStandardCompare("Ollama", "ollama", "en_US"), std::weak_ordering::equivalent);
    EXPECT_EQ(localizedStandardCompare("beta", "Alpha", "en_US"), std::weak_ordering::greater);
}

TEST(Collation, TheCLocaleStillSortsNamesAsPeopleDo)
{
    // ICU's reading of LANG=C; its own collation would put every capital first.
    EXPECT_EQ(localizedStandardCompare("Same", "same", "en_US_POSIX"), std::weak_ordering::equivalent);
    EXPECT_EQ(localizedStandardCompare("beta", "Same", "en_US_POSIX"), std::weak_ordering::less);
    EXPECT_EQ(localizedStandardCompare("App 9", "app 10", "en_US_POSIX"), std::weak_ordering::less);
}

TEST(Collation, PlainOrderIsCodePointOrderOfTheNormalisedText)
{
    EXPECT_EQ(canonicalTextOrder("Z", "a"), std::strong_ordering::less);
    // "é" precomposed and as "e" with a combining accent are one text.
    EXPECT_EQ(canonicalTextOrder("caf\u00e9", "cafe\u0301"), std::strong_ordering::equal);
}

TEST(Collation, NormalisesToFormCWithoutTouchingMalformedText)
{
    EXPECT_EQ(nfcNormalized("cafe\u0301"), "caf\u00e9");
    EXPECT_EQ(nfcNormalized("\u212A"), "K");  // the Kelvin sign is a letter K
    EXPECT_EQ(nfcNormalized("gpt-4o"), "gpt-4o");
    EXPECT_EQ(nfcNormalized("a\xFF"), "a\xFF");
    EXPECT_TRUE(canonicallyEqual("caf\u00e9", "cafe\u0301"));
    EXPECT_FALSE(canonicallyEqual("a\xFF", "a\xFE"));  // both would read as U+FFFD
    EXPECT_FALSE(canonicallyEqual("Gpt", "gpt"));
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));  // a ligature is only compatible
}

}  // namespace
}  // namespace velmora::platform::text
