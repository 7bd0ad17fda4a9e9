// The display directory while the X server's displays change under a running Qt application: a
// private Xvfb resized and given monitors through RandR, as a settings panel or a newly plugged
// screen would. Qt runs at a scale factor of 2, so that the pixel scales read back differ from
// the defaults (1 for an unknown output).

#include "platform/screen/displays.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/windows/qt_display_directory.hpp"
#include "test_support/service.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::screen {
namespace {

using testing::PrivateXServer;

// A change reaches Qt over several X events; a loaded machine may take seconds.
bool waitFor(const std::function<bool()>& done) { return testing::pumpUntil(done, 10000); }

// Qt raises the signals of one change over several events: whatever follows the first is
// delivered within this time on an idle server.
void settle() { testing::pumpFor(500); }

QScreen* screenNamed(const char* name)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == QLatin1String(name))
            return screen;
    return nullptr;
}

// The display signals as Qt raises them, counted by name, for screens added later too: what the
// directory's observer must hear, one call each.
class QtDisplaySignals {
public:
    QtDisplaySignals()
    {
        QObject::connect(qGuiApp, &QGuiApplication::screenAdded, &context_, [this](QScreen* screen) {
            ++counts_["screenAdded"];
            watch(screen);
        });
        QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, &context_, [this] { ++counts_["screenRemoved"]; });
        QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, &context_,
                         [this] { ++counts_["primaryScreenChanged"]; });
        for (QScreen* screen : QGuiApplication::screens())
            watch(screen);
    }

    int count(const std::string& name) const
    {
        const auto found = counts_.find(name);
        return found == counts_.end() ? 0 : found->second;
    }

    int total() const
    {
        int sum = 0;
        for (const auto& [name, count] : counts_)
            sum += count;
        return sum;
    }

    std::string text() const
    {
        std::string text = "Qt raised:";
        for (const auto& [name, count] : counts_)
            text += " " + name + " ×" + std::to_string(count);
        return text;
    }

private:
    void watch(QScreen* screen)
    {
        QObject::connect(screen, &QScreen::geometryChanged, &context_, [this] { ++counts_["geometryChanged"]; });
        QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, &context_,
                         [this] { ++counts_["logicalDotsPerInchChanged"]; });
        QObject::connect(screen, &QScreen::physicalDotsPerInchChanged, &context_,
                         [this] { ++counts_["physicalDotsPerInchChanged"]; });
    }

    std::map<std::string, int> counts_;
    QObject context_;
};

class DisplayChangesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!PrivateXServer::isAvailable())
            return;
        server = new PrivateXServer(PrivateXServer::Options{1280, 800, true});
        ::setenv("DISPLAY", server->displayName().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_SCALE_FACTOR", "2", 1);
        static int argc = 1;
        static char name[] = "screen_display_changes_tests";
        static char* argv[] = {name, nullptr};
        application = new QGuiApplication(argc, argv);
    }

    static void TearDownTestSuite()
    {
        delete application;
        application = nullptr;
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("needs Xvfb");
        }
        const auto listed = platform::screen::listDisplays();
        ASSERT_EQ(listed.size(), 1u);
        display = listed.front();
        // Every test leaves the server as it found it: one 1280 × 800 output, 640 × 400 to Qt.
        ASSERT_EQ(display.bounds, (platform::screen::PixelRect{0, 0, 1280, 800}));
        ASSERT_EQ(QGuiApplication::screens().size(), 1);
    }

    // Resizes the server and waits until the Qt screen named after the output has taken the size.
    static void resizeTo(int width, int height)
    {
        server->resize(width, height);
        ASSERT_TRUE(waitFor([&] {
            const QScreen* screen = screenNamed("screen");
            return screen && screen->geometry().size() == QSize(width / 2, height / 2);
        })) << "Qt did not see the screen become "
            << width << " × " << height;
        settle();
    }

    static inline PrivateXServer* server = nullptr;
    static inline QGuiApplication* application = nullptr;
    platform::screen::DisplayInfo display;
};

TEST_F(DisplayChangesTest, AResizeReachesTheObserverOncePerQtSignalWithTheNewFrameAlreadyInPlace)
{
    QtDisplayDirectory displays;
    const auto scaleOf = displays.scaleOf();
    std::vector<std::optional<Rect>> framesSeen;
    displays.setOnParametersChanged([&] { framesSeen.push_back(displays.screenFrame(display.id)); });
    int callsToAGoneDirectory = 0;
    {
        QtDisplayDirectory gone;
        gone.setOnParametersChanged([&] { ++callsToAGoneDirectory; });
    }

    // Shrunk, then back to the size the other tests expect. Qt's frames are in logical pixels.
    const struct {
        int width, height;
        Rect frame;
    } steps[] = {{1024, 768, {0, 0, 512, 384}}, {1280, 800, {0, 0, 640, 400}}};
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + " × " + std::to_string(step.height));
        framesSeen.clear();
        const QtDisplaySignals qt;
        ASSERT_NO_FATAL_FAILURE(resizeTo(step.width, step.height));
        SCOPED_TRACE(qt.text());

        // Qt 6.4 raises geometryChanged, physicalDotsPerInchChanged and logicalDotsPerInchChanged
        // (the last although the value stays 96) for one resize: one call for each.
        EXPECT_EQ(qt.count("geometryChanged"), 1);
        EXPECT_EQ(int(framesSeen.size()), qt.total());
        for (const auto& frame : framesSeen)
            EXPECT_EQ(frame, step.frame) << "an observer call saw the display before the change";
        EXPECT_EQ(displays.screenFrame(display.id), step.frame);
        EXPECT_EQ(displays.geometry(display.id),
                  (ScreenDisplayGeometry{Rect{0, 0, step.frame.width, step.frame.height}, step.frame, 2.0}));
        EXPECT_EQ(scaleOf(display.connector), 2.0);
    }
    EXPECT_EQ(callsToAGoneDirectory, 0);
}

