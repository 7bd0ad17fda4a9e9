#include "state/presentation/overlay/overlay_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmora::state::overlay {
namespace {

constexpr Rect screen{0, 0, 1920, 1050};

TEST(OverlayFrame, SavedFrameIsKeptOnlyWhenEnoughOfItShows)
{
    const std::vector<Rect> areas{screen, {1920, 0, 1280, 1024}};
    const Rect fallback = defaultPanelFrame(screen);
    struct Case {
        const char* name;
        std::optional<Rect> saved;
        Rect expected;
    };
    const Case cases[] = {
        {"none", std::nullopt, fallback},
        {"well inside", Rect{300, 400, 800, 150}, Rect{300, 400, 800, 150}},
        {"overlap 100x40 kept as is", Rect{-700, 1010, 800, 150}, Rect{-700, 1010, 800, 150}},
        {"overlap 99 wide", Rect{-701, 1010, 800, 150}, fallback},
        {"overlap 39 high", Rect{-700, 1011, 800, 150}, fallback},
        {"on the second screen", Rect{2000, 50, 500, 130}, Rect{2000, 50, 500, 130}},
        {"display gone", Rect{5000, 50, 500, 130}, fallback},
        {"coordinate beyond 16 bits", Rect{32768, 10, 800, 150}, fallback},
        {"size below one", Rect{10, 10, 0.5, 150}, fallback},
        {"not a number", Rect{std::numeric_limits<double>::quiet_NaN(), 10, 800, 150}, fallback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(initialPanelFrame(c.saved, areas, screen), c.expected) << c.name;
}

TEST(OverlayFrame, DefaultSitsCentredNearTheBottom)
{
    struct Case {
        std::optional<Rect> area;
        Rect expected;
    };
    const Case cases[] = {
        {std::nullopt, {240, 680, 960, 150}},
        {Rect{0, 0, 1000, 800}, {150, 580, 700, 150}},
        {Rect{0, 0, 1372, 800}, {206, 580, 960, 150}},
        {Rect{100, 30, 2000, 1000}, {620, 810, 960, 150}},
    };
    for (const auto& c : cases) {
        const auto frame = defaultPanelFrame(c.area);
        EXPECT_NEAR(frame.x, c.expected.x, 0.5);
        EXPECT_DOUBLE_EQ(frame.y, c.expected.y);
        EXPECT_NEAR(frame.width, c.expected.width, 0.5);
        EXPECT_DOUBLE_EQ(frame.height, c.expected.height);
    }
    EXPECT_EQ(initialPanelFrame(Rect{100, 100, 800, 150}, {}, std::nullopt), (Rect{240, 680, 960, 150}));
}

TEST(OverlayZones, CornersEdgesAndTheMiddle)
{
    const Rect card{8, 50, 944, 92};  // bottom edge at y = 142
    struct Case {
        double x, y;
        std::optional<ResizeZone> zone;
    };
    const Case cases[] = {
        {8, 142, ResizeZone::bottomLeft},
        {44, 105, std::nullopt},
        {44, 106, ResizeZone::bottomLeft},
        {45, 106, std::nullopt},
        {45, 118, ResizeZone::bottom},
        {952, 142, ResizeZone::bottomRight},
        {916, 106, ResizeZone::bottomRight},
        {32, 60, ResizeZone::left},
        {33, 60, std::nullopt},
        {928, 60, ResizeZone::right},
        {927, 60, std::nullopt},
        {500, 118, ResizeZone::bottom},
        {500, 117, std::nullopt},
        {500, 50, std::nullopt},
        {500, 49, std::nullopt},
        {7, 100, std::nullopt},
        {500, 143, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zoneAt(card, card, c.x, c.y), c.zone) << c.x << "," << c.y;

    // Narrower than both edge strips together: the left one wins.
    EXPECT_EQ(zoneAt(Rect{0, 0, 40, 200}, Rect{0, 0, 40, 200}, 20, 20), ResizeZone::left);
    EXPECT_EQ(zoneAt(Rect{}, Rect{0, 0, 960, 150}, 0, 0), std::nullopt);
    EXPECT_EQ(zoneAt(Rect{0, 0, 0, 100}, Rect{0, 0, 0, 100}, 0, 50), std::nullopt);
}

// The handles reach out to the edges the person sees: the window's where the card is all there is
// of it, the panel's beside and below the card where its shadow lies, the whole panel's where the
// opaque backplate paints it black.
TEST(OverlayZones, HandlesReachTheVisibleEdges)
{
    const Rect card{8, 50, 944, 92};  // in a 960 × 150 panel
    EXPECT_EQ(handleReach(card, 960, 150, VisiblePlate::card), card);
    EXPECT_EQ(handleReach(card, 960, 150, VisiblePlate::cardAndShadow), (Rect{0, 50, 960, 100}));
    EXPECT_EQ(handleReach(card, 960, 150, VisiblePlate::wholePanel), (Rect{0, 0, 960, 150}));
    EXPECT_EQ(handleReach(Rect{}, 960, 150, VisiblePlate::wholePanel), Rect{});

    struct Case {
        VisiblePlate plate;
        double x, y;
        std::optional<ResizeZone> zone;
    };
    const Case cases[] = {
        {VisiblePlate::card, 7, 100, std::nullopt},
        {VisiblePlate::card, 500, 143, std::nullopt},
        {VisiblePlate::cardAndShadow, 0, 100, ResizeZone::left},
        {VisiblePlate::cardAndShadow, 960, 100, ResizeZone::right},
        {VisiblePlate::cardAndShadow, 500, 150, ResizeZone::bottom},
        {VisiblePlate::cardAndShadow, 0, 150, ResizeZone::bottomLeft},
        {VisiblePlate::cardAndShadow, 960, 120, ResizeZone::bottomRight},
        // The strips still end 24 inside the card, and nothing above it is a handle.
        {VisiblePlate::cardAndShadow, 33, 60, std::nullopt},
        {VisiblePlate::cardAndShadow, 0, 49, std::nullopt},
        {VisiblePlate::wholePanel, 0, 10, ResizeZone::left},
        {VisiblePlate::wholePanel, 959, 0, ResizeZone::right},
        {VisiblePlate::wholePanel, 480, 150, ResizeZone::bottom},
        {VisiblePlate::wholePanel, 480, 10, std::nullopt},
        {VisiblePlate::wholePanel, 33, 60, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zoneAt(card, handleReach(card, 960, 150, c.plate), c.x, c.y), c.zone)
            << static_cast<int>(c.plate) << ": " << c.x << "," << c.y;
}

TEST(OverlayResize, DeltasFromTheStartAndMinimumsKeepTheOppositeEdge)
{
    const Rect start{100, 200, 600, 150};
    struct Case {
        ResizeZone zone;
        double x, y;
        Rect expected;
    };
    // The press was at (400, 340).
    const Case cases[] = {
        {ResizeZone::right, 450, 0, {100, 200, 650, 150}},
        {ResizeZone::left, 350, 999, {50, 200, 650, 150}},
        {ResizeZone::left, 900, 340, {460, 200, 240, 150}},
        {ResizeZone::bottom, -50, 390, {100, 200, 600, 200}},
        {ResizeZone::bottom, 400, 200, {100, 200, 600, 120}},
        {ResizeZone::bottomLeft, 300, 370, {0, 200, 700, 180}},
        {ResizeZone::bottomRight, 90000, 90000, {100, 200, 90200, 89810}},
        {ResizeZone::top, 400, 400, {100, 230, 600, 120}},
        {ResizeZone::topLeft, 380, 320, {80, 180, 620, 170}},
        {ResizeZone::topRight, 300, 340, {100, 200, 500, 150}},
    };
    for (const auto& c : cases) {
        const ResizeSession session{c.zone, start, 400, 340};
        EXPECT_EQ(resizedFrame(session, c.x, c.y), c.expected) << zoneName(c.zone) << " " << c.x << "," << c.y;
    }
    // The same pointer gives the same frame however many steps led there.
    const ResizeSession session{ResizeZone::right, start, 400, 340};
    (void)resizedFrame(session, 800, 340);
    EXPECT_EQ(resizedFrame(session, 410, 340), (Rect{100, 200, 610, 150}));
}

}  // namespace
}  // namespace velmora::state::overlay
