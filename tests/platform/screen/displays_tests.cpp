#include "platform/screen/displays.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::platform::screen {
namespace {

using velmora::testing::PrivateXServer;

TEST(Displays, XvfbListsOneScreenNamedByItsConnector)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    PrivateXServer server({1280, 800, true});
    const auto displays = listDisplays(server.displayName());
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].connector, "screen");
    EXPECT_EQ(displays[0].bounds, (PixelRect{0, 0, 1280, 800}));
    EXPECT_NE(displays[0].id, 0u);
    EXPECT_TRUE(
        std::regex_match(displays[0].uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << displays[0].uuid;
    EXPECT_EQ(displays[0].uuid, displayUUID({}, "screen")) << "no EDID: the connector names it";
    const auto refusal = captureRefusal(server.displayName());
    EXPECT_FALSE(refusal.has_value()) << toString(*refusal);
}

TEST(Displays, UuidsFollowTheEdidWhenThereIsOne)
{
    const std::uint8_t edid[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC};
    EXPECT_EQ(displayUUID(edid, "HDMI-1"), displayUUID(edid, "DP-2")) << "the same monitor on another connector";
    EXPECT_NE(displayUUID(edid, "HDMI-1"), displayUUID({}, "HDMI-1"));
    EXPECT_NE(displayUUID({}, "HDMI-1"), displayUUID({}, "HDMI-2"));
}

TEST(Displays, CaptureIsRefusedWithoutCompositeOrWithoutADisplay)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    PrivateXServer server({640, 480, false});
    EXPECT_EQ(captureRefusal(server.displayName()), ScreenPlatformErrorCode::missingExtension);
    EXPECT_EQ(captureRefusal(":65000"), ScreenPlatformErrorCode::noDisplay);
    try {
        listDisplays(":65000");
        FAIL() << "no display to list";
    } catch (const ScreenPlatformError& error) {
        EXPECT_EQ(error.code(), ScreenPlatformErrorCode::noDisplay);
    }
}

}  // namespace
}  // namespace velmora::platform::screen
