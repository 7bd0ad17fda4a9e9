// The shell's windows on an X server and openbox of the program's own: the menu-bar label's text
// and icon, where the panel goes, the window registry, and the shell with and without a tray host
// over a composition root in temporary folders. One live run: the root as the application builds
// it, English speech played into the test script's Pulse sink, captions and Spanish translations
// on the overlay.

#include "test_display_application.hpp"
#include "app/overlay/overlay_controller.hpp"
#include "app/shell/application_shell.hpp"
#include "app/shell/menu_bar_label.hpp"
#include "app/shell/panel_host.hpp"
#include "app/shell/tray_icon_art.hpp"
#include "app/shell/window_registry.hpp"

#include "core/preferences/preferences.hpp"
#include "dbus/private_bus.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace velmora::app {
namespace {

// The windows' tests run on an X server and window manager of this program's own: the panel
// hides when another program takes the activation, as windows of tests running beside it on a
// shared display would.
std::unique_ptr<velmora::testing::PrivateDesktop> desktop;
QApplication* shellApplication = nullptr;

// Started by the first test that needs it; none without Xvfb and openbox.
QApplication* displayApplication()
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (velmora::testing::PrivateDesktop::isAvailable()) {
            desktop = std::make_unique<velmora::testing::PrivateDesktop>(
                velmora::testing::PrivateXServer::Options{1920, 1080, true});
            static char name[] = "app_shell_tests";
            shellApplication = testing::applicationOnTestDisplay(name);
        }
    }
    return shellApplication;
}

#define VELMORA_REQUIRE_DISPLAY()                                                                                      \
    if (displayApplication() == nullptr) {                                                                             \
        VELMORA_REQUIRE_SERVICE("needs Xvfb, openbox, xdotool and xprop for a desktop of its own");                    \
    }

// Where a top-level window stands as the X server has it: the window manager's frame around it,
// which a frameless window fills.
QRect frameOnServer(const QWidget& widget)
{
    xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    auto window = static_cast<xcb_window_t>(widget.winId());
    for (;;) {
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        if (tree == nullptr)
            return {};
        const xcb_window_t parent = tree->parent;
        const bool top = parent == tree->root || parent == XCB_NONE;
        std::free(tree);
        if (top)
            break;
        window = parent;
    }
    auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (geometry == nullptr)
        return {};
    const int border = 2 * geometry->border_width;
    const QRect frame(geometry->x, geometry->y, geometry->width + border, geometry->height + border);
    std::free(geometry);
    return frame;
}

