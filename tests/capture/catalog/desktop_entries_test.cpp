#include "capture/catalog/desktop_entries.hpp"
#include "capture/catalog/system_providers.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::capture {
namespace {

TEST(DesktopEntries, LocaleVariantsGoFromTheMostSpecific)
{
    EXPECT_EQ(desktopLocaleVariants("zh_TW.UTF-8@hant"),
              (std::vector<std::string>{"zh_TW@hant", "zh_TW", "zh@hant", "zh"}));
    EXPECT_EQ(desktopLocaleVariants("de_DE.UTF-8"), (std::vector<std::string>{"de_DE", "de"}));
    EXPECT_TRUE(desktopLocaleVariants("C.UTF-8").empty());
    EXPECT_TRUE(desktopLocaleVariants("").empty());
}

class DesktopEntryFolders : public ::testing::Test {
protected:
    void entry(const std::filesystem::path& folder, const std::string& file, const std::string& text)
    {
        std::filesystem::create_directories(folder / "applications");
        std::ofstream(folder / "applications" / file) << text;
    }
    TempDir root_;
    std::filesystem::path user_ = root_.path() / "user";
    std::filesystem::path system_ = root_.path() / "system";
};

TEST_F(DesktopEntryFolders, NamesComeFromTheFirstEntryInTheUsersLanguage)
{
    entry(user_, "org.example.Player.desktop",
          "# comment\n[Desktop Entry]\nType=Application\nName=Player\nName[zh]=播放程式\nName[zh_TW]=播放器\n"
          "\n[Desktop Action Window]\nName[zh_TW]=新視窗\n");
    entry(system_, "org.example.Player.desktop", "[Desktop Entry]\nName=Shadowed\n");
    entry(system_, "editor.desktop", "[Desktop Action X]\nName=Not this\n[Desktop Entry]\nName=Text\\sEditor\n");
    // Files a path in an identifier would reach.
    std::ofstream(user_ / "secret.desktop") << "[Desktop Entry]\nName=Outside\n";
    std::ofstream(root_.path() / "secret.desktop") << "[Desktop Entry]\nName=Outside\n";
    std::filesystem::create_directories(system_ / "applications" / "sub");

    struct Case {
        std::string id;
        std::string locale;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"org.example.Player", "zh_TW.UTF-8", "播放器"},
        {"org.example.Player", "zh_CN.UTF-8", "播放程式"},
        {"org.example.Player", "C.UTF-8", "Player"},
        {"org.example.Player.desktop", "C.UTF-8", "Player"},
        {"editor", "zh_TW.UTF-8", "Text Editor"},
        {"pacat", "C.UTF-8", std::nullopt},
        // Identifiers come from other programs: nothing that reaches outside the folders is read.
        {"../secret", "C.UTF-8", std::nullopt},
        {"../../secret", "C.UTF-8", std::nullopt},
        {"sub/../editor", "C.UTF-8", std::nullopt},
        {".hidden", "C.UTF-8", std::nullopt},
    };
    for (const auto& c : cases) {
        DesktopEntryNames names({user_, system_}, desktopLocaleVariants(c.locale));
        EXPECT_EQ(names.displayName(c.id), c.expected) << c.id << " in " << c.locale;
    }
}

TEST_F(DesktopEntryFolders, AnEntryIsReadAgainOnlyWhenTheFileThatAnswersChanged)
{
    // One object serves every refresh of the catalog.
    DesktopEntryNames names({user_, system_}, {});
    entry(system_, "org.example.Player.desktop", "[Desktop Entry]\nName=Player\n");
    const auto path = system_ / "applications" / "org.example.Player.desktop";
    EXPECT_EQ(names.displayName("org.example.Player"), "Player");

    // Other words written in place with the old time: the file is taken as unchanged, not read.
    const auto written = std::filesystem::last_write_time(path);
    entry(system_, "org.example.Player.desktop", "[Desktop Entry]\nName=Unread\n");
    std::filesystem::last_write_time(path, written);
    EXPECT_EQ(names.displayName("org.example.Player"), "Player");

    // A newer write is read.
    entry(system_, "org.example.Player.desktop", "[Desktop Entry]\nName=Player 2\n");
    std::filesystem::last_write_time(path, written + std::chrono::seconds(5));
    EXPECT_EQ(names.displayName("org.example.Player"), "Player 2");
    // An entry of the user's own, installed later, takes over; one that goes leaves the next.
    entry(user_, "org.example.Player.desktop", "[Desktop Entry]\nName=Mine\n");
    EXPECT_EQ(names.displayName("org.example.Player"), "Mine");
    std::filesystem::remove(user_ / "applications" / "org.example.Player.desktop");
    EXPECT_EQ(names.displayName("org.example.Player"), "Player 2");
    // An application without an entry now gets one.
    EXPECT_EQ(names.displayName("editor"), std::nullopt);
    entry(system_, "editor.desktop", "[Desktop Entry]\nName=Editor\n");
    EXPECT_EQ(names.displayName("editor"), "Editor");
}

TEST(TransportKind, FollowsTheSourcesBusAndOtherwiseItsClass)
{
    struct Case {
        std::optional<std::string> bus;
        std::optional<std::string> deviceClass;
        TransportKind expected;
    };
    const std::vector<Case> cases = {
        {"pci", "sound", TransportKind::builtIn},
        {"usb", "sound", TransportKind::usb},
        {"firewire", "sound", TransportKind::usb},
        {"bluetooth", "sound", TransportKind::bluetooth},
        {"serial", "sound", TransportKind::other},
        {std::nullopt, "filter", TransportKind::virtualDevice},
        {std::nullopt, "abstract", TransportKind::virtualDevice},
        {std::nullopt, "sound", TransportKind::other},
        {std::nullopt, std::nullopt, TransportKind::other},
    };
    for (const auto& c : cases) {
        audio::PulseSource source{.name = "s", .bus = c.bus, .deviceClass = c.deviceClass};
        EXPECT_EQ(transportKindOf(source), c.expected) << c.bus.value_or("-") << "/" << c.deviceClass.value_or("-");
    }
}

}  // namespace
}  // namespace velmora::capture
