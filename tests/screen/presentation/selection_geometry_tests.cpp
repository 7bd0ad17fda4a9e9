// The selection frame's and the picker's geometry as tables: zones, drags, strip placement, the
// pointer region and the picker's rectangles.

#include "screen/presentation/selection_geometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::screen {
namespace {

using Z = SelectionFrameZone;

std::string text(const std::optional<Z>& zone) { return zone ? std::string(toString(*zone)) : "none"; }

std::string text(const Rect& r) { return testing::PrintToString(std::vector<double>{r.x, r.y, r.width, r.height}); }

// A 400 × 200 selection at (100, 300); the strip shown above it at y = 256.
const Rect selection{100, 300, 400, 200};
const Rect display{0, 0, 1280, 800};

TEST(SelectionFrameZones, PointsAroundTheSelection)
{
    const Rect strip = controlStripRect(selection, display);
    ASSERT_EQ(strip, (Rect{100, 256, 400, 28}));
    struct Case {
        const char* what;
        Point point;
        bool hovering;
        std::optional<Z> zone;
    } cases[] = {
        {"14 outside the left edge, level with the middle", {86, 400}, true, Z::left},
        {"15 outside the left edge", {85, 400}, true, std::nullopt},
        {"14 inside the left edge", {114, 400}, false, Z::left},
        {"15 inside the left edge: the interior", {115, 400}, false, std::nullopt},
        {"the middle", {300, 400}, true, std::nullopt},
        {"on the right edge", {500, 400}, false, Z::right},
        {"the upper edge", {300, 292}, false, Z::top},
        {"the lower edge", {300, 510}, false, Z::bottom},
        {"upper-left corner", {95, 305}, false, Z::topLeft},
        {"upper-right corner", {505, 290}, false, Z::topRight},
        {"lower-left corner", {100, 500}, false, Z::bottomLeft},
        {"lower-right corner", {513, 513}, false, Z::bottomRight},
        {"the strip's first 76 px while shown", {175, 270}, true, Z::move},
        {"the strip at 76 px: its buttons", {176, 270}, true, std::nullopt},
        {"the strip's area while hidden", {120, 270}, false, std::nullopt},
        {"the strip while shown over the band: still the strip", {450, 283}, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(selectionFrameZone(selection, strip, c.hovering, c.point)), text(c.zone)) << c.what;
}

TEST(SelectionFrameZones, NarrowAndShortSelectionsAndTheEmptyOne)
{
    // 20 wide: a point level with the middle is near both side edges and takes the left one.
    const Rect narrow{100, 100, 20, 300};
    EXPECT_EQ(text(selectionFrameZone(narrow, {}, false, {110, 250})), "left");
    // 20 high: near both the upper and the lower edge, it takes the lower one.
    const Rect shortOne{100, 100, 300, 20};
    EXPECT_EQ(text(selectionFrameZone(shortOne, {}, false, {250, 110})), "bottom");
    // Nothing can be dragged on an empty selection, and the strip never shows.
    EXPECT_EQ(text(selectionFrameZone({}, {0, 0, 200, 28}, true, {10, 10})), "none");
    EXPECT_FALSE(selectionHoverContains({}, {0, 0, 200, 28}, {10, 10}));
    EXPECT_TRUE(selectionInputRegion({}, {0, 0, 200, 28}, true).empty());
}

TEST(SelectionFrameDrags, EdgesFollowThePointerWithinMinimumsAndTheDisplay)
{
    struct Case {
        const char* what;
        Z zone;
        Point pointer;  // the drag starts at (0, 0)
        Rect bounds;
        Rect expected;
    } cases[] = {
        {"right edge out", Z::right, {50, 0}, display, {100, 300, 450, 200}},
        {"right edge left past the left edge stops at 240", Z::right, {-500, 0}, display, {100, 300, 240, 200}},
        {"upper edge down stops at 120, the lower edge stays", Z::top, {0, 300}, display, {100, 380, 400, 120}},
        {"upper edge up", Z::top, {0, -40}, display, {100, 260, 400, 240}},
        {"lower edge down", Z::bottom, {0, 60}, display, {100, 300, 400, 260}},
        {"lower-left corner", Z::bottomLeft, {-30, 20}, display, {70, 300, 430, 220}},
        {"upper-right corner", Z::topRight, {30, -20}, display, {100, 280, 430, 220}},
        // 150 past the display's left edge: the width stays 550 and the frame shifts back inside,
        // so its right side moves right by the overshoot.
        {"left edge past the display's left edge", Z::left, {-250, 0}, display, {0, 300, 650, 200}},
        {"left edge past it without a display frame", Z::left, {-250, 0}, {}, {-150, 300, 650, 200}},
        {"move", Z::move, {40, -20}, display, {140, 280, 400, 200}},
        {"move stops at the right and lower edges", Z::move, {2000, 2000}, display, {880, 600, 400, 200}},
        {"move stops at the left and upper edges", Z::move, {-2000, -2000}, display, {0, 0, 400, 200}},
        {"a click without a move leaves it", Z::left, {0, 0}, display, selection},
    };
    for (const auto& c : cases) {
        const Rect got = draggedSelection({c.zone, selection, {0, 0}}, c.pointer, c.bounds);
        EXPECT_EQ(text(got), text(c.expected)) << c.what;
    }
}

TEST(ControlStripPlacement, AboveBelowOrPinned)
{
    struct Case {
        const char* what;
        Rect selection;
        Rect bounds;
        Rect expected;
        double leastWidth = 0;
    } cases[] = {
        {"above, 16 over the selection", selection, display, {100, 256, 400, 28}},
        {"above as long as it stays below the display's top", {100, 45, 400, 200}, display, {100, 1, 400, 28}},
        {"below when the top lies within 44 of the display's top", {100, 44, 400, 200}, display, {100, 260, 400, 28}},
        {"pinned along the display's top when below leaves the display too",
         {100, 20, 400, 740},
         display,
         {100, 0, 400, 28}},
        {"below exactly reaching the display's bottom", {100, 20, 400, 736}, display, {100, 772, 400, 28}},
        {"always above without a display frame", {100, 10, 400, 200}, {}, {100, -34, 400, 28}},
        {"a second display's top", {1380, 20, 300, 200}, {1280, 0, 1024, 768}, {1380, 236, 300, 28}},
        // The buttons' texts are never cut short: a narrow selection's strip grows to hold them.
        {"a selection as wide as the buttons need", selection, display, {100, 256, 400, 28}, 290},
        {"narrower: the strip grows leftwards, its buttons at the selection's right edge",
         {300, 300, 240, 120},
         display,
         {250, 256, 290, 28},
         290},
        {"no further left than the display", {20, 300, 240, 120}, display, {0, 256, 290, 28}, 290},
        {"below, grown too", {300, 30, 240, 120}, display, {250, 166, 290, 28}, 290},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(controlStripRect(c.selection, c.bounds, c.leastWidth)), text(c.expected)) << c.what;
    // The frame window covers the band and the strip.
    EXPECT_EQ(text(selectionPanelFrame(selection, display)), text(Rect{86, 256, 428, 258}));
    EXPECT_EQ(text(selectionPanelFrame({300, 300, 240, 120}, display, 290)), text(Rect{250, 256, 304, 178}));
}

TEST(SelectionFrameRegions, TheBandAndTheStripTakeThePointerTheInteriorDoesNot)
{
    const Rect strip = controlStripRect(selection, display);
    const auto inside = [](const std::vector<Rect>& region, Point p) {
        for (const auto& r : region)
            if (containsPoint(r, p))
                return true;
        return false;
    };
    const auto hidden = selectionInputRegion(selection, strip, false);
    const auto shown = selectionInputRegion(selection, strip, true);
    for (const Point p : {Point{86, 400}, Point{113, 400}, Point{300, 286}, Point{300, 513}, Point{513, 313}}) {
        EXPECT_TRUE(inside(hidden, p)) << p.x << "," << p.y;
        // Every point of the band has a zone.
        EXPECT_TRUE(selectionFrameZone(selection, strip, false, p).has_value()) << p.x << "," << p.y;
    }
    for (const Point p : {Point{115, 400}, Point{300, 400}, Point{85, 400}, Point{300, 270}})
        EXPECT_FALSE(inside(hidden, p)) << p.x << "," << p.y;
    EXPECT_TRUE(inside(shown, {300, 270}));
    EXPECT_FALSE(inside(shown, {300, 400}));
    // A selection too small for an interior is all band.
    EXPECT_TRUE(inside(selectionInputRegion({100, 100, 20, 20}, {}, false), {110, 110}));

    // Drawn without a compositor: the 2 px border only, and the strip while shown.
    const auto drawn = selectionDrawnRegion(selection, strip, true);
    EXPECT_TRUE(inside(drawn, {101, 400}));
    EXPECT_FALSE(inside(drawn, {102, 400}));
    EXPECT_TRUE(inside(drawn, {300, 270}));
    EXPECT_FALSE(inside(selectionDrawnRegion(selection, strip, false), {300, 270}));
}

TEST(PickerRectangles, GrowFromTheAnchorAtLeastTheMinimumInsideTheDisplay)
{
    const Rect view{0, 0, 1280, 800};
    struct Case {
        const char* what;
        Point anchor;
        Point current;
        Rect bounds;
        Rect expected;
    } cases[] = {
        // The click is the rectangle's lower-left corner on screen.
        {"a click gives 240 × 120 to the right and up", {300, 200}, {300, 200}, view, {300, 80, 240, 120}},
        {"a click 100 from the right edge ends at that edge", {1180, 200}, {1180, 200}, view, {1040, 80, 240, 120}},
        {"a click 50 below the top ends at the top", {300, 50}, {300, 50}, view, {300, 0, 240, 120}},
        {"a click 50 above the bottom still grows up", {300, 750}, {300, 750}, view, {300, 630, 240, 120}},
        {"a short drag down and right keeps the minimum", {100, 100}, {150, 130}, view, {100, 100, 240, 120}},
        {"a drag down and right", {100, 100}, {600, 400}, view, {100, 100, 500, 300}},
        {"a drag towards the top-left ends at the anchor", {600, 400}, {300, 200}, view, {300, 200, 300, 200}},
        {"a short drag towards the top-left keeps the minimum", {600, 400}, {550, 380}, view, {360, 280, 240, 120}},
        {"towards the top-left into the corner: pinned there", {100, 50}, {90, 40}, view, {0, 0, 240, 120}},
        {"onto another display: clamped to its own, pinned at its corner",
         {1200, 700},
         {1500, 900},
         view,
         {1040, 680, 240, 120}},
        {"a display smaller than the minimum", {10, 10}, {10, 10}, {0, 0, 200, 100}, {0, 0, 200, 100}},
        {"no display", {10, 10}, {10, 10}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(pickerSelectionRect(c.anchor, c.current, c.bounds)), text(c.expected)) << c.what;
}

TEST(PickerRectangles, CommittedDisplayLocalAndRoundTrips)
{
    const Rect secondDisplay{1280, 0, 1024, 768};
    // A panel exactly over its display commits its own coordinates.
    EXPECT_EQ(text(pickerCommitRect({300, 200, 240, 120}, secondDisplay, secondDisplay)),
              text(Rect{300, 200, 240, 120}));
    // A panel the window manager placed 30 px lower commits what lies under the rectangle.
    EXPECT_EQ(text(pickerCommitRect({300, 200, 240, 120}, {1280, 30, 1024, 738}, secondDisplay)),
              text(Rect{300, 230, 240, 120}));
    const Rect local{300, 200, 240, 120};
    const Rect global = globalFromDisplayLocal(local, secondDisplay);
    EXPECT_EQ(text(global), text(Rect{1580, 200, 240, 120}));
    EXPECT_EQ(text(displayLocalFromGlobal(global, secondDisplay)), text(local));
}

}  // namespace
}  // namespace velmora::screen
