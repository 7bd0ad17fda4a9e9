// The subtitle panel on a private X server with openbox (and xcompmgr where a test asks for it) or
// xfwm4 (with its own compositor), checked through X itself: shapes by xcb queries, window-manager
// state by xprop, pointer input by xdotool, saved frames by reading the defaults file.

#include "app/overlay/overlay_controller.hpp"
#include "app/qt_main_executor.hpp"
#include "app/shots/caption_fixture.hpp"
#include "platform/process/process_pipeline.hpp"
#include "platform/x11/floating_window.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace velmora::app {
namespace {

namespace x11 = platform::x11;
using testing::commandOutput;
using testing::pumpFor;
using testing::pumpUntil;

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments; }

xcb_connection_t* testConnection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

QRect unionOf(const std::vector<x11::ShapeRect>& rects)
{
    QRect all;
    for (const auto& r : rects)
        all |= QRect(r.x, r.y, r.width, r.height);
    return all;
}

// A window below the panel that counts the presses reaching it.
class PressCounter final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class OverlayWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testing::PrivateDesktop::isAvailable())
            return;
        desktop = new testing::PrivateDesktop(testing::PrivateXServer::Options{1280, 800, true});
        server = &desktop->server();
        static int argc = 1;
        static char name[] = "overlay_window_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
        mainExecutor = new runtime::CallbackExecutor(bindMainExecutorToQt(*application));
    }

    // The X server and its window manager are this program's children: they end with it, after the
    // application's own connection to them has closed.
    static void TearDownTestSuite()
    {
        delete mainExecutor;
        mainExecutor = nullptr;
        delete application;
        application = nullptr;
        server = nullptr;
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("needs Xvfb, openbox, xdotool and xprop");
        }
        if (!testing::commandsAvailable({windowManager().c_str(), "dbus-daemon", "dbus-send"})) {
            VELMORA_REQUIRE_SERVICE(windowManager() + ", dbus-daemon or dbus-send is missing");
        }
        desktop->useWindowManager(windowManager());
        defaultsFile = temp.path() / "defaults.json";
        defaults = std::make_shared<defaults::UserDefaults>(defaultsFile);
        store = std::make_shared<pipeline::CaptionStore>();
        controller = std::make_shared<OverlayController>(
            OverlayController::Dependencies{store, defaults, [this](const std::string& line) { log.push_back(line); }});
        makeModel();
    }

    void TearDown() override
    {
        model.reset();
        controller.reset();
        if (server)
            server->stopCompositingManager();
    }

    // The window manager a test runs under.
    virtual std::string windowManager() const { return "openbox"; }

    void makeModel()
    {
        model = state::AppStateModel::make(
            {*mainExecutor, std::make_shared<runtime::MonotonicClock>(), defaults, controller, {}});
        controller->attach(model);
    }

    OverlayWindow& shown()
    {
        model->showOverlay();
        auto* window = controller->window();
        EXPECT_TRUE(pumpUntil([&] { return window->isVisible() && !window->cardRect().isEmpty(); }));
        pumpFor(200);
        return *window;
    }

    std::uint32_t windowId() { return static_cast<std::uint32_t>(controller->window()->winId()); }
    QRect inputShape() { return unionOf(x11::shapeRectangles(testConnection(), windowId(), x11::ShapeKind::input)); }
    // The card in device pixels, as the input shape should hold it.
    QRect cardPixels() { return controller->window()->cardRect().toAlignedRect(); }
    QPoint global(QPointF local) { return controller->window()->mapToGlobal(local.toPoint()); }

    std::optional<core::OverlayFrame> savedFrame() const
    {
        return core::Preferences(std::make_shared<defaults::UserDefaults>(defaultsFile)).loadOverlayFrame();
    }

    static inline testing::PrivateXServer* server = nullptr;
    static inline testing::PrivateDesktop* desktop = nullptr;
    static inline QApplication* application = nullptr;
    static inline runtime::CallbackExecutor* mainExecutor = nullptr;

    TempDir temp;
    std::filesystem::path defaultsFile;
    std::shared_ptr<defaults::UserDefaults> defaults;
    std::shared_ptr<pipeline::CaptionStore> store;
    std::shared_ptr<OverlayController> controller;
    std::shared_ptr<state::AppStateModel> model;
    std::vector<std::string> log;
};

