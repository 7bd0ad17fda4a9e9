// The selection frame and the first-region picker on a private X server with openbox, checked
// through X itself: input shapes by xcb queries, pointer and keys by xdotool.

#include "platform/process/process_pipeline.hpp"
#include "platform/screen/displays.hpp"
#include "platform/x11/active_window.hpp"
#include "platform/x11/floating_window.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/windows/control_strip.hpp"
#include "screen/windows/region_picker.hpp"
#include "screen/windows/selection_frame_window.hpp"
#include "test_support/service.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace velmora::screen {
namespace {

namespace x11 = platform::x11;
using testing::commandOutput;
using testing::pumpFor;
using testing::pumpUntil;

// How long a step may take to reach the window manager and back on a loaded machine: a guard
// against a hung test, not a timing.
constexpr int mostWait = 20000;

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments; }

xcb_connection_t* connection() { return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection(); }

bool shapeHolds(std::uint32_t window, QPoint local)
{
    for (const auto& r : x11::shapeRectangles(connection(), window, x11::ShapeKind::input))
        if (QRect(r.x, r.y, r.width, r.height).contains(local))
            return true;
    return false;
}

// A window under the frame that counts the presses reaching it.
class PressCounter final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Counts the key presses that reach the application's event filters after the picker's.
class KeyCounter final : public QObject {
public:
    int escapes = 0;
    int others = 0;

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++(static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape ? escapes : others);
        return false;
    }
};

class SelectionWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testing::PrivateDesktop::isAvailable())
            return;
        desktop = new testing::PrivateDesktop(testing::PrivateXServer::Options{1280, 800, true});
        server = &desktop->server();
        static int argc = 1;
        static char name[] = "screen_windows_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    static void TearDownTestSuite()
    {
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
        xdotool("mousemove 1200 780");
    }

    void TearDown() override
    {
        frame.reset();
        if (server)
            server->stopCompositingManager();
        pumpFor(50);
    }

    // A 400 × 200 selection at (200, 300) on the whole display; its strip lies at y = 256.
    // With a compositor, as desktops run: without one the frame exists only where it draws, so
    // only its 2 px border would take the pointer.
    SelectionFrameWindow& shownFrame(std::optional<Rect> at = std::nullopt)
    {
        server->startCompositingManager();
        frame = std::make_shared<SelectionFrameWindowController>(at.value_or(selection), Rect{0, 0, 1280, 800});
        frame->onSelectionAdjusting = [this](const Rect& r) { adjusted.push_back(r); };
        frame->onSelectionCommitted = [this](const Rect& r) { committed.push_back(r); };
        frame->onSourcePreviewChange = [this](bool pressed) { previews.push_back(pressed); };
        frame->onStop = [this] { ++stops; };
        frame->show();
        auto& window = *frame->window();
        EXPECT_TRUE(pumpUntil([&] { return window.isVisible(); }));
        pumpFor(200);
        return window;
    }

    std::uint32_t frameWindow() const { return *frame->windowNumber(); }
    QPoint local(QPoint global) const { return frame->window()->mapFromGlobal(global); }

    static inline testing::PrivateXServer* server = nullptr;
    static inline testing::PrivateDesktop* desktop = nullptr;
    static inline QApplication* application = nullptr;

    const Rect selection{200, 300, 400, 200};
    std::shared_ptr<SelectionFrameWindowController> frame;
    std::vector<Rect> adjusted;
    std::vector<Rect> committed;
    std::vector<bool> previews;
    int stops = 0;
};

