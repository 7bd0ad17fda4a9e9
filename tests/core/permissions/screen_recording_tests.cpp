#include "core/permissions/permissions.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::core {
namespace {

using velmora::testing::PrivateXServer;

TEST(SystemScreenRecordingPermission, FollowsWhetherTheXDisplayCanBeCaptured)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    SystemScreenRecordingPermission permission;
    PrivateXServer capturable({320, 240, true});
    PrivateXServer withoutComposite({320, 240, false});
    const struct {
        const char* display;
        bool access;
    } cases[] = {{capturable.displayName().c_str(), true},
                 {withoutComposite.displayName().c_str(), false},
                 {"", false},
                 {":65000", false}};
    for (const auto& c : cases) {
        ::setenv("DISPLAY", c.display, 1);
        EXPECT_EQ(permission.hasScreenRecordingAccess(), c.access) << c.display;
        EXPECT_EQ(permission.requestScreenRecordingAccess(), c.access) << c.display;
    }
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(permission.hasScreenRecordingAccess());
}

}  // namespace
}  // namespace velmora::core