void settleQt(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

TEST(MenuBarLabelTest, TextNamesTheUpdateAndItsVersion)
{
    struct Case {
        MenuBarLabel label;
        std::string text;
    };
    const std::vector<Case> cases{
        {{false, std::nullopt}, "Velmora"},
        {{false, "2.1.0"}, "Velmora"},
        {{true, "2.1.0"}, "Velmora，有可用更新 2.1.0"},
        {{true, std::nullopt}, "Velmora，有可用更新"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(menuBarLabelText(c.label), c.text);
}

TEST(MenuBarLabelTest, TheDotIsDrawnOnlyWithAnUpdateAtTheTopRight)
{
    VELMORA_REQUIRE_DISPLAY();
    for (const qreal ratio : {1.0, 2.0}) {
        const QImage plain = drawCaptionsBubble(22, ratio, false, Qt::black).toImage();
        const QImage dotted = drawCaptionsBubble(22, ratio, true, Qt::black).toImage();
        // The dot's centre: (20 - 4 + 1.5 + 2, 3 - 1.5 + 2) in a 22-unit box.
        const QPoint centre(static_cast<int>(19.5 * ratio), static_cast<int>(3.5 * ratio));
        EXPECT_EQ(qAlpha(plain.pixel(centre)), 0) << ratio;
        EXPECT_GT(qAlpha(dotted.pixel(centre)), 200) << ratio;
        // The bubble itself is drawn in both.
        const QPoint body(static_cast<int>(4 * ratio), static_cast<int>(12 * ratio));
        EXPECT_GT(qAlpha(plain.pixel(body)), 200) << ratio;
    }
}

TEST(PanelPositionTest, AgainstTheIconClampedToTheAvailableArea)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(300, 400);
    struct Case {
        const char* what;
        QRect icon;
        QPoint expected;
    };
    const std::vector<Case> cases{
        {"top bar: centred below", {1000, 0, 24, 24}, {862, 24}},
        {"top right corner: kept on screen", {1900, 0, 20, 24}, {1620, 24}},
        {"bottom bar: above", {1000, 1056, 24, 24}, {862, 656}},
        {"bottom left corner", {0, 1056, 24, 24}, {0, 656}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panelPosition(c.icon, screen, screen, panel, QPoint(5, 5)), c.expected) << c.what;
    // A panel taller than the area stays at its top.
    EXPECT_EQ(panelPosition({100, 0, 24, 24}, {0, 0, 800, 300}, {0, 0, 800, 300}, panel, {}).y(), 0);
}

// A StatusNotifier tray's icon has no place on screen: the panel goes where the desktop's panel is.
TEST(PanelPositionTest, WithoutAnIconPlaceByTheTraysEdge)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(300, 400);
    struct Case {
        const char* what;
        QRect available;
        std::optional<QPoint> click;
        QPoint expected;
    };
    const std::vector<Case> cases{
        {"clicked on a bottom panel: on its edge at the click", {0, 0, 1920, 1052}, QPoint(1500, 1066), {1350, 652}},
        {"clicked on a top bar, near its end", {0, 28, 1920, 1052}, QPoint(1800, 10), {1620, 28}},
        {"clicked on a left panel", {48, 0, 1872, 1080}, QPoint(20, 500), {48, 300}},
        {"a launch, a bottom panel: its right end", {0, 0, 1920, 1052}, std::nullopt, {1620, 652}},
        {"a launch, a top bar: its right end", {0, 28, 1920, 1052}, std::nullopt, {1620, 28}},
        {"a launch, a right panel: its bottom end", {0, 0, 1872, 1080}, std::nullopt, {1572, 680}},
        {"a launch, the bottom panel the larger of two", {0, 24, 1920, 1008}, std::nullopt, {1620, 632}},
        {"a launch, no panel: the top right corner", screen, std::nullopt, {1620, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panelPosition({}, screen, c.available, panel, c.click), c.expected) << c.what;
}

TEST(WindowRegistryTest, OpensOnceBringsForwardAndMakesANewOneAfterClose)
{
    VELMORA_REQUIRE_DISPLAY();
    WindowRegistry registry;
    int made = 0;
    registry.setFactory("about", [&made] {
        ++made;
        return new QLabel(QStringLiteral("about"));
    });
    QWidget* first = registry.open("about");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("關於Velmora"));
    EXPECT_EQ(first->size(), QSize(420, 280));
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(registry.open("about"), first);
    EXPECT_EQ(made, 1);

    first->close();
    settleQt();
    EXPECT_EQ(registry.window("about"), nullptr);
    QWidget* second = registry.open("about");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(made, 2);
    second->close();
    settleQt();

    // No factory yet, and an unknown id: nothing opens.
    EXPECT_EQ(registry.open("model-settings"), nullptr);
    EXPECT_EQ(registry.open("nowhere"), nullptr);
}

TEST(WindowRegistryTest, EightScenesWithTheirTitlesAndSizes)
{
    struct Scene {
        std::string id;
        QString title;
        QSize size;
    };
    const std::vector<Scene> expected{
        {"settings", QStringLiteral("設定"), {640, 540}},
        {"history", QStringLiteral("歷史記錄"), {560, 520}},
        {"model-settings", QStringLiteral("模型設定"), {580, 480}},
        {"about", QStringLiteral("關於Velmora"), {420, 280}},
        {"help", QStringLiteral("說明"), {460, 620}},
        {"release-notes", QStringLiteral("改版資訊"), {520, 620}},
        {"report-issue", QStringLiteral("問題回報"), {620, 620}},
        {"update", QStringLiteral("軟體更新"), {420, 200}},
    };
    ASSERT_EQ(windowScenes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& scene = windowScenes()[i];
        EXPECT_EQ(scene.id, expected[i].id);
        EXPECT_EQ(scene.title, expected[i].title) << expected[i].id;
        EXPECT_EQ(scene.defaultSize, expected[i].size) << expected[i].id;
    }
}

class FixedUpdates final : public UpdatePresence {
public:
    std::optional<Unhandled> unhandled;
    std::function<void()> onChange;
    std::optional<Unhandled> unhandledUpdate() const override { return unhandled; }
    void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }
};

class ApplicationShellTest : public ::testing::Test {
protected:
    ApplicationShellTest()
    {
        // Before the fixture's own windows' objects.
        (void)displayApplication();
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });
    }

    ~ApplicationShellTest() override
    {
        // A language catalog query still running on the provider's own pool would resume on the
        // pools joined below: a refresh joins the one in flight, and none is left afterwards.
        if (root && root->appState()->language()) {
            try {
                main.run(root->appState()->language()->refreshLanguageCatalog());
            } catch (...) {
            }
        }
        shell.reset();
        overlay.reset();
        root.reset();
        settleQt();
        (void)main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // `withOverlay`: the overlay controller wired as the application's main wires it.
    void build(bool trayAvailable, bool withOverlay = false)
    {
        trayNow = trayAvailable;
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::under(dir.path());
        options.keychainBackend = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        options.seams.updateCoordinator = [this](CompositionRoot&) { return updates; };
        auto deferred = std::make_shared<DeferredOverlay>();
        if (withOverlay)
            options.overlay = deferred;
        root = CompositionRoot::build(std::move(options));
        if (withOverlay) {
            overlay = std::make_shared<OverlayController>(OverlayController::Dependencies{
                .store = std::shared_ptr<pipeline::CaptionStore>(std::shared_ptr<void>(), &root->captionStore()),
                .defaults = root->defaults(),
                .log = {}});
            overlay->attach(root->appState()->modelPointer());
            deferred->target = overlay;
        }
        shell =
            std::make_unique<ApplicationShell>(ApplicationShell::Options{.root = root.get(),
                                                                         .leaveLoop =
                                                                             [this](int status) {
                                                                                 leftWith = status;
                                                                                 ++leaves;
                                                                             },
                                                                         .trayAvailable = [this] { return trayNow; },
                                                                         .updateWindows = updateWindows});
        settleQt();
    }

    TempDir dir;
    // Before the services, whose threads may log until they are gone.
    LogCapture logs;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::shared_ptr<FixedUpdates> updates = std::make_shared<FixedUpdates>();
    std::shared_ptr<ui::QtUpdateWindowPresenter> updateWindows = std::make_shared<ui::QtUpdateWindowPresenter>();
    std::unique_ptr<CompositionRoot> root;
    std::shared_ptr<OverlayController> overlay;
    std::unique_ptr<ApplicationShell> shell;
    std::optional<int> leftWith;
    int leaves = 0;
    // Whether the shell is told a tray exists; a test changes it and tells the shell.
    bool trayNow = false;
};

TEST_F(ApplicationShellTest, WithoutATrayThePanelOpensAsAWindowAndClosingItQuits)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    EXPECT_EQ(shell->tray(), nullptr);
    QWidget* window = shell->panelWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmora"));
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);

    window->close();
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return leftWith.has_value();
    }));
    EXPECT_EQ(*leftWith, 0);
}

