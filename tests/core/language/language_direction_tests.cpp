#include "core/language/language_direction.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(LanguageDirection, SpeechLocaleIsTheSourceWithItsLikelyRegion)
{
    const std::pair<LanguageDirection, const char*> cases[] = {
        {{{"en"}, {"zh-Hant"}}, "en_US"}, {{{"fr"}, {"en"}}, "fr_FR"},    {{{"zh-Hant"}, {"en"}}, "zh_TW"},
        {{{"en-GB"}, {"fr"}}, "en_GB"},   {{{"en US"}, {"fr"}}, "en_US"}, {{{"x-foo"}, {"fr"}}, "en_US"},
    };
    for (const auto& [direction, locale] : cases)
        EXPECT_EQ(direction.speechLocale().identifier(), locale) << direction.source.rawValue;
}

}  // namespace
}  // namespace velmora::core

#include "platform/json/json.hpp"

#include <boost/json.hpp>

namespace velmora::core {
namespace {

TEST(LanguageDirectionJson, RoundTripsAndKeepsIllFormedTags)
{
    const LanguageDirection direction{{"en_US"}, {"not a tag"}};
    const auto json = boost::json::value_from(direction);
    EXPECT_EQ(boost::json::serialize(json), R"({"source":"en_US","target":"not a tag"})");
    EXPECT_EQ(boost::json::value_to<LanguageDirection>(json), direction);
}

TEST(LanguageDirectionJson, MissingKeyOrNonStringTagFails)
{
    for (const char* text : {R"({"source":"en"})", R"({"target":"en"})", R"({"source":1,"target":"en"})", R"("en")"})
        EXPECT_THROW(boost::json::value_to<LanguageDirection>(boost::json::parse(text)), velmora::json::DecodeError)
            << text;
}

}  // namespace
}  // namespace velmora::core
