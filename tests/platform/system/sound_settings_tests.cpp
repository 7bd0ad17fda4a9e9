// Which program shows the desktop's sound settings, and opening it: a fake settings program first
// on PATH records the arguments it was started with.

#include "platform/files/files.hpp"
#include "platform/system/sound_settings.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace velmora::platform::system {
namespace {

TEST(SoundSettings, TheDesktopsOwnSettingsElseTheVolumeControlElseNone)
{
    using P = SoundSettingsPage;
    const auto installed = [](std::set<std::string> names) -> ExecutableLookup {
        return [names](std::string_view name) -> std::optional<std::filesystem::path> {
            if (!names.contains(std::string(name)))
                return std::nullopt;
            return std::filesystem::path("/usr/bin") / name;
        };
    };
    const std::set<std::string> all{"gnome-control-center", "systemsettings5", "pavucontrol"};
    struct Case {
        const char* what;
        P page;
        std::string_view desktop;
        std::set<std::string> names;
        std::optional<SoundSettingsPane> expected;
    };
    const Case cases[] = {
        {"GNOME", P::input, "GNOME", all,
         SoundSettingsPane{"前往「音效」設定", "/usr/bin/gnome-control-center", {"sound"}}},
        {"GNOME in a list", P::output, "ubuntu:GNOME", all,
         SoundSettingsPane{"前往「音效」設定", "/usr/bin/gnome-control-center", {"sound"}}},
        {"Plasma 5", P::input, "KDE", all,
         SoundSettingsPane{"前往「音訊」設定", "/usr/bin/systemsettings5", {"kcm_pulseaudio"}}},
        {"GNOME without its settings",
         P::input,
         "GNOME",
         {"pavucontrol"},
         SoundSettingsPane{"開啟「PulseAudio 音量控制」", "/usr/bin/pavucontrol", {"--tab=4"}}},
        {"another desktop, output", P::output, "XFCE", all,
         SoundSettingsPane{"開啟「PulseAudio 音量控制」", "/usr/bin/pavucontrol", {"--tab=3"}}},
        {"a name that only contains GNOME", P::input, "NotGNOMEish", {"gnome-control-center"}, std::nullopt},
        {"nothing installed", P::input, "GNOME", {}, std::nullopt},
        {"no desktop, nothing installed", P::output, "", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(soundSettingsPane(c.page, c.desktop, installed(c.names)), c.expected) << c.what;
}

TEST(SoundSettings, OpensTheVolumeControlAtThePagesTabAndOffersNothingWithoutIt)
{
    TempDir bin;
    ScopedEnv path{"PATH", bin.path().c_str()};
    ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "XFCE"};
    EXPECT_EQ(makeDesktopSoundSettings()->title(SoundSettingsPage::input), std::nullopt);
    EXPECT_FALSE(makeDesktopSoundSettings()->open(SoundSettingsPage::input));

    // Only shell built-ins: PATH holds nothing else.
    ASSERT_TRUE(files::writeFileAtomically(bin.path() / "pavucontrol",
                                           "#!/bin/sh\nprintf '%s' \"$*\" > \"${0%/*}/opened\"\n", 0755));
    const auto settings = makeDesktopSoundSettings();
    EXPECT_EQ(settings->title(SoundSettingsPage::input), "開啟「PulseAudio 音量控制」");
    ASSERT_TRUE(settings->open(SoundSettingsPage::input));
    const auto opened = bin.path() / "opened";
    for (int i = 0; i < 500 && files::readFile(opened).value_or("").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files::readFile(opened).value_or(""), "--tab=4");
}

}  // namespace
}  // namespace velmora::platform::system
