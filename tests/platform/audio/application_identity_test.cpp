#include "platform/audio/application_identity.hpp"
#include "platform/audio/pulse_devices.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace velmora::audio {
namespace {

TEST(DesktopApplicationId, ReadsTheIdentifierOutOfAnApplicationUnit)
{
    struct Case {
        std::string unit;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"app-gnome-firefox\\x2desr-4711.scope", "firefox-esr"},
        {"app-org.kde.konsole-8b1c3ad1.scope", "org.kde.konsole"},
        {"app-flatpak-org.mozilla.firefox-12345.scope", "org.mozilla.firefox"},
        {"app-gnome-org.gnome.Nautilus@12345.service", "org.gnome.Nautilus"},
        {"app-org.gnome.Totem.service", "org.gnome.Totem"},
        {"app-firefox.scope", std::nullopt},  // a scope without its random part is not the desktop's
        {"app-org.gnome.Terminal.slice", std::nullopt},
        {"vte-spawn-1f2e.scope", std::nullopt},
        {"session-2.scope", std::nullopt},
        {"app-gnome-bad\\x2-1.scope", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopApplicationIdFromUnit(c.unit), c.expected) << c.unit;
}

TEST(DesktopApplicationId, TakesTheNearestApplicationUnitOfTheProcessGroup)
{
    struct Case {
        std::string name;
        std::string cgroup;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"unified", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-9.scope\n",
         "firefox"},
        {"sub-group of the scope", "0::/user.slice/user@1000.service/app.slice/app-gnome-chromium-9.scope/tab-3\n",
         "chromium"},
        {"terminal child in a scope of its own under the terminal's slice",
         "0::/user.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/vte-spawn-77.scope\n", std::nullopt},
        {"legacy hierarchy", "12:cpu:/\n1:name=systemd:/user.slice/app-vlc-5.scope\n0::/\n", "vlc"},
        {"not under the desktop", "0::/system.slice/pulseaudio.service\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopApplicationIdFromCgroup(c.cgroup), c.expected) << c.name;
}

// A fake /proc holding only cgroup files.
class FakeProcGroups : public ::testing::Test {
protected:
    void process(std::int32_t pid, const std::string& unit)
    {
        auto folder = root_.path() / std::to_string(pid);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "cgroup") << "0::/user.slice/user@1000.service/app.slice/" << unit << "\n";
    }
    TempDir root_;
};

TEST_F(FakeProcGroups, ListsTheProcessesOfDesktopApplicationsInProcessOrder)
{
    process(300, "app-gnome-org.gnome.Totem-3.scope");
    process(20, "app-gnome-firefox-1.scope");
    process(21, "app-gnome-firefox-1.scope");
    process(40, "session-2.scope");
    std::filesystem::create_directories(root_.path() / "self");
    EXPECT_EQ(desktopApplicationProcesses(root_.path()),
              (std::vector<DesktopApplicationProcess>{{20, "firefox"}, {21, "firefox"}, {300, "org.gnome.Totem"}}));
}

TEST_F(FakeProcGroups, IdentityPrefersTheDesktopUnitThenWhatTheClientSays)
{
    process(20, "app-gnome-firefox-1.scope");
    process(40, "session-2.scope");
    struct Case {
        std::string name;
        ApplicationFacts facts;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"desktop unit wins", {20, "org.mozilla.firefox", "firefox-bin", "Firefox"}, "firefox"},
        {"application id", {40, "org.example.Player", "player", "Player"}, "org.example.Player"},
        {"binary", {40, std::nullopt, "paplay", "paplay"}, "paplay"},
        {"name only", {std::nullopt, std::nullopt, std::nullopt, "Remote"}, "Remote"},
        {"nothing known", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(applicationIdentity(c.facts, root_.path()), c.expected) << c.name;
}

// pipewire-pulse gives a stream of a program that plays through PipeWire's own interface
// (pw-play) its name but not its process; those are on the stream's client.
TEST_F(FakeProcGroups, AStreamTakesWhatItDoesNotCarryFromItsClient)
{
    process(30, "app-gnome-org.example.Player-9.scope");
    const PulseClient client{.index = 118,
                             .name = "pw-cat",
                             .processId = 30,
                             .applicationName = "pw-cat",
                             .applicationId = std::nullopt,
                             .binary = "pw-cat"};
    const PulseSinkInput native{.index = 7, .clientIndex = 118, .name = "speech.wav", .applicationName = "pw-play"};
    const auto facts = factsOf(native, &client);
    EXPECT_EQ(facts.processId, 30);
    EXPECT_EQ(facts.binary, "pw-cat");
    EXPECT_EQ(facts.applicationName, "pw-play") << "what the stream says stays";
    EXPECT_EQ(applicationIdentity(facts, root_.path()), applicationIdentity(factsOf(client), root_.path()))
        << "the stream is found under the entry its client is listed as";

    const PulseSinkInput own{.index = 8, .clientIndex = 118, .processId = 31, .binary = "paplay"};
    EXPECT_EQ(factsOf(own, &client).processId, 31);
    EXPECT_EQ(factsOf(own, &client).binary, "paplay");
    EXPECT_EQ(factsOf(native, nullptr).processId, std::nullopt);
}

TEST(SoundServerClient, TheServersOwnPartsButNoPlayer)
{
    struct Case {
        std::optional<std::string> binary;
        bool serverPart;
    };
    const std::vector<Case> cases = {
        {"pipewire", true}, {"wireplumber", true}, {"pipewire-pulse", true}, {"pipewire-media-session", true},
        {"pw-cat", false},  {"pacat", false},      {"firefox", false},       {std::nullopt, false},
    };
    for (const auto& c : cases) {
        PulseClient client{.index = 1, .name = "x", .processId = 5, .binary = c.binary};
        EXPECT_EQ(isSoundServerClient(client), c.serverPart) << c.binary.value_or("(none)");
    }
}

}  // namespace
}  // namespace velmora::audio