// A tray that comes after the start gets the icon; the panel window then goes to it when closed
// instead of quitting. A tray that goes takes the icon with it, and the panel is a window again,
// whose close quits.
TEST_F(ApplicationShellTest, TheTrayThatComesAndGoesTakesThePanelAndGivesItBack)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    QWidget* window = shell->panelWindow();
    ASSERT_NE(window, nullptr);
    QPointer<QWidget> panel = window->findChild<QWidget*>(QStringLiteral("control"));
    ASSERT_NE(panel, nullptr);

    trayNow = true;
    shell->trayChanged();
    ASSERT_NE(shell->tray(), nullptr);
    EXPECT_TRUE(shell->tray()->isVisible());
    // The window on screen stays until the person closes it.
    EXPECT_EQ(shell->panelWindow(), window);
    EXPECT_TRUE(window->isVisible());
    window->close();
    settleQt();
    EXPECT_EQ(leaves, 0) << "closing the window quit although the tray holds the icon";
    EXPECT_EQ(shell->panelWindow(), nullptr);
    ASSERT_NE(shell->panelHost(), nullptr);
    EXPECT_EQ(shell->panelHost()->content(), panel.data());
    shell->showPanel();
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return shell->panelHost()->isVisible();
    }));

    trayNow = false;
    shell->trayChanged();
    settleQt();
    EXPECT_EQ(shell->tray(), nullptr);
    EXPECT_EQ(shell->panelHost(), nullptr);
    window = shell->panelWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmora"));
    ASSERT_NE(panel, nullptr) << "the panel was destroyed on the way";
    EXPECT_EQ(panel->window(), window);
    window->close();
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return leftWith.has_value();
    }));
    EXPECT_EQ(*leftWith, 0);
}

