// Every window shot state, written to build/shots/ for a person to look at.

#include "app/shots/shot_registry.hpp"
#include "test_support/service.hpp"
#include "test_support/fixtures.hpp"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace velmora::shots {
namespace {

std::filesystem::path windowShotFolder() { return buildFolder() / "shots"; }

int windowShotArgc = 1;
char windowShotName[] = "app_shots_tests";
char* windowShotArgv[] = {windowShotName, nullptr};

TEST(WindowShots, EveryStateOfEveryWindowRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(windowShotArgc, windowShotArgv);
    const auto folder = windowShotFolder();
    std::filesystem::create_directories(folder);

    struct Shot {
        std::string kind, state;
        QSize size;
    };
    const Shot shots[] = {
        {"history", "empty", {560, 520}},
        {"history", "running", {560, 520}},
        {"help", "top", {460, 620}},
        {"help", "scrolled", {460, 620}},
        {"about", "default", {420, 280}},
        {"release-notes", "installed-light", {520, 620}},
        {"release-notes", "installed-dark", {520, 620}},
        {"report", "no-draft", {620, 620}},
        {"report", "preview", {620, 620}},
        {"report", "notice", {620, 620}},
        {"report", "mail-draft", {620, 620}},
        {"update-window", "offer", {420, 200}},
        {"update-window", "downloading", {420, 200}},
        {"update-window", "installing", {420, 200}},
        {"update-window", "ready", {420, 200}},
    };
    for (const auto& shot : shots) {
        const auto file = folder / (shot.kind + "-" + shot.state + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{shot.kind, "--state", shot.state, file.string()}), 0)
            << shot.kind << " " << shot.state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << file;
        // The window as the registry opens it, at its default size.
        EXPECT_EQ(image.size() / image.devicePixelRatio(), shot.size) << file;
    }
    // The confirmation is the alert alone, at its own size.
    const auto confirm = folder / "update-confirm-confirm.png";
    ASSERT_EQ(runShot(std::vector<std::string>{"update-confirm", "--state", "confirm", confirm.string()}), 0);
    EXPECT_FALSE(QImage(QString::fromStdString(confirm.string())).isNull());
    // The dark appearance is dark behind the notes.
    const QImage dark(QString::fromStdString((folder / "release-notes-installed-dark.png").string()));
    EXPECT_LT(dark.pixelColor(dark.width() / 2, dark.height() - 4).lightness(), 90);
    const QImage light(QString::fromStdString((folder / "release-notes-installed-light.png").string()));
    EXPECT_GT(light.pixelColor(light.width() / 2, light.height() - 4).lightness(), 180);
}

// The model-settings window's states, each as tall as its content needs or at the window's default size.
TEST(WindowShots, EveryModelSettingsStateRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(windowShotArgc, windowShotArgv);
    const auto folder = windowShotFolder();
    std::filesystem::create_directories(folder);
    const auto kinds = shotKinds();
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "model-settings"; });
    ASSERT_NE(kind, kinds.end());
    for (const auto state : kind->states) {
        const auto file = folder / ("model-settings-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"model-settings", "--state", std::string(state), file.string()}), 0)
            << state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << file;
        EXPECT_GE(image.width(), 620) << file;
    }
}

}  // namespace
}  // namespace velmora::shots