TEST_F(SelectionWindowsTest, FrameTakesThePointerOnlyInTheBandAndTheShownStrip)
{
    PressCounter below;
    below.setGeometry(0, 0, 1280, 800);
    below.show();
    // Mapped by the window manager, in its own time: only then can a click reach it. Asked of the
    // server, which is what the clicks below go through.
    const auto exposed = [](QWidget& widget) {
        auto* reply = xcb_get_window_attributes_reply(
            connection(), xcb_get_window_attributes(connection(), xcb_window_t(widget.winId())), nullptr);
        const bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    };
    ASSERT_TRUE(pumpUntil([&] { return exposed(below); }, mostWait))
        << "the window manager did not map the window below:\n"
        << commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK _NET_CLIENT_LIST; xwininfo -root -children");
    auto& window = shownFrame();
    ASSERT_TRUE(pumpUntil([&] { return exposed(window); }, mostWait));
    ASSERT_TRUE(frame->windowNumber().has_value());
    EXPECT_EQ(window.geometry(), QRect(186, 256, 428, 258));

    // The band on both sides of each edge, not the interior, not the hidden strip.
    EXPECT_TRUE(shapeHolds(frameWindow(), local({190, 400})));
    EXPECT_TRUE(shapeHolds(frameWindow(), local({212, 400})));
    EXPECT_TRUE(shapeHolds(frameWindow(), local({400, 510})));
    EXPECT_FALSE(shapeHolds(frameWindow(), local({400, 400})));
    EXPECT_FALSE(shapeHolds(frameWindow(), local({400, 270})));

    // A click inside the region reaches the window below; one on the band does not.
    xdotool("mousemove 400 400 click 1");
    EXPECT_TRUE(pumpUntil([&] { return below.presses == 1; }, mostWait));
    // The frame's release ends the click: a press that went below instead never commits.
    xdotool("mousemove 205 400 click 1");
    EXPECT_TRUE(pumpUntil([&] { return !committed.empty(); }, mostWait))
        << "a click on an edge commits the unchanged selection";
    EXPECT_EQ(below.presses, 1);
    EXPECT_EQ(committed.size(), 1u);
    EXPECT_TRUE(adjusted.empty());

    // Near the frame the strip shows and takes the pointer; leaving hides it again.
    ASSERT_TRUE(pumpUntil([&] { return window.showsControls(); }, mostWait));
    EXPECT_TRUE(shapeHolds(frameWindow(), local({400, 270})));
    EXPECT_FALSE(shapeHolds(frameWindow(), local({400, 400})));
    xdotool("mousemove 900 700");
    ASSERT_TRUE(pumpUntil([&] { return !window.showsControls(); }, mostWait));
    EXPECT_FALSE(shapeHolds(frameWindow(), local({400, 270})));
}

TEST_F(SelectionWindowsTest, AnEdgeDragReportsItsStepsAndOneCommit)
{
    auto& window = shownFrame();
    xdotool("mousemove 600 400");
    ASSERT_TRUE(pumpUntil([&] { return window.hoverZone() == SelectionFrameZone::right; }));
    xdotool("mousedown 1");
    pumpFor(100);
    xdotool("mousemove 650 410");
    pumpFor(100);
    xdotool("mousemove 700 420");
    ASSERT_TRUE(pumpUntil([&] { return !adjusted.empty() && adjusted.back().width == 500; }));
    EXPECT_TRUE(committed.empty());
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return !committed.empty(); }));
    pumpFor(200);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed.front(), (Rect{200, 300, 500, 200}));
    EXPECT_EQ(window.geometry(), QRect(186, 256, 528, 258));
}

TEST_F(SelectionWindowsTest, HidingMidDragCommitsAtTheNextPoll)
{
    auto& window = shownFrame();
    xdotool("mousemove 400 300");
    ASSERT_TRUE(pumpUntil([&] { return window.hoverZone() == SelectionFrameZone::top; }));
    xdotool("mousedown 1");
    pumpFor(100);
    xdotool("mousemove 400 260");
    ASSERT_TRUE(pumpUntil([&] { return !adjusted.empty(); }));
    frame->hide();
    ASSERT_TRUE(pumpUntil([&] { return committed.size() == 1; }));
    EXPECT_EQ(committed.front(), (Rect{200, 260, 400, 240}));
    xdotool("mouseup 1");
    pumpFor(200);
    EXPECT_EQ(committed.size(), 1u);
}

