// The screen-translation overlay and the own-window list on a private X server with openbox,
// checked through X itself: shapes by xcb queries, focus by Qt and a line edit that holds it,
// pointer input by xdotool.

#include "platform/process/process_pipeline.hpp"
#include "platform/screen/displays.hpp"
#include "platform/x11/floating_window.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/windows/qt_screen_surfaces.hpp"
#include "screen/windows/screen_overlay_window.hpp"
#include "test_support/service.hpp"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::screen {
namespace {

namespace x11 = platform::x11;
using testing::commandOutput;
using testing::focusOn;
using testing::pumpFor;
using testing::pumpUntil;

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments; }

xcb_connection_t* testConnection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// No rectangle of the input shape reaches into the window.
bool takesNoInput(std::uint32_t window)
{
    const auto rects = x11::shapeRectangles(testConnection(), window, x11::ShapeKind::input);
    return std::all_of(rects.begin(), rects.end(),
                       [](const x11::ShapeRect& r) { return r.x + r.width <= 0 || r.y + r.height <= 0; });
}

class PressCounter final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TranslationOverlay block(const char* text, Rect frame)
{
    TranslationOverlay overlay;
    overlay.blockIdentity.contentKey.normalizedText = text;
    overlay.translatedText = text;
    overlay.frame = frame;
    overlay.appearance.renderMode = RenderMode::fullRedraw;
    return overlay;
}

bool contains(const std::vector<std::uint32_t>& numbers, std::uint32_t number)
{
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

class ScreenWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testing::PrivateDesktop::isAvailable())
            return;
        desktop = new testing::PrivateDesktop(testing::PrivateXServer::Options{1280, 800, true});
        static int argc = 1;
        static char name[] = "screen_windows_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    static void TearDownTestSuite()
    {
        delete application;
        application = nullptr;
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("needs Xvfb, openbox, xdotool and xprop");
        }
    }

    static ScreenOverlayRoot rootWithBlocks()
    {
        ScreenOverlayRoot root;
        root.overlays = {block("Bienvenido a la biblioteca.", {20, 20, 220, 24}),
                         block("La sala abre a las nueve.", {20, 60, 200, 24})};
        root.activity = ScreenTranslationActivity::translating(1, 2);
        return root;
    }

    static inline testing::PrivateDesktop* desktop = nullptr;
    static inline QApplication* application = nullptr;
};

TEST_F(ScreenWindowsTest, OverlayLetsEveryClickThroughAndNeverTakesTheFocus)
{
    QLineEdit holder;
    holder.setGeometry(700, 600, 300, 40);
    holder.show();
    ASSERT_TRUE(focusOn(holder));

    PressCounter below;
    below.setGeometry(100, 100, 500, 300);
    below.show();
    ASSERT_TRUE(pumpUntil([&] { return below.isVisible(); }));
    pumpFor(300);
    ASSERT_TRUE(focusOn(holder));

    const Rect frame{150, 150, 400, 200};
    ScreenOverlayWindowController overlay(frame, rootWithBlocks());
    // The window exists before it is first shown, so the capture can leave it out from the start.
    const auto number = overlay.windowNumber();
    ASSERT_TRUE(number);
    EXPECT_NE(*number, 0u);
    EXPECT_NE(commandOutput(fmt::format("xprop -id {} WM_CLASS 2>&1", *number)).find("WM_CLASS"), std::string::npos);

    overlay.show(frame);
    auto* window = overlay.window();
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
    pumpFor(300);
    EXPECT_EQ(window->geometry(), QRect(150, 150, 400, 200));
    // No rectangle takes input: every click reaches the window below.
    EXPECT_TRUE(takesNoInput(*number));
    EXPECT_EQ(QGuiApplication::focusWindow(), holder.windowHandle());

    const QPoint onBlock = window->mapToGlobal(QPoint(60, 30));
    xdotool(fmt::format("mousemove {} {} click 1", onBlock.x(), onBlock.y()));
    EXPECT_TRUE(pumpUntil([&] { return below.presses == 1; }, 5000))
        << commandOutput("xdotool getmouselocation") << " below " << below.winId() << " at "
        << below.mapToGlobal(QPoint(0, 0)).x() << "," << below.mapToGlobal(QPoint(0, 0)).y() << " overlay " << *number;
    pumpFor(200);
    // The window clicked may take the focus; the overlay never does.
    EXPECT_NE(QGuiApplication::focusWindow(), window->windowHandle());
    ASSERT_TRUE(focusOn(holder));

    // Shown again over another region: moved, still without input or focus.
    overlay.hide();
    pumpFor(100);
    overlay.show({180, 160, 400, 200});
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && window->geometry().x() == 180; }));
    pumpFor(200);
    EXPECT_TRUE(takesNoInput(*number));
    EXPECT_EQ(QGuiApplication::focusWindow(), holder.windowHandle());
    EXPECT_EQ(window->badge()->accessibleName(), QString::fromUtf8("翻譯中 1/2"));
    EXPECT_TRUE(window->badge()->isVisible());
}

