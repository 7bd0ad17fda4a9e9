#include "platform/screen/displays.hpp"
#include "screen/support/private_x_server.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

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

// A test program that crashes while its private X server runs takes the server with it. (Its
// socket path is not checked: a server started beside it may take the display number at once.)
TEST(PrivateXServer, EndsWithATestProgramThatCrashes)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(report[0]);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        PrivateXServer server({320, 240, false});
        // The server is this program's one child.
        std::string children;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream list(task.path() / "children");
            children += std::string(std::istreambuf_iterator<char>(list), {});
        }
        const auto text = server.displayName() + " " + children + "\n";
        (void)::write(report[1], text.data(), text.size());
        std::abort();
    }
    ::close(report[1]);
    std::string text;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n')
        text += c;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    std::istringstream fields(text);
    std::string display;
    pid_t server = 0;
    fields >> display >> server;
    ASSERT_GT(server, 0) << "the program started no server: " << text;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0)
        return;  // already gone
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 30'000) == 1;
    if (!gone)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    ::close(pidfd);
    EXPECT_TRUE(gone) << "the server of " << display << " outlived its program";
}

}  // namespace
}  // namespace velmora::platform::screen
