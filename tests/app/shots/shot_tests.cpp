// Every shot state, written to build/shots/ for a person to look at.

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

int applicationArgc = 1;
char applicationName[] = "app_shots_tests";
char* applicationArgv[] = {applicationName, nullptr};

TEST(OverlayShots, EveryStateRendersOverTheBackdrop)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto kinds = shotKinds();
    const auto overlay = std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "overlay"; });
    ASSERT_NE(overlay, kinds.end());
    ASSERT_EQ(overlay->states.size(), 11u);
    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const auto state : overlay->states) {
        const auto file = folder / ("overlay-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"overlay", "--state", std::string(state), file.string()}), 0)
            << state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << state;
        // Above the card, the panel shows the backdrop, except with the opaque fallback.
        const QColor top = image.pixelColor(image.width() / 2, 32 + 2);
        if (state == "opaque")
            EXPECT_EQ(top, QColor(Qt::black)) << state;
        else
            EXPECT_GT(top.lightness(), 190) << state;
        // The card's middle is dark whatever the state.
        const QColor card = image.pixelColor(image.width() / 2, image.height() - 32 - 8 - 4);
        EXPECT_LT(card.lightness(), 90) << state << " " << card.name().toStdString();
    }
    EXPECT_EQ(runShot(std::vector<std::string>{"overlay", "--state", "nonsense", (folder / "x.png").string()}), 2);
    EXPECT_EQ(runShot(std::vector<std::string>{"tray-or-not"}), 2);
}

TEST(TrayShots, EveryStateRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const std::string state : {"plain", "update", "update-no-version"}) {
        const auto file = folder / ("tray-" + state + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"tray", "--state", state, file.string()}), 0) << state;
        EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull()) << state;
    }
    EXPECT_EQ(runShot(std::vector<std::string>{"tray", "--state", "plain"}), 2);
}

TEST(PanelShots, EveryStateRendersAPanelOfTheColumnsWidth)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto kinds = shotKinds();
    const auto panel = std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "panel"; });
    ASSERT_NE(panel, kinds.end());
    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const auto state : panel->states) {
        const auto file = folder / ("panel-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"panel", "--state", std::string(state), file.string()}), 0) << state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << state;
        EXPECT_GE(image.width() / image.devicePixelRatio(), 340) << state;
        EXPECT_LE(image.width() / image.devicePixelRatio(), 380) << state;
        EXPECT_GT(image.height(), 300) << state;
    }
}

// The README's picture: the panel near the tray's corner and the card, dark, across the video.
TEST(DesktopShots, ThePanelAndTheCardOverAWindow)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    const auto file = folder / "desktop-captions.png";
    std::filesystem::remove(file);
    ASSERT_EQ(runShot(std::vector<std::string>{"desktop", "--state", "captions", file.string()}), 0);
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_EQ(image.size(), QSize(1280, 720));
    EXPECT_GT(image.pixelColor(1280 - 16 - 180, 28 + 6 + 4).lightness(), 190) << "no panel at the top right";
    EXPECT_LT(image.pixelColor(100, 560).lightness(), 90) << "no card across the video";
}

TEST(UpdateBannerShots, EachStateShowsItsBannerAloneAtThePanelsWidth)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto kinds = shotKinds();
    const auto kind = std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "update-banner"; });
    ASSERT_NE(kind, kinds.end());
    const std::vector<std::string_view> expected{
        "consent-prompt", "update-available", "failure-capture-stop", "up-to-date", "incompatible-system-too-old",
        "not-configured", "consent-not-saved"};
    EXPECT_EQ(std::vector<std::string_view>(kind->states.begin(), kind->states.end()), expected);
    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const auto state : expected) {
        const auto file = folder / ("update-banner-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        // The shot fails when the panel does not show the state's banner.
        ASSERT_EQ(runShot(std::vector<std::string>{"update-banner", "--state", std::string(state), file.string()}), 0)
            << state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << state;
        EXPECT_GE(image.width() / image.devicePixelRatio(), 300) << state;
        // One banner row, not the panel.
        EXPECT_GE(image.height() / image.devicePixelRatio(), 28) << state;
        EXPECT_LT(image.height() / image.devicePixelRatio(), 200) << state;
    }
}

TEST(SettingsShots, EachTabRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const std::string kind : {"settings-display", "settings-language", "settings-usage", "settings-updates"}) {
        const auto kinds = shotKinds();
        const auto found = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.name == kind; });
        ASSERT_NE(found, kinds.end()) << kind;
        const std::string state(found->states.front());
        const auto file = folder / (kind + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{kind, "--state", state, file.string()}), 0) << kind;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << kind;
        EXPECT_GE(image.width(), 620) << kind;
        EXPECT_GE(image.height(), 500) << kind;
    }
}

// Every state of the language tab; an install's states are refused when the tab calls the direction
// it installs unsupported.
TEST(SettingsShots, EveryLanguageStateRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(applicationArgc, applicationArgv);

    const auto kinds = shotKinds();
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "settings-language"; });
    ASSERT_NE(kind, kinds.end());
    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    for (const auto state : kind->states) {
        const auto file = folder / ("settings-language-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"settings-language", "--state", std::string(state), file.string()}),
                  0)
            << state;
        EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull()) << state;
    }
}

}  // namespace
}  // namespace velmora::shots