TEST_F(ScreenWindowsTest, WithoutACompositorTheOverlayExistsOnlyOverItsBlocksAndBadge)
{
    const Rect frame{100, 100, 400, 200};
    ScreenOverlayWindowController overlay(frame, rootWithBlocks());
    overlay.window()->setCompositorForTesting(false);
    overlay.show(frame);
    auto* window = overlay.window();
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
    pumpFor(200);
    const auto number = *overlay.windowNumber();
    QRegion bounding;
    for (const auto& r : x11::shapeRectangles(testConnection(), number, x11::ShapeKind::bounding))
        bounding |= QRect(r.x, r.y, r.width, r.height);
    const QRegion expected = QRegion(20, 20, 220, 24) | QRegion(20, 60, 200, 24) | window->badgeRegion();
    EXPECT_EQ(bounding, expected);

    // Looking at the source: nothing is drawn, so nothing of the window remains.
    auto root = rootWithBlocks();
    root.isTemporarilyHidden = true;
    overlay.update(root);
    pumpFor(100);
    EXPECT_TRUE(x11::shapeRectangles(testConnection(), number, x11::ShapeKind::bounding).empty());
    EXPECT_FALSE(window->badge()->isVisible());
}

QImage renderedOverlay(ScreenOverlayWindow& window, double ratio, const QRegion& part = {})
{
    QImage image(window.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    window.render(&image, QPoint(), part);
    return image;
}

// A panel keeps each block's pixels from one paint to the next. Whatever changes a block's pixels
// must draw it afresh, exactly as a new panel would; anything else copies it.
TEST_F(ScreenWindowsTest, ARepaintCopiesEachBlockUntilSomethingThatShowsInItChanges)
{
    struct Case {
        const char* change;
        std::function<void(ScreenOverlayRoot&)> apply;
        double ratio;
        std::size_t drawnAgain;
    };
    const Case cases[] = {
        {"only the activity", [](auto& root) { root.activity = ScreenTranslationActivity::presenting(2, 0); }, 1, 0},
        {"a text", [](auto& root) { root.overlays[1].translatedText = "La sala cierra a las ocho."; }, 1, 1},
        {"a text colour", [](auto& root) { root.overlays[0].appearance.textColor = Color::rgb(0.95, 0.85, 0.2, 1); }, 1,
         1},
        {"a background", [](auto& root) { root.overlays[0].appearance.backgroundColor = Color::gray(0.95, 1); }, 1, 1},
        {"the render mode", [](auto& root) { root.overlays[1].appearance.renderMode = RenderMode::legibleBackplate; },
         1, 1},
        {"the preferred size", [](auto& root) { root.overlays[1].appearance.fontSize = 9; }, 1, 1},
        {"a block's width", [](auto& root) { root.overlays[0].frame.width -= 60; }, 1, 1},
        {"half a pixel across", [](auto& root) { root.overlays[0].frame.x += 0.5; }, 1, 1},
        {"a whole pixel across", [](auto& root) { root.overlays[0].frame.x += 7; }, 1, 0},
        {"the pixel ratio", [](auto&) {}, 2, 2},
    };
    const ScreenOverlayRoot base = rootWithBlocks();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.change);
        ScreenOverlayRoot changed = base;
        test.apply(changed);

        ScreenOverlayWindow window;
        window.setCompositorForTesting(true);
        window.resize(400, 200);
        window.setRoot(base);
        (void)renderedOverlay(window, 1);
        const std::size_t drawnBefore = window.blocksDrawnForTesting();
        window.setRoot(changed);
        const QImage repainted = renderedOverlay(window, test.ratio);
        EXPECT_EQ(window.blocksDrawnForTesting() - drawnBefore, test.drawnAgain);

        ScreenOverlayWindow fresh;
        fresh.setCompositorForTesting(true);
        fresh.resize(400, 200);
        fresh.setRoot(changed);
        EXPECT_TRUE(renderedOverlay(fresh, test.ratio) == repainted);
    }

    // The turning badge repaints its corner only: the blocks' pixels are still there afterwards.
    ScreenOverlayWindow window;
    window.setCompositorForTesting(true);
    window.resize(400, 200);
    window.setRoot(base);
    (void)renderedOverlay(window, 1);
    (void)renderedOverlay(window, 1, window.badge()->geometry());
    const std::size_t drawn = window.blocksDrawnForTesting();
    (void)renderedOverlay(window, 1);
    EXPECT_EQ(window.blocksDrawnForTesting(), drawn);
}