TEST_F(OverlayWindowTest, OpensAtTheDefaultPlaceAndInputShapeFollowsTheCard)
{
    EXPECT_FALSE(controller->windowExists());
    auto& window = shown();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window.geometry().size(), QSize(896, 150));
    EXPECT_EQ(window.geometry().y(), available.y() + available.height() - 220);
    // An empty card: the paddings only, 8 from the panel's bottom and sides.
    EXPECT_EQ(window.cardRect(), QRectF(8, 150 - 8 - 28, 896 - 16, 28));
    EXPECT_EQ(window.surface(), CardSurface::shaped);
    EXPECT_EQ(inputShape(), cardPixels());
    EXPECT_FALSE(savedFrame()) << "showing is not a move";

    shots::CaptionFixture captions(*store);
    captions.final("Welcome to the park.", "歡迎來到公園。");
    ASSERT_TRUE(pumpUntil([&] { return window.cardRect().height() > 28; }));
    EXPECT_EQ(inputShape(), cardPixels());

    model->hideOverlay();
    captions.final("The fountain opens at nine.", "噴泉九點開放。");
    model->showOverlay();
    pumpFor(200);
    EXPECT_EQ(inputShape(), cardPixels());
    EXPECT_GE(window.cardLayout().texts.size(), 2u);
}

TEST_F(OverlayWindowTest, ClicksPassThroughOutsideTheCardOnly)
{
    PressCounter below;
    below.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    below.show();
    ASSERT_TRUE(pumpUntil([&] { return below.isVisible(); }));
    pumpFor(300);
    auto& window = shown();

    const QPoint aboveCard = global(QPointF(window.width() / 2.0, 20));
    xdotool(fmt::format("mousemove {} {} click 1", aboveCard.x(), aboveCard.y()));
    EXPECT_TRUE(pumpUntil([&] { return below.presses == 1; }));

    const QPoint onCard = global(window.cardRect().center());
    xdotool(fmt::format("mousemove {} {} click 1", onCard.x(), onCard.y()));
    pumpFor(300);
    EXPECT_EQ(below.presses, 1);
}

TEST_F(OverlayWindowTest, StaysOnEveryDesktopAboveOthersWithoutTakingFocus)
{
    QLineEdit holder;
    holder.setGeometry(100, 100, 300, 40);
    holder.show();
    ASSERT_TRUE(testing::focusOn(holder));

    const auto supported = commandOutput("xprop -root _NET_SUPPORTED");
    const auto checkState = [&](const char* when) {
        const auto props =
            commandOutput(fmt::format("xprop -id {} _NET_WM_STATE _NET_WM_DESKTOP WM_HINTS", windowId()));
        for (const char* atom : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                 "_NET_WM_STATE_SKIP_PAGER"}) {
            // openbox keeps a window on every desktop by _NET_WM_DESKTOP alone: when it maps the
            // window it drops the states it does not support.
            if (supported.find(atom) != std::string::npos) {
                EXPECT_NE(props.find(atom), std::string::npos) << when << ": " << atom << "\n" << props;
            }
        }
        EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << when << "\n" << props;
        EXPECT_NE(props.find("accepts input or input focus: False"), std::string::npos) << when << "\n" << props;
    };
    auto& window = shown();
    checkState("after show");
    EXPECT_EQ(QGuiApplication::focusWindow(), holder.windowHandle());

    const QPoint onCard = global(window.cardRect().center());
    xdotool(fmt::format("mousemove {} {} click 1", onCard.x(), onCard.y()));
    pumpFor(300);
    EXPECT_EQ(QGuiApplication::focusWindow(), holder.windowHandle());

    model->hideOverlay();
    pumpFor(200);
    model->showOverlay();
    pumpFor(300);
    checkState("after hide and show");
}

TEST_F(OverlayWindowTest, ShapesWithAndWithoutCompositorAndOpaque)
{
    auto& window = shown();
    const auto bounding = [&] { return x11::shapeRectangles(testConnection(), windowId(), x11::ShapeKind::bounding); };
    // No compositor: the window is cut to the card's rounded rectangle.
    EXPECT_EQ(window.surface(), CardSurface::shaped);
    EXPECT_GT(bounding().size(), 1u);
    EXPECT_EQ(unionOf(bounding()), cardPixels());

    model->hideOverlay();
    server->startCompositingManager();
    model->showOverlay();
    pumpFor(200);
    EXPECT_EQ(window.surface(), CardSurface::translucent);
    EXPECT_EQ(unionOf(bounding()), QRect(QPoint(), window.size()));
    // The card, and its shadow beside and below it out to the panel's edges.
    EXPECT_EQ(inputShape(), QRect(0, cardPixels().top(), window.width(), window.height() - cardPixels().top()));

    model->setOverlayOpaqueFallback(true);
    pumpFor(200);
    EXPECT_EQ(window.surface(), CardSurface::opaque);
    EXPECT_EQ(inputShape(), QRect(QPoint(), window.size()));
}

