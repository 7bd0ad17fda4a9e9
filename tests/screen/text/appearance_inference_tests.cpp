#include "screen/text/appearance_inference.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace velmora::screen {
namespace {

using namespace TextAppearanceInference;
using platform::image::Image;

struct Rgba {
    std::uint8_t r, g, b, a = 255;
};

Image paint(int width, int height, const std::function<Rgba(int, int)>& colour)
{
    std::vector<std::uint8_t> pixels;
    pixels.reserve(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgba c = colour(x, y);
            pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
        }
    }
    return Image(width, height, std::move(pixels));
}

// Black strokes every third column of a text box at (20, 10, 60, 12) on white.
Rgba blackTextOnWhite(int x, int y)
{
    const bool glyph = x >= 22 && x < 78 && y >= 12 && y < 20 && x % 3 == 0;
    return glyph ? Rgba{0, 0, 0} : Rgba{255, 255, 255};
}

TEST(TextAppearanceInference, FlatWhiteWithBlackTextIsRedrawnInFull)
{
    const auto sampler = ImageSampler::make(paint(100, 40, blackTextOnWhite));
    ASSERT_TRUE(sampler.has_value());
    const auto appearance = TextAppearanceInference::appearance({20, 10, 60, 12}, {12}, &*sampler, 1.0);
    EXPECT_TRUE(TextAppearance::colorsMatch(appearance.backgroundColor, Color::rgb(1, 1, 1, 1)));
    EXPECT_TRUE(TextAppearance::colorsMatch(appearance.textColor, Color::rgb(0, 0, 0, 1)));
    EXPECT_EQ(appearance.backgroundComplexity, 0.0);
    EXPECT_EQ(appearance.renderMode, RenderMode::fullRedraw);
    EXPECT_EQ(appearance.fontSize, 12.0);
    EXPECT_EQ(TextAppearanceInference::sampledBackground({20, 10, 60, 12}, &*sampler, 1.0),
              (SampledBackground{1, 1, 1}));
}

TEST(TextAppearanceInference, TextOnAPhotographGetsABackplate)
{
    std::mt19937 random(7);
    const auto photo = paint(100, 40, [&](int x, int y) {
        if (x >= 22 && x < 78 && y >= 12 && y < 20 && x % 3 == 0)
            return Rgba{0, 0, 0};
        const auto noise = static_cast<std::uint8_t>(120 + random() % 100);
        return Rgba{noise, static_cast<std::uint8_t>(255 - noise), 90};
    });
    const auto sampler = ImageSampler::make(photo);
    const auto appearance = TextAppearanceInference::appearance({20, 10, 60, 12}, {12}, &*sampler, 1.0);
    EXPECT_GT(appearance.backgroundComplexity, 0.001);
    EXPECT_EQ(appearance.renderMode, RenderMode::legibleBackplate);
}

TEST(TextAppearanceInference, TooFewRingPixelsGiveTheFallbackColoursButTheOwnSize)
{
    // A 2 × 2 box in the image's corner: its ring has 2 + 2 pixels inside the image.
    const auto sampler = ImageSampler::make(paint(50, 50, blackTextOnWhite));
    const auto appearance = TextAppearanceInference::appearance({0, 0, 2, 2}, {12, 14, 30}, &*sampler, 1.0);
    auto expected = TextAppearance::fallback();
    expected.fontSize = 14;
    EXPECT_EQ(appearance, expected);
    EXPECT_FALSE(TextAppearanceInference::sampledBackground({0, 0, 2, 2}, &*sampler, 1.0).has_value());

    // The same box where the ring is all but transparent.
    const auto clear = ImageSampler::make(paint(50, 50, [](int x, int y) {
        return (x >= 20 && x < 22 && y >= 20 && y < 22) || (x == 20 && y == 19) ? Rgba{255, 255, 255}
                                                                                : Rgba{0, 0, 0, 2};
    }));
    EXPECT_EQ(TextAppearanceInference::appearance({20, 20, 2, 2}, {14}, &*clear, 1.0).renderMode,
              RenderMode::legibleBackplate);
    EXPECT_TRUE(clear->ringPixels(*clear->pixelBounds({20, 20, 2, 2}, 1.0)).size() == 1)
        << "alpha 0.01 or less is never sampled";
}