TEST_F(ScreenWindowsTest, OwnWindowsListTheOverlayBeforeItsFirstShowAndWindowsOpenedLater)
{
    QtScreenSurfaces surfaces;
    const auto own = surfaces.surfaces().ownWindows;
    int changes = 0;
    const auto watch = own->watchVisibility([&] { ++changes; });

    const Rect frame{100, 100, 300, 150};
    const auto overlay = surfaces.surfaces().makeOverlay(frame, rootWithBlocks());
    ASSERT_TRUE(overlay->windowNumber());
    EXPECT_TRUE(contains(own->visibleWindowNumbers(), *overlay->windowNumber())) << "listed while never shown";

    QWidget later;
    later.setGeometry(600, 300, 200, 100);
    later.show();
    ASSERT_TRUE(pumpUntil([&] { return changes > 0; }));
    const auto laterNumber = static_cast<std::uint32_t>(later.winId());
    EXPECT_TRUE(contains(own->visibleWindowNumbers(), laterNumber));

    changes = 0;
    later.hide();
    ASSERT_TRUE(pumpUntil([&] { return changes > 0; }));
    EXPECT_FALSE(contains(own->visibleWindowNumbers(), laterNumber));
    // The overlay stays listed while hidden.
    overlay->hide();
    EXPECT_TRUE(contains(own->visibleWindowNumbers(), *overlay->windowNumber()));
}

TEST_F(ScreenWindowsTest, DisplaysAreQtScreensMatchedToTheirOutputs)
{
    QtDisplayDirectory displays;
    const auto listed = platform::screen::listDisplays();
    ASSERT_FALSE(listed.empty());
    const auto& display = listed.front();
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(displays.isAvailable(display.id));
    EXPECT_EQ(displays.screenFrame(display.id),
              (Rect{0, 0, double(screen->geometry().width()), double(screen->geometry().height())}));
    const auto geometry = displays.geometry(display.id);
    EXPECT_EQ(geometry.localBounds, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(geometry.pixelScale, screen->devicePixelRatio());
    EXPECT_EQ(displays.displayForUUID(display.uuid), display.id);
    EXPECT_EQ(displays.uuidForDisplay(display.id), display.uuid);
    EXPECT_EQ(displays.scaleOf()(display.connector), screen->devicePixelRatio());

    // An unknown display: no frame, zero geometry at a scale of 2.
    EXPECT_FALSE(displays.isAvailable(display.id + 12345));
    EXPECT_FALSE(displays.screenFrame(display.id + 12345));
    EXPECT_EQ(displays.geometry(display.id + 12345), (ScreenDisplayGeometry{Rect{}, Rect{}, 2.0}));
    EXPECT_EQ(displays.scaleOf()("no-such-output"), 1.0);
}

}  // namespace
}  // namespace velmora::screen