TEST_F(ApplicationShellTest, TheTrayIconCarriesTheLabelAndTogglesAFramelessToolPanel)
{
    VELMORA_REQUIRE_DISPLAY();
    build(true);
    ASSERT_NE(shell->tray(), nullptr);
    EXPECT_EQ(shell->panelWindow(), nullptr);
    ASSERT_NE(shell->panelHost(), nullptr);
    // The control panel over the root's services, with the root's source picker in its place.
    QWidget* panel = shell->panelHost()->content();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), QStringLiteral("control"));
    EXPECT_NE(panel->findChild<QWidget*>(QStringLiteral("control.sourcePickerContainer")), nullptr);
    EXPECT_EQ(shell->tray()->objectName(), QStringLiteral("menuBar.label"));
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora"));

    updates->unhandled = UpdatePresence::Unhandled{"2.1.0"};
    updates->onChange();
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora，有可用更新 2.1.0"));
    updates->unhandled = UpdatePresence::Unhandled{std::nullopt};
    updates->onChange();
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora，有可用更新"));
    updates->unhandled.reset();
    updates->onChange();
    EXPECT_EQ(shell->tray()->toolTip(), QStringLiteral("Velmora"));

    auto* host = shell->panelHost();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(host->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_FALSE(host->isVisible());
    host->toggle(QRect(1000, 0, 24, 24), QPoint(1010, 10));
    settleQt();
    EXPECT_TRUE(host->isVisible());
    host->toggle(QRect(1000, 0, 24, 24), QPoint(1010, 10));
    EXPECT_FALSE(host->isVisible());
}