TEST_F(SelectionWindowsTest, TheEyeReportsPressReleaseAndDisappearance)
{
    auto& window = shownFrame();
    xdotool("mousemove 400 290");
    ASSERT_TRUE(pumpUntil([&] { return window.showsControls(); }));
    pumpFor(200);
    auto* eye = window.strip()->findChild<QToolButton*>("screenTranslation.viewOriginalText");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->accessibleName().toStdString(), "按住檢視原文");
    EXPECT_EQ(eye->toolTip().toStdString(), "按住檢視原文");
    auto* reselect = window.strip()->findChild<QToolButton*>("screenTranslation.reselect");
    auto* stop = window.strip()->findChild<QToolButton*>("screenTranslation.stop");
    ASSERT_NE(reselect, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(reselect->text().toStdString(), "重新框選");
    EXPECT_EQ(stop->text().toStdString(), "停止畫面翻譯");
    for (auto* button : {eye, reselect, stop})
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();

    const QPoint centre = eye->mapToGlobal(eye->rect().center());
    xdotool(fmt::format("mousemove {} {} mousedown 1", centre.x(), centre.y()));
    ASSERT_TRUE(pumpUntil([&] { return previews.size() == 1; }));
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return previews.size() == 2; }));
    xdotool("mousemove 900 700");
    ASSERT_TRUE(pumpUntil([&] { return !window.showsControls(); }));
    pumpFor(100);
    EXPECT_EQ(previews, (std::vector<bool>{true, false, false}));

    // The stop button, and nothing moved the region.
    xdotool("mousemove 400 290");
    ASSERT_TRUE(pumpUntil([&] { return window.showsControls(); }));
    pumpFor(100);
    const QPoint stopCentre = stop->mapToGlobal(stop->rect().center());
    xdotool(fmt::format("mousemove {} {} click 1", stopCentre.x(), stopCentre.y()));
    ASSERT_TRUE(pumpUntil([&] { return stops == 1; }));
    EXPECT_TRUE(committed.empty());
}

// Over the smallest region the strip grows to hold its buttons: no text is cut short.
TEST_F(SelectionWindowsTest, TheStripsButtonTextsAreWholeOverTheSmallestRegion)
{
    auto& window = shownFrame(Rect{500, 300, 240, 120});
    xdotool("mousemove 600 290");
    ASSERT_TRUE(pumpUntil([&] { return window.showsControls(); }));
    pumpFor(100);
    for (const char* name : {"screenTranslation.reselect", "screenTranslation.stop"}) {
        auto* button = window.strip()->findChild<QToolButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_GE(button->width(), button->sizeHint().width()) << name << " is cut short";
    }
    const QRect strip(window.strip()->mapToGlobal(QPoint(0, 0)), window.strip()->size());
    EXPECT_EQ(strip.right() + 1, 740) << "the buttons left the region's right edge";
}

TEST_F(SelectionWindowsTest, TheStripsHandleMovesTheRegionWithinTheDisplay)
{
    auto& window = shownFrame();
    xdotool("mousemove 230 270");
    ASSERT_TRUE(pumpUntil([&] { return window.hoverZone() == SelectionFrameZone::move; }));
    xdotool("mousedown 1");
    pumpFor(100);
    xdotool("mousemove 100 200");
    ASSERT_TRUE(pumpUntil([&] { return !adjusted.empty() && adjusted.back().x == 70; }));
    EXPECT_EQ(adjusted.back(), (Rect{70, 230, 400, 200}));
    xdotool("mousemove 1270 790");
    ASSERT_TRUE(pumpUntil([&] { return adjusted.back().x == 880; }));
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return committed.size() == 1; }));
    // Stopped at the display's right and bottom edges.
    EXPECT_EQ(committed.front(), (Rect{880, 600, 400, 200}));
}

class PickerTest : public SelectionWindowsTest {
protected:
    std::uint32_t outputID() const { return platform::screen::listDisplays().at(0).id; }
};

