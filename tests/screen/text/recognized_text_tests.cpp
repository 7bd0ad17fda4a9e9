#include "screen/text/recognized_text.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

core::LanguageTag tag(const char* text) { return core::LanguageTag{text}; }

TEST(ContentKey, NormalizeCollapsesEveryRunOfWhiteSpace)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  Hello\n\tworld  ", "Hello world"},
        {"a\r\nb\u3000c\u00A0d", "a b c d"},
        {" \n\t ", ""},
        {"Keep,CASE  and\u200Bzero-width", "Keep,CASE and\u200Bzero-width"},
    };
    for (const auto& [text, normalized] : cases)
        EXPECT_EQ(ContentKey::normalize(text), normalized) << text;
}

TEST(ContentKey, TextsCompareAndHashByCanonicalEquivalence)
{
    const ContentKey composed{"caf\u00E9", tag("fr"), tag("zh-Hant")};
    const ContentKey decomposed{"cafe\u0301", tag("fr"), tag("zh-Hant")};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<ContentKey>{}(composed), std::hash<ContentKey>{}(decomposed));
    EXPECT_NE(composed, (ContentKey{"caf\u00E9", tag("fr-FR"), tag("zh-Hant")}));
    EXPECT_EQ((RecognizedLine{"caf\u00E9", {1, 2, 3, 4}, 0.5f}), (RecognizedLine{"cafe\u0301", {4, 2, -3, 4}, 0.5f}));
}

// Reference FNV-1a, checked against the published vectors before it checks anything else.
std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 0x100000001b3ULL;
    return hash;
}

TEST(BlockIdentity, SegmentIdIsTheFnv1aOfItsKeyForwardsAndBackwards)
{
    ASSERT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cULL);
    ASSERT_EQ(fnv1a("foobar"), 0x85944171f73967e8ULL);

    const BlockIdentity identity{{"Hello world", tag("en"), tag("zh-Hant")}, {16, 40}};
    EXPECT_EQ(identity.segmentKey(), "en|zh-Hant|16,40|Hello world");
    const auto id = identity.segmentID();
    std::uint64_t first = 0;
    for (int i = 0; i < 8; ++i)
        first = (first << 8) | id.data[i];
    EXPECT_EQ(first, fnv1a("en|zh-Hant|16,40|Hello world"));
    std::uint64_t second = 0;
    for (int i = 8; i < 16; ++i)
        second = (second << 8) | id.data[i];
    EXPECT_NE(second, first);

    EXPECT_EQ(identity.segmentID(), (BlockIdentity{{"Hello world", tag("en"), tag("zh-Hant")}, {16, 40}}.segmentID()));
    const BlockIdentity changed[] = {
        {{"Hello world!", tag("en"), tag("zh-Hant")}, {16, 40}},
        {{"Hello world", tag("en-US"), tag("zh-Hant")}, {16, 40}},
        {{"Hello world", tag("en"), tag("zh-Hans")}, {16, 40}},
        {{"Hello world", tag("en"), tag("zh-Hant")}, {24, 40}},
        {{"Hello world", tag("en"), tag("zh-Hant")}, {16, 48}},
    };
    for (const auto& other : changed)
        EXPECT_NE(other.segmentID(), id) << other.segmentKey();
}

TEST(BlockIdentity, AnchorsSnapToTheEightPointGridAwayFromZeroOnHalves)
{
    EXPECT_EQ(BlockIdentity::snappedAnchor({11.9, 12.0}), (Point{8, 16}));
    EXPECT_EQ(BlockIdentity::snappedAnchor({-4.0, 3.99}), (Point{-8, 0}));
    EXPECT_TRUE(BlockIdentity::isRepresentable({-9223372036854775808.0, 0}));
    EXPECT_FALSE(BlockIdentity::isRepresentable({9223372036854775808.0, 0}));
    EXPECT_FALSE(BlockIdentity::isRepresentable({0, std::numeric_limits<double>::quiet_NaN()}));
}

TEST(TextAppearance, ColoursMatchWithinATolerancePerComponentOfTheSameCount)
{
    const auto appearance = [](Color background) {
        return TextAppearance{background, Color::rgb(0, 0, 0, 1), 14, 0.0, RenderMode::fullRedraw};
    };
    const auto base = appearance(Color::rgb(0.5, 0.5, 0.5, 1));
    const auto near = appearance(Color::rgb(0.5009, 0.5, 0.5, 1));
    EXPECT_EQ(base, near);
    EXPECT_EQ(std::hash<TextAppearance>{}(base), std::hash<TextAppearance>{}(near));
    EXPECT_NE(base, appearance(Color::rgb(0.501, 0.5, 0.5, 1)));
    EXPECT_FALSE(TextAppearance::colorsMatch(Color::gray(0.5, 1), Color::rgb(0.5, 0.5, 0.5, 1)));
    EXPECT_TRUE(TextAppearance::colorsMatch(Color::gray(0.5, 1), Color::gray(0.5005, 1)));
    EXPECT_EQ(TextAppearance::fallback(), TextAppearance::fallback()) << "both complexities are infinite";
    EXPECT_NE(base, (TextAppearance{base.backgroundColor, base.textColor, 14, 0.0, RenderMode::legibleBackplate}));
}

TEST(RenderMode, ReadsOnlyItsExactRawValues)
{
    EXPECT_EQ(json::enumFromString<RenderMode>("legibleBackplate"), RenderMode::legibleBackplate);
    EXPECT_EQ(json::enumFromString<RenderMode>("fullRedraw"), RenderMode::fullRedraw);
    EXPECT_FALSE(json::enumFromString<RenderMode>("LegibleBackplate").has_value());
}

}  // namespace
}  // namespace velmora::screen