// The panel never extends past its screen's available area: shown against a tray icon low on the
// screen and growing while shown (a long failure, a status message, the report button), it stays
// within the area, against the icon, and its footer stays reachable (in view, or scrolled to).
TEST_F(ApplicationShellTest, ThePanelStaysWithinTheScreenWhateverItsHeight)
{
    VELMORA_REQUIRE_DISPLAY();
    build(true);
    auto* host = shell->panelHost();
    ASSERT_NE(host, nullptr);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QRect icon(area.right() - 60, area.bottom() - 25, 24, 24);
    auto& model = root->appState()->model();

    // The window manager places and sizes the window in its own time: wait until the window stands
    // where the step puts it (within the area, and `placed` if given) before looking. Where it
    // stands is asked of the X server: Qt's own record may lag behind it.
    const auto within = [&](const char* what, const std::function<bool(const QRect&)>& placed = {}) {
        (void)main.runUntil(
            [&] {
                settleQt();
                const QRect frame = frameOnServer(*host);
                return area.contains(frame) && (!placed || placed(frame));
            },
            std::chrono::seconds(20));
        const QRect frame = frameOnServer(*host);
        EXPECT_TRUE(area.contains(frame) && (!placed || placed(frame)))
            << what << ": " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // The footer: within the panel once scrolled into view.
        auto* scroll = host->findChild<QScrollArea*>();
        // Only a panel that takes the whole height scrolls.
        if (scroll != nullptr && host->height() < area.height()) {
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << what << ": " << host->height();
        }
        for (const char* name : {"control.settings", "control.history", "control.more"}) {
            auto* button = host->findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_NE(button, nullptr) << name;
            if (scroll != nullptr)
                scroll->ensureWidgetVisible(button, 0, 0);
            settleQt();
            const QRect shown(button->mapTo(host, QPoint(0, 0)), button->size());
            EXPECT_TRUE(host->rect().contains(shown))
                << what << ": " << name << " at " << shown.y() << " of " << host->height();
        }
    };

    host->showAgainst(icon);
    // Low on the screen, the panel stands on the icon.
    within("idle", [&](const QRect& frame) { return frame.bottom() == icon.top() - 1; });
    const QRect idle = frameOnServer(*host);

    // Taller while shown: it grows upwards, still against the icon.
    providers::ModelProviderFailure failure;
    for (int i = 0; i < 6; ++i)
        failure.userMessage += "翻譯服務拒絕了這次的要求，請稍後再試。";
    model.setActiveProviderFailure(failure);
    within("a failure",
           [&](const QRect& frame) { return frame.height() > idle.height() && frame.bottom() == idle.bottom(); });

    // Taller than the screen: it takes the whole height and scrolls.
    failure.userMessage.clear();
    for (int i = 0; i < 120; ++i)
        failure.userMessage += "翻譯服務拒絕了這次的要求，請稍後再試。";
    model.setActiveProviderFailure(failure);
    within("taller than the screen", [&](const QRect& frame) { return frame.height() == area.height(); });

    // Hidden and shown again in the tall state, then back to a short one.
    host->hide();
    host->showAgainst(icon);
    within("reopened tall", [&](const QRect& frame) { return frame.height() == area.height(); });
    model.setActiveProviderFailure(std::nullopt);
    within("short again", [&](const QRect& frame) { return frame == idle; });
    host->hide();
}

// Shown against the icon, the panel stays there when the window manager places it anew (as it may
// for a window mapped again after the screen overlays came and went): here another X client moves
// it to the screen's corner, as a placement policy would.
TEST_F(ApplicationShellTest, ThePanelReturnsBesideTheIconWhenTheWindowManagerPlacesItElsewhere)
{
    VELMORA_REQUIRE_DISPLAY();
    build(true);
    auto* host = shell->panelHost();
    ASSERT_NE(host, nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect icon(area.right() - 60, area.bottom() - 25, 24, 24);
    for (int round = 0; round < 2; ++round) {
        host->showAgainst(icon);
        settleQt(10);
        const QPoint placed = host->frameGeometry().topLeft();
        ASSERT_LE(host->frameGeometry().bottom(), icon.top()) << round;

        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(other), 0);
        const std::uint32_t corner[] = {0, 0};
        xcb_configure_window(other, static_cast<xcb_window_t>(host->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                             corner);
        xcb_flush(other);
        xcb_disconnect(other);
        // Qt hears of the move, and the host puts itself back.
        QTest::qWait(300);
        settleQt(10);
        EXPECT_EQ(host->frameGeometry().topLeft(), placed) << round;
        host->hide();
        settleQt();
    }
}

TEST_F(ApplicationShellTest, TheAuxiliaryWindowsOpenByTheirIdentifiers)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    struct Expected {
        const char* id;
        QSize minimum;
        const char* identifier;  // the view's own accessibility identifier
    };
    for (const Expected& expected :
         {Expected{"history", {440, 320}, "history"}, Expected{"help", {460, 420}, "help.window"},
          Expected{"about", {420, 280}, "about"}, Expected{"release-notes", {420, 420}, "release-notes"},
          Expected{"report-issue", {560, 520}, "report-issue"}}) {
        QWidget* window = shell->windows().open(expected.id);
        ASSERT_NE(window, nullptr) << expected.id;
        const auto scene = std::ranges::find_if(windowScenes(), [&](const auto& s) { return s.id == expected.id; });
        EXPECT_EQ(window->objectName().toStdString(), expected.identifier);
        EXPECT_EQ(window->windowTitle(), scene->title);
        EXPECT_EQ(window->size(), scene->defaultSize) << expected.id;
        EXPECT_EQ(window->minimumSize(), expected.minimum) << expected.id;
        window->close();
    }
    settleQt();
}

