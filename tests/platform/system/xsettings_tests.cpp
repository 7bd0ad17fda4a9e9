// The XSETTINGS block as managers write it (either byte order), blocks that are not well formed,
// and the animation switch read from a settings manager on the test run's X server.

#include "platform/system/xsettings.hpp"
#include "xsettings_manager.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <vector>

namespace velmora::platform::system {
namespace {

TEST(XSettingsTest, ParsesWhatManagersWrite)
{
    for (const bool msb : {false, true}) {
        auto block = XSettingsBlock(msb, 4)
                         .integer("Gtk/EnableAnimations", 0)
                         .string("Net/ThemeName", "Adwaita")
                         .color("Gtk/Color", {1, 2, 3, 65535})
                         .integer("Xft/DPI", -1);
        const auto parsed = parseXSettings(block.bytes);
        ASSERT_TRUE(parsed) << msb;
        EXPECT_EQ(parsed->size(), 4u);
        EXPECT_EQ(parsed->at("Gtk/EnableAnimations"), XSettingValue(std::int32_t{0}));
        EXPECT_EQ(parsed->at("Net/ThemeName"), XSettingValue(std::string("Adwaita")));
        EXPECT_EQ(parsed->at("Gtk/Color"), XSettingValue(XSettingColor{1, 2, 3, 65535}));
        EXPECT_EQ(parsed->at("Xft/DPI"), XSettingValue(std::int32_t{-1}));
        EXPECT_EQ(animationsEnabled(*parsed), false);
    }
}

TEST(XSettingsTest, AColourComesRedBlueGreenAlpha)
{
    // Byte order LSB first, serial 0, one setting: colour "C", last change 0, then its four channels.
    const std::vector<std::uint8_t> bytes{0,   0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0,
                                          'C', 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
    const auto parsed = parseXSettings(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("C"), XSettingValue(XSettingColor{.red = 1, .green = 3, .blue = 2, .alpha = 4}));
}

TEST(XSettingsTest, TheAnimationSwitchIsOnlyAnIntegerThatIsPresent)
{
    struct Case {
        const char* what;
        XSettingsBlock block;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"on", XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 1), true},
        {"off", XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0), false},
        {"absent", XSettingsBlock(false, 1).integer("Gtk/CursorBlink", 0), std::nullopt},
        {"not an integer", XSettingsBlock(false, 1).string("Gtk/EnableAnimations", "0"), std::nullopt},
        {"no settings", XSettingsBlock(false, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseXSettings(c.block.bytes);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(animationsEnabled(*parsed), c.expected) << c.what;
    }
}

TEST(XSettingsTest, RefusesBlocksThatAreNotWellFormed)
{
    const auto whole =
        XSettingsBlock(false, 2).integer("Gtk/EnableAnimations", 0).string("Net/ThemeName", "Adwaita").bytes;
    auto unknownOrder = whole;
    unknownOrder[0] = 2;
    auto unknownType = XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0).bytes;
    unknownType[12] = 3;
    auto longName = XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0).bytes;
    longName[14] = 0xff;  // the name's length, low byte first
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"header cut", {whole.begin(), whole.begin() + 10}},
        {"value cut", {whole.begin(), whole.end() - 4}},
        {"more settings counted than written", XSettingsBlock(false, 3).integer("Gtk/EnableAnimations", 0).bytes},
        {"unknown byte order", unknownOrder},
        {"unknown value type", unknownType},
        {"name past the end", longName},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseXSettings(c.bytes)) << c.what;
}

// A settings manager of the test's own on the X server, as xsettingsd and the desktops' daemons.
TEST(XSettingsTest, ReadsTheSwitchFromTheSettingsManager)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X server";
    XSettingsManager manager;
    if (manager.othersRun())
        GTEST_SKIP() << "a settings manager already runs here";
    EXPECT_EQ(desktopAnimationsEnabled(), std::nullopt) << "no manager";
    manager.publish(XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0).bytes);
    EXPECT_EQ(desktopAnimationsEnabled(), false);
    manager.publish(XSettingsBlock(true, 1).integer("Gtk/EnableAnimations", 1).bytes);
    EXPECT_EQ(desktopAnimationsEnabled(), true);
    manager.publish(XSettingsBlock(false, 1).string("Net/ThemeName", "Adwaita").bytes);
    EXPECT_EQ(desktopAnimationsEnabled(), std::nullopt) << "a manager that publishes no switch";
}

// The watch reads once, then follows a manager that arrives, changes its switch and goes away.
TEST(XSettingsTest, TheWatchFollowsTheManagersChanges)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X server";
    DesktopAnimationsWatch watch;
    ASSERT_GE(watch.fd(), 0);
    // Waits for the watch's events until the switch changes (or a generous deadline).
    const auto changed = [&] {
        for (int round = 0; round < 100; ++round) {
            pollfd ready{watch.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 100) < 0)
                return false;
            if (watch.update())
                return true;
        }
        return false;
    };
    {
        XSettingsManager manager;
        if (manager.othersRun())
            GTEST_SKIP() << "a settings manager already runs here";
        EXPECT_EQ(watch.enabled(), std::nullopt) << "no manager yet";
        manager.publish(XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0).bytes);
        ASSERT_TRUE(changed()) << "a manager arrives";
        EXPECT_EQ(watch.enabled(), false);
        manager.publish(XSettingsBlock(true, 1).integer("Gtk/EnableAnimations", 1).bytes);
        ASSERT_TRUE(changed()) << "its switch turns on";
        EXPECT_EQ(watch.enabled(), true);
    }
    ASSERT_TRUE(changed()) << "the manager goes away";
    EXPECT_EQ(watch.enabled(), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform::system
