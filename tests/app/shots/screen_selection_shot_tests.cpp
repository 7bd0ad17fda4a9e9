// The selection frame's and the picker's shot states, written to build/shots/.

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

std::filesystem::path shotsFolder() { return buildFolder() / "shots"; }

int selectionArgc = 1;
char selectionName[] = "app_shots_tests";
char* selectionArgv[] = {selectionName, nullptr};

QImage renderState(std::string_view kind, std::string_view state)
{
    const auto folder = shotsFolder();
    std::filesystem::create_directories(folder);
    const auto file = folder / (std::string(kind) + "-" + std::string(state) + ".png");
    std::filesystem::remove(file);
    EXPECT_EQ(runShot(std::vector<std::string>{std::string(kind), "--state", std::string(state), file.string()}), 0)
        << kind << " " << state;
    return QImage(QString::fromStdString(file.string()));
}

// The highlight colour's border is drawn at the selection's edge; the page is near white elsewhere.
bool isAccent(QColor colour) { return colour.blue() > colour.red() + 60; }

TEST(ScreenSelectionShots, FrameAndPickerStatesRender)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(selectionArgc, selectionArgv);
    const auto kinds = shotKinds();
    for (const auto* name : {"screen-frame", "screen-picker"})
        ASSERT_NE(std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.name == name; }), kinds.end());

    // The frame around (110, 240, 760, 230): its border on the left edge, the page inside.
    const QImage idle = renderState("screen-frame", "idle");
    ASSERT_EQ(idle.size(), QSize(1280, 800));
    EXPECT_TRUE(isAccent(idle.pixelColor(111, 350)));
    EXPECT_GT(idle.pixelColor(400, 236).lightness(), 230) << "no strip while the pointer is away";
    const QImage above = renderState("screen-frame", "hover-strip-above");
    EXPECT_LT(above.pixelColor(400, 210).lightness(), 250) << "the strip, 16 above the selection";
    const QImage below = renderState("screen-frame", "strip-below");
    EXPECT_LT(below.pixelColor(400, 290).lightness(), 250) << "the strip, 16 below the selection";
    const QImage pinned = renderState("screen-frame", "strip-pinned");
    EXPECT_LT(pinned.pixelColor(400, 14).lightness(), 250) << "the strip along the display's top";
    const QImage dragging = renderState("screen-frame", "dragging");
    EXPECT_TRUE(isAccent(dragging.pixelColor(1029, 350))) << "the right edge pulled out by 160";

    const QImage empty = renderState("screen-picker", "empty");
    const QImage rectangle = renderState("screen-picker", "rectangle");
    const QImage opaque = renderState("screen-picker", "no-compositor");
    // Dimmed everywhere; the rectangle stroked from (300, 150) to (860, 420).
    EXPECT_LT(empty.pixelColor(50, 50).lightness(), 235);
    EXPECT_GT(empty.pixelColor(50, 50).lightness(), 180);
    EXPECT_TRUE(isAccent(rectangle.pixelColor(300, 300)));
    EXPECT_FALSE(isAccent(empty.pixelColor(300, 300)));
    // Without a compositor the panel shows the grabbed page, dimmed, not black.
    EXPECT_EQ(opaque.pixelColor(50, 50), empty.pixelColor(50, 50));
    EXPECT_TRUE(isAccent(opaque.pixelColor(860, 300)));
}

}  // namespace
}  // namespace velmora::shots