TEST_F(ApplicationShellTest, TheUpdateDriversWindowOpensAsUpdate)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    updateWindows->show(
        {updates::UpdateWindowStage::offer, {200, "2.0.0"}, {120, "1.2.0"}, std::nullopt, std::nullopt});
    settleQt();
    QWidget* window = shell->windows().window("update");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(updateWindows->window(), window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("軟體更新"));
    // The driver's close leaves the registry with no window, and the next show opens a new one.
    updateWindows->close();
    settleQt();
    EXPECT_EQ(shell->windows().window("update"), nullptr);
}

// Another process holds the settings folder's lock (a stopped velmora-dev, a backup tool): a change
// of 顯示模式 is in force at once and the panel says it is not saved yet; once the lock is let go,
// the file holds it and the notice is gone.
TEST_F(ApplicationShellTest, ASettingChangedWhileAnotherProcessHoldsTheLockIsSavedOnceItLetsGo)
{
    VELMORA_REQUIRE_DISPLAY();
    build(false);
    const auto folders = files::AppFolders::under(dir.path());
    std::filesystem::create_directories(folders.config);
    // An open file description of its own stands for the other process.
    const int holder = ::open(defaults::settingsLockFile(folders.config).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto stored = [&] {
        return defaults::UserDefaults(folders.defaultsFile()).string("displayMode").value_or("<none>");
    };

    QWidget* panel = shell->panelWindow();
    ASSERT_NE(panel, nullptr);
    auto* notice = panel->findChild<QWidget*>(QStringLiteral("control.settingsNotSaved"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisibleTo(panel));
    QWidget* settings = shell->windows().open("settings");
    ASSERT_NE(settings, nullptr);
    settleQt();
    QToolButton* translationOnly = nullptr;
    for (auto* button : settings->findChildren<QToolButton*>()) {
        if (button->text() == QStringLiteral("僅譯文"))
            translationOnly = button;
    }
    ASSERT_NE(translationOnly, nullptr);
    translationOnly->click();
    EXPECT_EQ(root->appState()->model().displayMode(), core::DisplayMode::translationOnly);

    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return notice->isVisibleTo(panel);
    })) << "the panel never said the setting is not saved";
    auto* message = notice->findChild<QLabel*>(QStringLiteral("control.settingsNotSaved.message"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("變更在這次執行中已經生效，但設定檔暫時無法寫入")))
        << message->text().toStdString();
    EXPECT_EQ(stored(), "<none>");

    ::close(holder);
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return !notice->isVisibleTo(panel);
    })) << "the notice stayed after the lock was let go";
    EXPECT_EQ(stored(), "translationOnly");
    settings->close();
    settleQt();
}

TEST_F(ApplicationShellTest, SignalsBecomeQuitRequests)
{
    VELMORA_REQUIRE_DISPLAY();
    build(true);
    shell->relayTerminationSignals();
    // Back to back, as Ctrl+C pressed twice: the second hurries the first, and the loop is left once.
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return leftWith.has_value();
    }));
    EXPECT_EQ(*leftWith, 0);
    EXPECT_TRUE(shell->quit().hurried());
    ::raise(SIGINT);
    settleQt();
    EXPECT_EQ(leaves, 1);
}

