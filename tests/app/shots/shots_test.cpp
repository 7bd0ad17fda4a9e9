// Every state of every shot kind renders to build/shots/ (for a person to look at) as a PNG of the
// size the renderer draws; unknown kinds and states are refused.

#include "app/shots/shot_command.hpp"

#include "test_support/service.hpp"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace velmora::app {
namespace {

QApplication* shotsApplication = nullptr;

// build/shots: the build folder is the nearest one up from the test's working folder that holds
// CMakeCache.txt.
std::filesystem::path shotsFolder()
{
    auto folder = std::filesystem::current_path();
    while (!std::filesystem::exists(folder / "CMakeCache.txt") && folder.has_parent_path() &&
           folder.parent_path() != folder)
        folder = folder.parent_path();
    return folder / "shots";
}

TEST(ShotsTest, EveryStateOfEveryKindRendersToTheShotsFolder)
{
    if (shotsApplication == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    const auto folder = shotsFolder();
    std::filesystem::create_directories(folder);
    for (const auto& kind : shotKinds())
        for (const auto state : kind.states) {
            const auto file = folder / (std::string(kind.name) + "-" + std::string(state) + ".png");
            std::filesystem::remove(file);
            ASSERT_TRUE(renderShot(kind.name, state, file)) << file;
            const QImage image(QString::fromStdString(file.string()));
            EXPECT_FALSE(image.isNull()) << file;
            EXPECT_GT(image.width(), 100) << file;
        }
}

TEST(ShotsTest, UnknownKindsAndStatesAreRefused)
{
    EXPECT_EQ(runShotCommand(std::vector<std::string>{"nothing", "--list"}), 2);
    EXPECT_EQ(runShotCommand(std::vector<std::string>{"tray", "--state", "plain"}), 2);
    EXPECT_FALSE(renderShot("tray", "sideways", std::filesystem::temp_directory_path() / "velmora-no.png"));
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int qtArgc = 1;
        static char name[] = "app_shots_tests";
        static char* qtArgv[] = {name, nullptr};
        velmora::app::shotsApplication = new QApplication(qtArgc, qtArgv);
    }
    return RUN_ALL_TESTS();
}