TEST_F(OverlayWindowTest, MovesAreSavedAfterTheLastOneAndOnHide)
{
    auto& window = shown();
    const QPoint start = window.pos();
    for (int step = 1; step <= 3; ++step) {
        window.move(start + QPoint(-40 * step, -60 * step));
        pumpFor(100);
        EXPECT_FALSE(savedFrame()) << "saved before the moves ended, at step " << step;
    }
    ASSERT_TRUE(pumpUntil([&] { return savedFrame().has_value(); }, 2000));
    const auto saved = *savedFrame();
    EXPECT_EQ(QRect(saved.x, saved.y, saved.width, saved.height), window.geometry());
    EXPECT_EQ(window.pos(), start + QPoint(-120, -180));

    // A move waits 250 ms, unless the panel hides first.
    const QPoint target = window.pos() + QPoint(30, 0);
    window.move(target);
    ASSERT_TRUE(pumpUntil([&] { return window.pos() == target; }));
    model->hideOverlay();
    EXPECT_EQ(savedFrame()->x, window.x());

    // A new window opens where the last one was left.
    controller.reset();
    controller = std::make_shared<OverlayController>(OverlayController::Dependencies{store, defaults, {}});
    makeModel();
    EXPECT_EQ(shown().geometry().topLeft(), QPoint(int(savedFrame()->x), int(savedFrame()->y)));
}

TEST_F(OverlayWindowTest, DraggingTheCardMovesThePanel)
{
    shots::CaptionFixture captions(*store);
    captions.final("Welcome to the park.", "歡迎來到公園。");
    auto& window = shown();
    ASSERT_GT(window.cardRect().height(), 48);
    const QPoint offset(-120, -80);
    struct Drag {
        const char* name;
        bool quick;  // press, moves and release before the panel handles the press
    };
    for (const auto& drag :
         {Drag{"stepwise, moved by the window manager", false}, Drag{"quick, press handled after the release", true}}) {
        SCOPED_TRACE(drag.name);
        const QPoint start = window.pos();
        // Above the bottom handle, away from the side ones.
        const QPoint grip = global(QPointF(window.cardRect().center().x(), window.cardRect().top() + 10));
        if (drag.quick) {
            xdotool(fmt::format("mousemove {} {} mousedown 1 mousemove {} {} mouseup 1", grip.x(), grip.y(),
                                grip.x() + offset.x(), grip.y() + offset.y()));
        } else {
            xdotool(fmt::format("mousemove {} {} mousedown 1", grip.x(), grip.y()));
            pumpFor(200);
            for (int step = 1; step <= 4; ++step) {
                xdotool(
                    fmt::format("mousemove {} {}", grip.x() + offset.x() * step / 4, grip.y() + offset.y() * step / 4));
                pumpFor(50);
            }
            xdotool("mouseup 1");
        }
        EXPECT_TRUE(pumpUntil([&] { return window.pos() == start + offset; }))
            << "at " << window.x() << "," << window.y() << " from " << start.x() << "," << start.y();
        EXPECT_TRUE(pumpUntil([&] { return savedFrame() && savedFrame()->x == window.x(); }, 2000));

        // The drag has ended: the window stays when the pointer moves on and clicks elsewhere.
        const QPoint away = global(QPointF(window.width() / 2.0, 10));
        xdotool(fmt::format("mousemove {} {} mousemove {} {} click 1", grip.x(), grip.y(), away.x(), away.y()));
        pumpFor(400);
        EXPECT_EQ(window.pos(), start + offset);
    }
}

