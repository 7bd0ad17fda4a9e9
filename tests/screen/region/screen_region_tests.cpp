#include "screen/region/screen_region.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

struct ClampCase {
    const char* name;
    Rect rect;
    Rect bounds;
    Rect expected;
};

TEST(ScreenRegion, ClampedRectFitsTheRectangleIntoItsBounds)
{
    const Rect display{0, 0, 1440, 900};
    const ClampCase cases[] = {
        {"too small grows to the minimum", {100, 100, 10, 10}, display, {100, 100, 240, 120}},
        {"too wide shrinks to the bounds", {300, 10, 2000, 200}, display, {0, 10, 1440, 200}},
        {"past the right edge moves left", {1300, 10, 300, 200}, display, {1140, 10, 300, 200}},
        {"left of the bounds moves right", {-50, 10, 300, 200}, display, {0, 10, 300, 200}},
        {"narrow bounds give their width", {5, 5, 300, 200}, {0, 0, 200, 900}, {0, 5, 200, 200}},
        {"negative width is standardized first", {400, 100, -300, 200}, display, {100, 100, 300, 200}},
        {"a fitting rectangle is kept", {-1000, 20, 300, 150}, {-1920, 0, 1920, 1080}, {-1000, 20, 300, 150}},
        {"offset bounds of a second display", {2000, 20, 300, 150}, {1920, 0, 1280, 1024}, {2000, 20, 300, 150}},
    };
    for (const auto& c : cases) {
        const Rect clamped = ScreenRegion::clampedRect(c.rect, c.bounds);
        EXPECT_EQ(clamped, c.expected) << c.name;
        EXPECT_GE(clamped.width, 0) << c.name;
    }
}

TEST(ScreenRegion, EqualityComparesRectanglesAsRectanglesAndTheEpochExactly)
{
    const ScreenRegion region{7, {10, 20, 300, 150}, 1};
    ScreenRegion flipped{7, {310, 20, -300, 150}, 1};
    EXPECT_EQ(region, flipped);
    EXPECT_EQ(std::hash<ScreenRegion>{}(region), std::hash<ScreenRegion>{}(flipped));
    flipped.epoch = 2;
    EXPECT_NE(region, flipped);
    EXPECT_NE(region, (ScreenRegion{8, {10, 20, 300, 150}, 1}));
    EXPECT_EQ(std::hash<Rect>{}(Rect{0.0, 1, 2, 3}), std::hash<Rect>{}(Rect{-0.0, 1, 2, 3}));
}

TEST(PersistedRegion, EncodesItsRectangleAsOriginAndSizePairs)
{
    const PersistedRegion region{"1F0C2B84-6E2A-5A51-9C6B-1E7E6A7D9B10", {10, 20, 300, 150}};
    const std::string text = encodePersistedRegion(region);
    EXPECT_EQ(json::parse(text),
              json::parse(R"({"displayUUID":"1F0C2B84-6E2A-5A51-9C6B-1E7E6A7D9B10","rect":[[10,20],[300,150]]})"));
    EXPECT_EQ(decodePersistedRegion(text), region);
    const PersistedRegion fractional{"A", {0.5, -20.25, 300.125, 150}};
    EXPECT_EQ(decodePersistedRegion(encodePersistedRegion(fractional)), fractional);
}

TEST(PersistedRegion, DecodingIgnoresExtraKeysAndRefusesMissingOrMistypedOnes)
{
    EXPECT_EQ(decodePersistedRegion(R"({"rect":[[1,2],[3,4]],"extra":true,"displayUUID":"X"})"),
              (PersistedRegion{"X", {1, 2, 3, 4}}));
    const char* refused[] = {
        R"({"displayUUID":"X"})",
        R"({"rect":[[1,2],[3,4]]})",
        R"({"displayUUID":5,"rect":[[1,2],[3,4]]})",
        R"({"displayUUID":"X","rect":[1,2,3,4]})",
        R"({"displayUUID":"X","rect":[[1,2],[3,"4"]]})",
        R"({"displayUUID":"X","rect":[[1,2]]})",
        R"({"DisplayUUID":"X","rect":[[1,2],[3,4]]})",
        R"(["X",[[1,2],[3,4]]])",
        "not json",
    };
    for (const char* text : refused)
        EXPECT_FALSE(decodePersistedRegion(text).has_value()) << text;
}

}  // namespace
}  // namespace velmora::screen