TEST_F(DisplayChangesTest, IdentitiesAreThoseOfTheLastScreenChangeNotAQueryPerQuestion)
{
    int queries = 0;
    bool failing = false;
    QtDisplayDirectory displays([&] {
        ++queries;
        if (failing)
            throw platform::screen::ScreenPlatformError(platform::screen::ScreenPlatformErrorCode::noDisplay);
        return platform::screen::listDisplays();
    });
    // Every region save and activation asks: none opens a connection of its own.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(displays.uuidForDisplay(display.id), display.uuid);
        EXPECT_EQ(displays.displayForUUID(display.uuid), display.id);
    }
    EXPECT_EQ(queries, 1);
    // A screen change reads them again; a list that cannot be read then keeps the last one.
    failing = true;
    ASSERT_NO_FATAL_FAILURE(resizeTo(1024, 768));
    EXPECT_GT(queries, 1);
    EXPECT_EQ(displays.uuidForDisplay(display.id), display.uuid);
    failing = false;
    ASSERT_NO_FATAL_FAILURE(resizeTo(1280, 800));
    const int afterChanges = queries;
    EXPECT_EQ(displays.displayForUUID(display.uuid), display.id);
    EXPECT_EQ(displays.displayForUUID("00000000-0000-4000-8000-000000000000"), std::nullopt);
    EXPECT_EQ(queries, afterChanges);
}

TEST_F(DisplayChangesTest, AMonitorAddedAndRemovedReachesTheObserverAndTheScales)
{
    QtDisplayDirectory displays;
    const auto scaleOf = displays.scaleOf();
    int calls = 0;
    displays.setOnParametersChanged([&] { ++calls; });

    // A primary monitor over the left half: Qt adds a screen for it and makes it primary, and on
    // removal gives the primary role back before it drops the screen. Neither step moves or
    // rescales a screen.
    const struct {
        const char* what;
        std::function<void()> change;
        const char* primary;
        bool leftListed;
        int added, removed;
        double scaleOfLeft;  // 1 once the screen is gone: an unknown output
    } steps[] = {
        {"added",
         [] {
             server->addMonitor({"Left", 0, 0, 640, 800, true});
         },
         "Left", true, 1, 0, 2.0},
        {"removed", [] { server->removeMonitor("Left"); }, "screen", false, 0, 1, 1.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        calls = 0;
        const QtDisplaySignals qt;
        step.change();
        ASSERT_TRUE(waitFor([&] {
            return QGuiApplication::primaryScreen()->name() == QLatin1String(step.primary) &&
                (screenNamed("Left") != nullptr) == step.leftListed;
        }));
        settle();
        SCOPED_TRACE(qt.text());

        EXPECT_EQ(qt.count("screenAdded"), step.added);
        EXPECT_EQ(qt.count("screenRemoved"), step.removed);
        EXPECT_EQ(qt.count("primaryScreenChanged"), 1);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(calls, qt.total());
        EXPECT_EQ(scaleOf("Left"), step.scaleOfLeft);
        // The output itself is still there, unchanged.
        EXPECT_EQ(displays.geometry(display.id), (ScreenDisplayGeometry{{0, 0, 640, 400}, {0, 0, 640, 400}, 2.0}));
    }
}

TEST_F(DisplayChangesTest, AScreenQtMakesAfterTheDirectoryIsWatchedToo)
{
    QtDisplayDirectory displays;
    int calls = 0;
    displays.setOnParametersChanged([&] { ++calls; });

    // A monitor that lists the output takes the place of the output's own one; once it is removed,
    // Qt makes a new screen for the output.
    const QPointer<QScreen> original = screenNamed("screen");
    server->addMonitor({"Whole", 0, 0, 1280, 800, false, true});
    ASSERT_TRUE(waitFor([] { return screenNamed("Whole") != nullptr && screenNamed("screen") == nullptr; }));
    server->removeMonitor("Whole");
    ASSERT_TRUE(waitFor([] { return screenNamed("Whole") == nullptr && screenNamed("screen") != nullptr; }));
    settle();
    ASSERT_TRUE(original.isNull());
    ASSERT_EQ(displays.screenFrame(display.id), (Rect{0, 0, 640, 400}));

    calls = 0;
    {
        const QtDisplaySignals qt;
        ASSERT_NO_FATAL_FAILURE(resizeTo(1024, 768));
        SCOPED_TRACE(qt.text());
        EXPECT_EQ(qt.count("geometryChanged"), 1);
        EXPECT_EQ(calls, qt.total());
        EXPECT_EQ(displays.geometry(display.id), (ScreenDisplayGeometry{{0, 0, 512, 384}, {0, 0, 512, 384}, 2.0}));
    }
    resizeTo(1280, 800);
}

}  // namespace
}  // namespace velmora::screen
