#include "platform/screen/region_grabber.hpp"
#include "x_fixture.hpp"

namespace velmora::platform::screen {
namespace {

using velmora::testing::Colour;
using velmora::testing::crop;
using velmora::testing::patternImage;
using velmora::testing::pixelAt;
using velmora::testing::solidImage;

using RegionGrabberTest = velmora::testing::XTest;

GrabRequest region(int x, int y, int width, int height) { return {x, y, width, height, width, height}; }

TEST_F(RegionGrabberTest, ReadsTheWindowsOwnPixelsOverABlackBackground)
{
    const auto content = patternImage(200, 120, 3);
    display->createWindow(100, 50, content);
    RegionGrabber grabber(output, {server->displayName()});
    ASSERT_TRUE(grabber.grab(region(90, 40, 220, 140), {}));
    const auto image = grabber.image();
    ASSERT_EQ(image.width(), 220);
    ASSERT_EQ(image.height(), 140);
    EXPECT_EQ(crop(image, 10, 10, 200, 120), content);
    EXPECT_EQ(pixelAt(image, 2, 2), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(RegionGrabberTest, ALeftOutWindowShowsWhatLiesBeneathIt)
{
    const auto beneath = patternImage(300, 200, 9);
    display->createWindow(100, 100, beneath);
    const auto cover = display->createWindow(150, 150, solidImage(100, 80, {255, 0, 0}));
    RegionGrabber grabber(output, {server->displayName()});

    ASSERT_TRUE(grabber.grab(region(100, 100, 300, 200), {}));
    EXPECT_EQ(pixelAt(grabber.image(), 60, 60), (std::array<int, 4>{255, 0, 0, 255})) << "the cover shows when kept";

    ASSERT_TRUE(grabber.grab(region(100, 100, 300, 200), {cover}));
    EXPECT_EQ(grabber.image(), beneath);
}

TEST_F(RegionGrabberTest, AWindowInsideAFrameTakesTheWholeFrameOut)
{
    const auto beneath = patternImage(300, 200, 21);
    display->createWindow(0, 0, beneath);
    const auto frame = display->createWindow(40, 30, solidImage(120, 100, {90, 90, 90}));
    const auto inner = display->createWindow(10, 20, solidImage(100, 70, {0, 0, 255}), frame);
    RegionGrabber grabber(output, {server->displayName()});
    ASSERT_TRUE(grabber.grab(region(0, 0, 300, 200), {inner, 0xDEAD}));
    EXPECT_EQ(grabber.image(), beneath) << "an identifier that matches no window is ignored";
}

TEST_F(RegionGrabberTest, ATranslucentWindowIsBlendedOverWhatLiesBeneath)
{
    display->createWindow(0, 0, solidImage(100, 100, {0, 0, 255}));
    display->createWindow(20, 20, solidImage(50, 50, {255, 0, 0, 128}), 0, true);
    RegionGrabber grabber(output, {server->displayName()});
    ASSERT_TRUE(grabber.grab(region(0, 0, 100, 100), {}));
    const auto blended = pixelAt(grabber.image(), 40, 40);
    EXPECT_NEAR(blended[0], 128, 1);
    EXPECT_EQ(blended[1], 0);
    EXPECT_NEAR(blended[2], 127, 1);
    EXPECT_EQ(pixelAt(grabber.image(), 10, 10), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST_F(RegionGrabberTest, WithoutSharedMemoryTheSamePixelsComeThroughGetImage)
{
    const auto content = patternImage(64, 48, 40);
    display->createWindow(8, 8, content);
    RegionGrabber grabber(output, {server->displayName(), false});
    EXPECT_FALSE(grabber.usesSharedMemory());
    ASSERT_TRUE(grabber.grab(region(8, 8, 64, 48), {}));
    EXPECT_EQ(grabber.image(), content);
}

TEST_F(RegionGrabberTest, UnmappedWindowsAreNotDrawnAndOutputSizesScale)
{
    display->createWindow(0, 0, solidImage(80, 40, {0, 200, 0}));
    display->createWindow(0, 0, solidImage(80, 40, {255, 255, 255}), 0, false, false);
    RegionGrabber grabber(output, {server->displayName()});
    ASSERT_TRUE(grabber.grab({0, 0, 40, 20, 80, 40}, {}));
    const auto image = grabber.image();
    EXPECT_EQ(image.width(), 80);
    EXPECT_EQ(image.height(), 40);
    EXPECT_EQ(image, solidImage(80, 40, {0, 200, 0}));
}

}  // namespace
}  // namespace velmora::platform::screen