TEST_F(OverlayWindowTest, HandleResizeSavesOnceAtReleaseAndLogsOnlyWhenAsked)
{
    (void)defaults->set("resizeDebugLog", true);
    controller.reset();
    controller = std::make_shared<OverlayController>(
        OverlayController::Dependencies{store, defaults, [this](const std::string& line) { log.push_back(line); }});
    makeModel();
    auto& window = shown();
    const QRect before = window.geometry();
    // Inside the card's rounded corner: without a compositor the window ends at its curve.
    const QPoint corner = global(window.cardRect().bottomRight() - QPointF(10, 6));
    xdotool(fmt::format("mousemove {} {} mousedown 1", corner.x(), corner.y()));
    ASSERT_TRUE(pumpUntil([&] { return window.resizeSessionActive(); }));
    xdotool(fmt::format("mousemove {} {}", corner.x() + 100, corner.y() + 60));
    ASSERT_TRUE(pumpUntil([&] { return window.geometry().size() == before.size() + QSize(100, 60); }))
        << window.width() << "x" << window.height();
    EXPECT_EQ(window.geometry().topLeft(), before.topLeft());
    EXPECT_FALSE(savedFrame()) << "nothing is saved during a handle session";
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return !window.resizeSessionActive(); }));
    ASSERT_TRUE(savedFrame());
    EXPECT_EQ(savedFrame()->width, before.width() + 100);
    EXPECT_EQ(savedFrame()->height, before.height() + 60);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().rfind("[resize] ", 0), 0u);
    EXPECT_NE(
        std::find_if(log.begin(), log.end(),
                     [](const std::string& l) { return l.starts_with("[resize] session begin zone=bottomRight"); }),
        log.end());

    // Hidden in the middle of a drag: the session ends with the hide.
    const QPoint left = global(QPointF(window.cardRect().left() + 4, window.cardRect().center().y()));
    xdotool(fmt::format("mousemove {} {} mousedown 1", left.x(), left.y()));
    ASSERT_TRUE(pumpUntil([&] { return window.resizeSessionActive(); }));
    model->hideOverlay();
    EXPECT_FALSE(window.resizeSessionActive());
    EXPECT_FALSE(window.hoverPollerRunning());
    xdotool("mouseup 1");
}

// A press where the person sees the card's left, right or bottom edge resizes the panel from that
// edge, and one inside the card moves it. The edge they see is the panel's own with the opaque
// backplate, which is black out to it; the card's without a compositor, which cuts the window to the
// card; over a compositor the card's, and its shadow around it out to the panel's edges.
class OverlayEdgeTest : public OverlayWindowTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::string windowManager() const override { return GetParam(); }
};

TEST_P(OverlayEdgeTest, APressOnTheVisibleEdgeResizesAndInsideTheCardMoves)
{
    (void)core::Preferences(defaults).saveOverlayFrame(core::OverlayFrame{160, 300, 900, 200});
    shots::CaptionFixture captions(*store);
    captions.final("Welcome to the park.", "歡迎來到公園。");
    captions.final("The fountain opens at nine every morning.", "噴泉每天早上九點開放。");
    auto& window = shown();
    const QRect start = window.geometry();
    ASSERT_GT(window.cardRect().height(), 72) << "a card this low has corners only at its sides";

    enum class Press { left, right, bottom, inside };
    struct Case {
        const char* where;
        Press press;
        // In panel coordinates, from the card and the panel's size.
        std::function<QPoint(QRectF card, QSize panel)> at;
    };
    const auto cardEdges = std::vector<Case>{
        {"the card's left edge", Press::left, [](QRectF c, QSize) { return QPoint(c.left(), c.center().y()); }},
        {"the card's right edge", Press::right,
         [](QRectF c, QSize) { return QPoint(std::ceil(c.right()) - 1, c.center().y()); }},
        {"the card's bottom edge", Press::bottom,
         [](QRectF c, QSize) { return QPoint(c.center().x(), std::ceil(c.bottom()) - 1); }},
    };
    const auto panelEdges = std::vector<Case>{
        {"the panel's left edge", Press::left, [](QRectF c, QSize) { return QPoint(0, c.center().y()); }},
        {"the panel's right edge", Press::right,
         [](QRectF c, QSize p) { return QPoint(p.width() - 1, c.center().y()); }},
        {"the panel's bottom edge", Press::bottom,
         [](QRectF c, QSize p) { return QPoint(c.center().x(), p.height() - 1); }},
    };
    const auto shadow = std::vector<Case>{
        {"the shadow left of the card", Press::left,
         [](QRectF c, QSize) { return QPoint(c.left() - 4, c.center().y()); }},
        {"the shadow right of the card", Press::right,
         [](QRectF c, QSize) { return QPoint(std::ceil(c.right()) + 3, c.center().y()); }},
        {"the shadow below the card", Press::bottom,
         [](QRectF c, QSize) { return QPoint(c.center().x(), std::ceil(c.bottom()) + 3); }},
    };
    const Case inside{"inside the card", Press::inside,
                      [](QRectF c, QSize) { return QPoint(c.center().x(), c.top() + 10); }};
    const Case aboveTheCard{"the opaque backplate above the card", Press::inside,
                            [](QRectF c, QSize p) { return QPoint(p.width() / 2, c.top() / 2); }};

    const auto run = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.where);
            window.setGeometry(start);
            ASSERT_TRUE(pumpUntil([&] { return window.geometry() == start && window.cardRect().height() > 72; }));
            pumpFor(100);
            const QPoint from = global(c.at(window.cardRect(), window.size()));
            const QPoint by = c.press == Press::left ? QPoint(-40, 0)
                : c.press == Press::right            ? QPoint(40, 0)
                : c.press == Press::bottom           ? QPoint(0, 30)
                                                     : QPoint(-60, -40);
            QRect expected = start;
            switch (c.press) {
            case Press::left: expected.setLeft(start.left() - 40); break;
            case Press::right: expected.setRight(start.right() + 40); break;
            case Press::bottom: expected.setBottom(start.bottom() + 30); break;
            case Press::inside: expected.translate(by); break;
            }
            xdotool(fmt::format("mousemove {} {} mousedown 1", from.x(), from.y()));
            pumpFor(200);
            for (int step = 1; step <= 4; ++step) {
                xdotool(fmt::format("mousemove {} {}", from.x() + by.x() * step / 4, from.y() + by.y() * step / 4));
                pumpFor(50);
            }
            xdotool("mouseup 1");
            EXPECT_TRUE(pumpUntil([&] { return window.geometry() == expected; }))
                << "pressed at " << from.x() - start.x() << "," << from.y() - start.y()
                << " of the panel: " << (window.geometry().size() != start.size() ? "resized" : "moved") << " to "
                << window.geometry().x() << "," << window.geometry().y() << " " << window.width() << "x"
                << window.height();
            ASSERT_TRUE(pumpUntil([&] { return !window.resizeSessionActive(); }));
        }
    };

    // The backplate off: the window cut to the card, or over a compositor the card and its shadow.
    if (GetParam() == "xfwm4") {
        EXPECT_EQ(window.surface(), CardSurface::translucent) << "xfwm4 composites nothing";
    }
    {
        SCOPED_TRACE(window.surface() == CardSurface::shaped ? "cut to the card" : "over a compositor");
        auto cases = cardEdges;
        if (window.surface() == CardSurface::translucent)
            cases.insert(cases.end(), shadow.begin(), shadow.end());
        cases.push_back(inside);
        run(cases);
    }
    {
        SCOPED_TRACE("the opaque backplate");
        model->setOverlayOpaqueFallback(true);
        ASSERT_TRUE(pumpUntil([&] { return window.surface() == CardSurface::opaque; }));
        auto cases = panelEdges;
        cases.push_back(inside);
        cases.push_back(aboveTheCard);
        run(cases);
    }
}

