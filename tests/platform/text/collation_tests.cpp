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

} // namespace
} // namespace velmora::platform::text
