// The screen-translation overlay's shot states, written to build/shots/ for a person to look at.

#include "app/shots/shot_registry.hpp"
#include "test_support/service.hpp"
#include "test_support/fixtures.hpp"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace velmora::shots {
namespace {

std::filesystem::path shotFolder() { return buildFolder() / "shots"; }

int shotArgc = 1;
char shotName[] = "app_shots_tests";
char* shotArgv[] = {shotName, nullptr};

TEST(ScreenOverlayShots, EveryStateRendersAndDrawsWhatItNames)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(shotArgc, shotArgv);
    const auto folder = shotFolder();
    std::filesystem::create_directories(folder);
    const auto kinds = shotKinds();
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "screen-overlay"; });
    ASSERT_NE(kind, kinds.end());
    std::map<std::string, QImage> images;
    for (const auto state : kind->states) {
        const auto file = folder / ("screen-overlay-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"screen-overlay", "--state", std::string(state), file.string()}), 0)
            << state;
        QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << file;
        EXPECT_EQ(image.size(), QSize(560, 260)) << file;
        images[std::string(state)] = image;
    }
    // The badge's corner: the page's own white while the source is shown, the capsule otherwise.
    const QPoint badgeCorner(560 - 6 - 20, 260 - 6 - 8);
    EXPECT_EQ(images["source-preview"].pixelColor(badgeCorner), QColor(Qt::white));
    EXPECT_NE(images["badge-translating"].pixelColor(badgeCorner), QColor(Qt::white));
    // A backplate covers the busy backdrop with its own dark colour.
    EXPECT_EQ(images["backplate"].pixelColor(30, 30).rgb(), QColor(41, 51, 66).rgb());
    // The translation is drawn over the source text: the two pictures differ inside a block.
    EXPECT_NE(images["full-redraw"].copy(24, 28, 250, 22), images["source-preview"].copy(24, 28, 250, 22));
}

}  // namespace
}  // namespace velmora::shots