// openbox draws no shadows and composites nothing; xfwm4 composites by itself, as on xfce.
INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayEdgeTest, ::testing::Values("openbox", "xfwm4"));

TEST_F(OverlayWindowTest, NoResizeLinesWithoutTheDefault)
{
    auto& window = shown();
    EXPECT_TRUE(window.hoverPollerRunning());
    const QPoint corner = global(window.cardRect().bottomLeft() + QPointF(10, -6));
    xdotool(fmt::format("mousemove {} {}", corner.x(), corner.y()));
    ASSERT_TRUE(pumpUntil([&] { return window.hoverZone() == state::overlay::ResizeZone::bottomLeft; }));
    EXPECT_EQ(window.cursor().shape(), Qt::SizeBDiagCursor);
    xdotool(fmt::format("mousedown 1 mousemove {} {} mouseup 1", corner.x() - 10, corner.y() + 10));
    pumpFor(300);
    EXPECT_TRUE(log.empty());
}

TEST_F(OverlayWindowTest, CutTextsEndInAnEllipsis)
{
    (void)core::Preferences(defaults).saveOverlayFrame(core::OverlayFrame{100, 100, 960, 400});
    shots::CaptionFixture captions(*store);
    std::string translation;
    for (int i = 0; i < 20; ++i)
        translation += "一二三四五六七八九十";
    captions.final("source", translation);
    captions.speaking("and then " + std::string(400, 'y'));
    auto& window = shown();
    const auto& texts = window.cardLayout().texts;
    ASSERT_EQ(texts.size(), 3u) << "a volatile line limits the card to the newest segment";
    const std::pair<state::overlay::CardTextKind, qsizetype> cut[] = {{state::overlay::CardTextKind::translation, 4},
                                                                      {state::overlay::CardTextKind::volatileLine, 2}};
    for (const auto& [kind, lines] : cut) {
        const auto text = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.text.kind == kind; });
        ASSERT_NE(text, texts.end());
        EXPECT_EQ(text->lines.size(), lines);
        EXPECT_TRUE(text->lines.back().endsWith(QChar(0x2026))) << text->lines.back().toStdString();
        EXPECT_FALSE(text->lines.front().endsWith(QChar(0x2026)));
    }
    EXPECT_GE(window.cardRect().top(), 8);
}

}  // namespace
}  // namespace velmora::app