TEST_F(PickerTest, ADragCommitsDisplayLocalWithItsDisplayAndEscapeCancelsWithoutGoingFurther)
{
    const auto displays = RegionPickerController::currentDisplays();
    ASSERT_EQ(displays.size(), 1u) << "Qt's screen matches the server's output by name";
    EXPECT_EQ(displays.front().displayID, outputID());

    KeyCounter keys;
    application->installEventFilter(&keys);
    auto picker = std::make_shared<RegionPickerController>(displays);
    std::vector<std::pair<Rect, std::uint32_t>> commits;
    int cancels = 0;
    picker->onCommit = [&](const Rect& r, std::uint32_t display) { commits.emplace_back(r, display); };
    picker->onCancel = [&] { ++cancels; };
    picker->present();
    auto* panel = picker->panels().at(0);
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible() && panel->geometry() == QRect(0, 0, 1280, 800); }));
    ASSERT_TRUE(pumpUntil([&] { return x11::activeWindow(connection(), 0) == std::uint32_t(panel->winId()); }));
    pumpFor(200);

    xdotool("mousemove 300 200 mousedown 1");
    pumpFor(100);
    xdotool("mousemove 500 350");
    pumpFor(100);
    xdotool("mousemove 700 500 mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return commits.size() == 1; }));
    EXPECT_EQ(commits.front().first, (Rect{300, 200, 400, 300}));
    EXPECT_EQ(commits.front().second, outputID());
    // A click 100 px from the right edge: 240 × 120 above the click, ending at that edge.
    xdotool("mousemove 1180 600 click 1");
    ASSERT_TRUE(pumpUntil([&] { return commits.size() == 2; }));
    EXPECT_EQ(commits.back().first, (Rect{1040, 480, 240, 120}));

    xdotool("key Escape");
    ASSERT_TRUE(pumpUntil([&] { return cancels == 1; }));
    xdotool("key a");
    ASSERT_TRUE(pumpUntil([&] { return keys.others >= 1; }));
    EXPECT_EQ(keys.escapes, 0) << "Escape went on past the picker";
    EXPECT_EQ(cancels, 1);

    picker->dismiss();
    pumpFor(200);
    EXPECT_FALSE(panel->isVisible());
    // Dismissed, the picker no longer takes Escape.
    application->removeEventFilter(&keys);
    picker.reset();
    pumpFor(50);
}

TEST_F(PickerTest, DismissingGivesTheFocusBackToTheWindowActiveBefore)
{
    if (std::system("command -v xmessage >/dev/null") != 0) {
        VELMORA_REQUIRE_SERVICE("needs xmessage for a window of another program");
    }
    const std::string path = commandOutput("command -v xmessage");
    const platform::process::ProcessCommand message{path.substr(0, path.find('\n')),
                                                    {"-name", "velmoraPrevious", "another program"}};
    const std::string environment[] = {"DISPLAY=" + server->displayName()};
    platform::process::ProcessPipeline other(std::span(&message, 1), std::span(environment));
    std::string found;
    ASSERT_TRUE(pumpUntil([&] {
        found = commandOutput("xdotool search --classname velmoraPrevious");
        return !found.empty();
    }));
    const auto otherWindow = static_cast<std::uint32_t>(std::stoul(found.substr(0, found.find('\n'))));
    xdotool(fmt::format("windowactivate --sync {}", otherWindow));
    ASSERT_TRUE(pumpUntil([&] { return x11::activeWindow(connection(), 0) == otherWindow; }));

    auto picker = std::make_shared<RegionPickerController>(RegionPickerController::currentDisplays());
    picker->present();
    auto* panel = picker->panels().at(0);
    ASSERT_TRUE(pumpUntil([&] { return x11::activeWindow(connection(), 0) == std::uint32_t(panel->winId()); }));
    EXPECT_EQ(picker->previousWindow(), otherWindow);
    picker->dismiss();
    EXPECT_TRUE(pumpUntil([&] { return x11::activeWindow(connection(), 0) == otherWindow; }));
    picker.reset();
    pumpFor(50);
}

TEST_F(PickerTest, WithoutACompositorEachPanelPaintsItsScreenAsGrabbed)
{
    auto picker = std::make_shared<RegionPickerController>(RegionPickerController::currentDisplays());
    picker->present();
    auto* panel = picker->panels().at(0);
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible(); }));
    pumpFor(200);
    // No compositor runs: the panel shows the screen (Xvfb's black root) dimmed, not see-through.
    const QImage shown = panel->grab().toImage();
    EXPECT_EQ(shown.pixelColor(640, 400).alpha(), 255);
    picker->dismiss();
    picker.reset();
    pumpFor(50);
}

}  // namespace
}  // namespace velmora::screen