// A later launch is shown the panel; once a quit was asked for, one is handed nothing, and it
// waits for this process to end (here, with the data folder's lock never let go, it names it in the
// end). The launches share a session bus of the test's own.
TEST_F(ApplicationShellTest, LaterLaunchesAreShownThePanelUntilAQuitIsAskedFor)
{
    VELMORA_REQUIRE_DISPLAY();
    std::filesystem::create_directories(dir.path() / "bus");
    velmora::testing::PrivateBus bus(dir.path() / "bus", false);
    if (!bus.started())
        VELMORA_REQUIRE_SERVICE("dbus-daemon did not start");
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    struct Restore {
        std::optional<std::string> kept;
        ~Restore()
        {
            if (kept)
                ::setenv("DBUS_SESSION_BUS_ADDRESS", kept->c_str(), 1);
            else
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } restore{kept};
    build(true);
    const auto data = dir.path() / "instance";
    // This test program's claims are Velmora's to each other.
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    auto claimed = claimInstance(data, {}, program);
    ASSERT_TRUE(claimed && std::holds_alternative<RunningInstance>(*claimed));
    auto& instance = std::get<RunningInstance>(*claimed);
    ASSERT_TRUE(instance.onBus());
    shell->handOverLaterLaunches(instance);
    const auto settled = [&](auto& claim) {
        return main.runUntil([&] {
            QApplication::processEvents();
            return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };

    auto later = std::async(std::launch::async, [&] { return claimInstance(data, {}, program); });
    ASSERT_TRUE(settled(later));
    auto answered = later.get();
    ASSERT_TRUE(answered && std::holds_alternative<AnotherInstance>(*answered));
    EXPECT_EQ(std::get<AnotherInstance>(*answered).outcome, AnotherInstance::Outcome::answered);
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return shell->panelHost()->isVisible();
    }));
    shell->panelHost()->hide();

    shell->quit().request();
    EXPECT_FALSE(instance.listening());
    auto whileQuitting = std::async(
        std::launch::async, [&] { return claimInstance(data, {.end = std::chrono::milliseconds(500)}, program); });
    ASSERT_TRUE(settled(whileQuitting));
    auto waited = whileQuitting.get();
    ASSERT_TRUE(waited && std::holds_alternative<AnotherInstance>(*waited));
    EXPECT_EQ(std::get<AnotherInstance>(*waited).outcome, AnotherInstance::Outcome::notEnding);
    EXPECT_EQ(std::get<AnotherInstance>(*waited).process, ::getpid());
    EXPECT_FALSE(shell->panelHost()->isVisible());
}

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST_F(ApplicationShellTest, LiveSpeechOnTheSinkBecomesTranslatedCaptionsOnTheOverlay)
{
    VELMORA_REQUIRE_DISPLAY();
    VELMORA_REQUIRE_SERVICE(audio::testing::pulseUnavailableReason());
    // Plays into the shared sink: no other Pulse test may change the server meanwhile.
    audio::testing::PulseTestLock lock;
    // The next launch's direction, as `velmora-dev direction en es` stores it.
    ASSERT_TRUE(
        core::Preferences(std::make_shared<defaults::UserDefaults>(files::AppFolders::under(dir.path()).defaultsFile()))
            .saveLanguageDirection({{"en"}, {"es"}}));
    build(true, true);
    auto appState = root->appState();
    auto& model = appState->model();
    auto& store = root->captionStore();
    ASSERT_EQ(root->startupDirection().target.rawValue, "es");

    // Runs `work` on `main` while Qt's events are handled too (the overlay repaints meanwhile).
    const auto runWithQt = [&](runtime::Awaitable<void> work, std::chrono::seconds limit) {
        bool finished = false;
        boost::asio::co_spawn(
            main.context(),
            [&]() -> runtime::Awaitable<void> {
                co_await std::move(work);
                finished = true;
            },
            boost::asio::detached);
        return main.runUntil(
            [&] {
                QApplication::processEvents();
                return finished;
            },
            limit);
    };
    // As the application's loop starts: the launch preparation readies the on-device models.
    shell->launch();
    ASSERT_TRUE(main.runUntil(
        [&] {
            QApplication::processEvents();
            return appState->language()->canStartCapture();
        },
        std::chrono::seconds(60)))
        << logs.text();
    ASSERT_TRUE(runWithQt(appState->capture().requestStartCapture(), std::chrono::seconds(60))) << logs.text();
    ASSERT_TRUE(model.isCapturing()) << model.statusMessage().value_or("") << "\n" << logs.text();
    ASSERT_TRUE(overlay->windowExists());
    EXPECT_TRUE(overlay->window()->isVisible());

    const auto speech = fixturesDir() / "speech" / "hello-park.wav";
    std::thread player([&] { (void)std::system(("paplay --device=velmora_null '" + speech.string() + "'").c_str()); });
    struct JoinPlayer {
        std::thread& thread;
        ~JoinPlayer() { thread.join(); }
    } joinPlayer{player};

    bool sawVolatile = false;
    bool sawVolatileOnCard = false;
    const auto cardHas = [&](state::overlay::CardTextKind kind) {
        const auto& texts = overlay->window()->cardLayout().texts;
        return std::ranges::any_of(texts, [&](const auto& t) { return t.text.kind == kind && !t.lines.isEmpty(); });
    };
    // Both phrases final with Spanish translations. "hello world" is a short final the pipeline
    // holds until the speaker pauses: when the recogniser delivers it only after that pause (a
    // loaded machine), it is joined with the next phrase into one segment.
    const auto translatedFinals = [&] {
        QApplication::processEvents();
        if (store.currentVolatile() && !store.currentVolatile()->sourceText.empty())
            sawVolatile = true;
        if (cardHas(state::overlay::CardTextKind::volatileLine))
            sawVolatileOnCard = true;
        const auto session = store.activeSession();
        if (!session || session->segments.empty())
            return false;
        std::string heard;
        for (const auto& segment : session->segments) {
            if (!segment.translatedText || segment.translatedText->empty())
                return false;
            heard += lowercase(segment.sourceText) + " ";
        }
        return heard.find("hello") != std::string::npos && heard.find("park") != std::string::npos;
    };
    const auto heardSoFar = [&] {
        std::string text;
        if (const auto session = store.activeSession())
            for (const auto& segment : session->segments)
                text += "\"" + segment.sourceText + "\" → \"" + segment.translatedText.value_or("(none)") + "\"\n";
        return text;
    };
    // A failure below still stops the capture: the root must not go while its threads run.
    const bool translated = main.runUntil(translatedFinals, std::chrono::seconds(60));
    EXPECT_TRUE(translated) << heardSoFar() << logs.text();
    EXPECT_TRUE(sawVolatile);
    EXPECT_TRUE(sawVolatileOnCard);
    if (translated) {
        // The card shows the newest final's translation once its refresh has run.
        const auto session = *store.activeSession();
        const auto lastTranslation = QString::fromStdString(*session.segments.back().translatedText);
        const auto cardShowsTranslation = [&] {
            QApplication::processEvents();
            for (const auto& text : overlay->window()->cardLayout().texts)
                if (text.text.kind == state::overlay::CardTextKind::translation && !text.lines.isEmpty() &&
                    lastTranslation.startsWith(QString(text.lines.front()).remove(QStringLiteral("…")).trimmed()))
                    return true;
            return false;
        };
        EXPECT_TRUE(main.runUntil(cardShowsTranslation, std::chrono::seconds(5)));
        const auto folder = buildFolder() / "shots";
        std::filesystem::create_directories(folder);
        const QImage shot = overlay->window()->grab().toImage();
        EXPECT_TRUE(shot.save(QString::fromStdString((folder / "live-overlay.png").string())));
    }

    ASSERT_TRUE(runWithQt(appState->capture().requestStopCapture(), std::chrono::seconds(20)));
    EXPECT_FALSE(model.isCapturing());
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(overlay->window()->isVisible()) << logs.text();
    EXPECT_FALSE(store.currentVolatile());
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // The application's connection goes before its server.
    delete velmora::app::shellApplication;
    velmora::app::desktop.reset();
    return status;
}