TEST(TextAppearanceInference, FontSizeIsTheUpperMedianOfPositiveLineHeights)
{
    const std::pair<std::vector<double>, double> cases[] = {
        {{12, 14, 30}, 14}, {{12, 14}, 14}, {{}, 14}, {{0, -3}, 14}, {{9, std::numeric_limits<double>::infinity()}, 9},
    };
    for (const auto& [heights, size] : cases)
        EXPECT_EQ(TextAppearanceInference::appearance({0, 0, 10, 10}, heights, nullptr, 1).fontSize, size);
}

TEST(TextAppearanceInference, DominantColourNeedsAMajorityBucketOrASampleNearTheMedian)
{
    std::vector<Pixel> majority(6, Pixel{0.9, 0.9, 0.9, 1});
    majority[0] = {0.92, 0.9, 0.9, 1};
    for (double v : {0.1, 0.3, 0.5, 0.7})
        majority.push_back({v, v, v, 1});
    const auto dominant = dominantColor(majority);
    ASSERT_TRUE(dominant.has_value());
    EXPECT_EQ(*dominant, (Pixel{0.9, 0.9, 0.9, 1}));

    std::vector<Pixel> spread(5, Pixel{0.5, 0.5, 0.5, 1});
    for (double v : {0.1, 0.2, 0.8, 0.9, 1.0})
        spread.push_back({v, v, v, 1});
    EXPECT_EQ(dominantColor(spread), (Pixel{0.5, 0.5, 0.5, 1})) << "the median's bucket holds samples";

    std::vector<Pixel> split(5, Pixel{0, 0, 1, 1});
    for (int i = 0; i < 5; ++i)
        split.push_back({1, 0, 0, 1});
    EXPECT_FALSE(dominantColor(split).has_value()) << "the median (1, 0, 1) is near no sample";
    EXPECT_FALSE(dominantColor({}).has_value());
}

TEST(TextAppearanceInference, UniformInteriorHasNoTextColour)
{
    const auto sampler = ImageSampler::make(paint(100, 40, [](int, int) { return Rgba{30, 60, 90}; }));
    const auto appearance = TextAppearanceInference::appearance({20, 10, 60, 12}, {12}, &*sampler, 1.0);
    EXPECT_TRUE(
        TextAppearance::colorsMatch(appearance.backgroundColor, Color::rgb(30 / 255.0, 60 / 255.0, 90 / 255.0, 1)));
    EXPECT_EQ(appearance.textColor, TextAppearance::fallback().textColor);
    EXPECT_EQ(appearance.renderMode, RenderMode::legibleBackplate);
}

TEST(TextAppearanceInference, PixelBoundsNeedAPositiveFiniteScaleAndARectangleOnTheImage)
{
    const auto sampler = ImageSampler::make(paint(100, 40, blackTextOnWhite));
    for (double scale : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(sampler->pixelBounds({20, 10, 60, 12}, scale).has_value()) << scale;
    auto fallbackOfSize12 = TextAppearance::fallback();
    fallbackOfSize12.fontSize = 12;
    EXPECT_EQ(TextAppearanceInference::appearance({20, 10, 60, 12}, {12}, &*sampler, 0.0), fallbackOfSize12);
    EXPECT_EQ(sampler->pixelBounds({20.5, 10, 60, 12}, 2.0), (PixelBounds{41, 99, 20, 39})) << "clamped to the image";
    EXPECT_FALSE(sampler->pixelBounds({200, 10, 60, 12}, 1.0).has_value());
    EXPECT_FALSE(sampler->pixelBounds({20, 10, 0, 12}, 1.0).has_value());
}

TEST(TextAppearanceInference, TheGridStepGrowsWithTheSquareRootOfTheArea)
{
    const auto sampler = ImageSampler::make(paint(400, 400, [](int, int) { return Rgba{1, 2, 3}; }));
    EXPECT_EQ(sampler->gridPixels({0, 9, 0, 9}, 100).size(), 100u);
    EXPECT_EQ(sampler->gridPixels({0, 399, 0, 399}, 20000).size(), 134u * 134u) << "step ceil(sqrt(8)) = 3";
    EXPECT_EQ(sampler->gridPixels({0, 9, 0, 9}, 0).size(), 100u) << "no maximum";
}

}  // namespace
}  // namespace velmora::screen
