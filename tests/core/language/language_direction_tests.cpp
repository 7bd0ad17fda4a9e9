#include "core/language/language_direction.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(LanguageDirection, SpeechLocaleIsTheSourceWithItsLikelyRegion)
{
    const std::pair<LanguageDirection, const char*> cases[] = {
        {{{"en"}, {"zh-Hant"}}, "en_US"},
        {{{"fr"}, {"en"}}, "fr_FR"},
        {{{"zh-Hant"}, {"en"}}, "zh_TW"},
        {{{"en-GB"}, {"fr"}}, "en_GB"},
        {{{"en US"}, {"fr"}}, "en_US"},
        {{{"x-foo"}, {"fr"}}, "en_US"},
    };
    for (const auto& [direction, locale] : cases)
        EXPECT_EQ(direction.speechLocale().identifier(), locale) << direction.source.rawValue;
}

} // namespace
} // namespace velmora::core
