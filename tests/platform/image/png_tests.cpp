#include "platform/image/png.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::image {
namespace {

Image gradient(int width, int height, std::uint8_t alpha = 255)
{
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto premultiply = [&](int value) { return static_cast<std::uint8_t>(value * alpha / 255); };
            rgba.insert(rgba.end(),
                        {premultiply(x * 7 % 256), premultiply(y * 13 % 256), premultiply((x + y) % 256), alpha});
        }
    }
    return Image(width, height, std::move(rgba));
}

TEST(Png, AnOpaqueImageComesBackPixelForPixelFromOpaqueRgb)
{
    const Image image = gradient(37, 19);
    const auto bytes = encodePNG(image);
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes[25], 2) << "colour type RGB, no alpha channel";
    const auto decoded = decodePNG(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, image);
}

TEST(Png, TranslucentPixelsAreWrittenOverBlack)
{
    const Image translucent = gradient(4, 4, 128);
    std::vector<std::uint8_t> overBlack(translucent.pixels().begin(), translucent.pixels().end());
    for (std::size_t i = 3; i < overBlack.size(); i += 4)
        overBlack[i] = 255;
    const auto decoded = decodePNG(encodePNG(translucent));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Image(4, 4, std::move(overBlack)));
}

TEST(Png, NothingIsEncodedOrDecodedFromNothing)
{
    EXPECT_TRUE(encodePNG(Image()).empty());
    const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(decodePNG(garbage).has_value());
    EXPECT_FALSE(decodePNG({}).has_value());
}

TEST(Image, RefusesPixelsThatDoNotMatchItsSize)
{
    EXPECT_THROW(Image(2, 2, std::vector<std::uint8_t>(15)), std::invalid_argument);
    EXPECT_THROW(Image(0, 2, {}), std::invalid_argument);
    EXPECT_TRUE(Image().empty());
}

}  // namespace
}  // namespace velmora::platform::image
