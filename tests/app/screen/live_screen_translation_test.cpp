// Screen translation as a user meets it, on a private X server with openbox and xcompmgr: the
// composition root built as the application builds it (Qt overlay, frame, picker, displays and own
// windows), temporary XDG folders with the screen consent granted and English → Spanish. A window of
// another client shows English text; the picker opens, xdotool drags a rectangle over the text, and
// the overlay draws Apertium's Spanish over the lines. The screen as the user sees it reads Spanish;
// the capture that leaves our windows out still reads English; a click on a block reaches the window
// below; the strip's eye hides the overlay while held; dragging the right edge clears it until the
// release; a new root translates the remembered region without the picker. Throughout, only the
// picker's panels ever take the focus, and it goes back to the window that had it.

#include "app/root/composition_root.hpp"
#include "core/preferences/preferences.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/executors.hpp"
#include "platform/process/process_pipeline.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_main.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/support/private_desktop.hpp"
#include "screen/support/test_windows.hpp"
#include "screen/support/text_fixtures.hpp"
#include "screen/windows/control_strip.hpp"
#include "screen/windows/qt_screen_surfaces.hpp"
#include "screen/windows/region_picker.hpp"
#include "screen/windows/screen_overlay_window.hpp"
#include "screen/windows/selection_frame_window.hpp"
#include "dbus/fake_logind.hpp"
#include "dbus/private_bus.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/fixtures.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include <unistd.h>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;
using velmora::testing::PrivateXServer;
using velmora::testing::TestDisplay;
using velmora::testing::TextBlockSpec;

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

// The one visible top-level widget named `name`, if any.
template <class W>
W* shownWindow(const char* name)
{
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String(name) && widget->isVisible())
            if (auto* typed = dynamic_cast<W*>(widget))
                return typed;
    return nullptr;
}

// Counts the button presses that reach another client's window, through a connection of its own.
class PressWatch {
public:
    PressWatch(const std::string& displayName, std::uint32_t window)
        : connection_(xcb_connect(displayName.c_str(), nullptr))
    {
        const std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        // Beneath every other window, as an ordinary program's window lies under the stay-on-top
        // overlay: an override-redirect window would stay above everything openbox stacks.
        const std::uint32_t below = XCB_STACK_MODE_BELOW;
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~PressWatch() { xcb_disconnect(connection_); }
    PressWatch(const PressWatch&) = delete;
    PressWatch& operator=(const PressWatch&) = delete;

    int presses()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS)
                ++presses_;
            std::free(event);
        }
        return presses_;
    }

private:
    xcb_connection_t* connection_;
    int presses_ = 0;
};

// Another program's ordinary window, which the window manager places where asked and may focus,
// and a record of every window that holds the X input focus or is named _NET_ACTIVE_WINDOW.
// Sampled every few milliseconds from a thread and a connection of its own, so that a focus held
// only for a moment, or while the test waits for xdotool, is seen as well.
class FocusWatch {
public:
    struct Sample {
        std::uint32_t focus = 0;
        std::uint32_t active = 0;
        bool pickerShown = false;
        auto operator<=>(const Sample&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Sample& sample)
        {
            return out << fmt::format("focus 0x{:x}, active 0x{:x}", sample.focus, sample.active);
        }
    };

    FocusWatch(const std::string& displayName, QRect placement) : connection_(xcb_connect(displayName.c_str(), nullptr))
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        const auto atom = [&](std::string_view name) {
            std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
                xcb_intern_atom_reply(
                    connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                    nullptr),
                &std::free);
            return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        };
        activeAtom_ = atom("_NET_ACTIVE_WINDOW");

        window = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(placement.x()),
                          static_cast<std::int16_t>(placement.y()), static_cast<std::uint16_t>(placement.width()),
                          static_cast<std::uint16_t>(placement.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL, values);
        // A position and size of the user's own (USPosition | USSize): openbox keeps them, so the
        // window stays clear of the page instead of going where its placement finds room.
        std::array<std::uint32_t, 18> sizeHints{};
        sizeHints[0] = 1 | 2;
        sizeHints[1] = static_cast<std::uint32_t>(placement.x());
        sizeHints[2] = static_cast<std::uint32_t>(placement.y());
        sizeHints[3] = static_cast<std::uint32_t>(placement.width());
        sizeHints[4] = static_cast<std::uint32_t>(placement.height());
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, sizeHints.size(), sizeHints.data());
        constexpr std::string_view title = "Another program";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            title.size(), title.data());
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        sampler_ = std::thread([this] { sample(); });
    }
    ~FocusWatch()
    {
        stop_ = true;
        sampler_.join();
        xcb_disconnect(connection_);
    }
    FocusWatch(const FocusWatch&) = delete;
    FocusWatch& operator=(const FocusWatch&) = delete;

    // Whether the picker is up (or its focus not yet handed back): its panels may hold the focus.
    void setPickerShown(bool shown) { pickerShown_ = shown; }

    // Each change of focus or active window, in order.
    std::vector<Sample> changes() const
    {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    Sample latest() const
    {
        std::lock_guard lock(mutex_);
        return changes_.empty() ? Sample{} : changes_.back();
    }

    std::uint32_t window = 0;

private:
    void sample()
    {
        while (!stop_) {
            // The phase is read before asking, so a sample marked "picker gone" was taken after.
            const bool pickerShown = pickerShown_;
            const auto focusCookie = xcb_get_input_focus(connection_);
            const auto activeCookie = xcb_get_property(connection_, 0, root_, activeAtom_, XCB_ATOM_WINDOW, 0, 1);
            Sample sample{0, 0, pickerShown};
            if (auto* focus = xcb_get_input_focus_reply(connection_, focusCookie, nullptr)) {
                sample.focus = focus->focus;
                std::free(focus);
            }
            if (auto* active = xcb_get_property_reply(connection_, activeCookie, nullptr)) {
                if (active->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(active) >= 4)
                    std::memcpy(&sample.active, xcb_get_property_value(active), 4);
                std::free(active);
            }
            {
                std::lock_guard lock(mutex_);
                if (changes_.empty() || changes_.back() != sample)
                    changes_.push_back(sample);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t activeAtom_ = XCB_ATOM_NONE;
    std::atomic<bool> pickerShown_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Sample> changes_;
    std::thread sampler_;
};

class LiveScreenTranslationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateXServer::isAvailable())
            VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
        for (const char* tool : {"openbox", "xcompmgr", "xdotool", "xprop", "apertium", "dbus-daemon"})
            if (std::system(fmt::format("command -v {} >/dev/null", tool).c_str()) != 0)
                VELMORA_REQUIRE_SERVICE(fmt::format("{} is not installed", tool));
        for (const char* variable :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const auto folder = dir.path() / variable;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            xdg.emplace_back(std::make_unique<ScopedEnv>(variable, folder.c_str()));
        }
        // Restored at the end: the desktop points DISPLAY at its own server.
        display.emplace("DISPLAY", std::getenv("DISPLAY"));
        desktop = std::make_unique<velmora::testing::PrivateDesktop>(PrivateXServer::Options{1280, 800, true});
        server = &desktop->server();
        qpa.emplace("QT_QPA_PLATFORM", "xcb");
        server->startCompositingManager();
        static int argc = 1;
        static char name[] = "app_live_screen_translation_tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);

        bus = std::make_unique<velmora::testing::PrivateBus>(dir.path());
        ASSERT_TRUE(bus->started());
        logind = std::make_unique<velmora::testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ready());
        sessionBus.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
        systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str());
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });
    }

    void TearDown() override
    {
        dropRoot();
        watch.reset();
        focusWatch.reset();
        testDisplay.reset();
        application.reset();
        server = nullptr;
        desktop.reset();
        logind.reset();
        bus.reset();
    }

    // As the application builds it: Qt windows for the coordinator, the region picker, the
    // display scales for the capture.
    void buildRoot()
    {
        surfaces = std::make_unique<screen::QtScreenSurfaces>();
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::fromEnvironment();
        options.keychainBackend = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        options.makeInitialSelectionController = []() -> std::shared_ptr<screen::InitialSelectionPresenting> {
            return std::make_shared<screen::RegionPickerController>(screen::RegionPickerController::currentDisplays());
        };
        options.screenSurfaces = surfaces->surfaces();
        options.screenCaptureScale = surfaces->displays()->scaleOf();
        options.screenSystemState.systemBusAddress = bus->address();
        options.screenSystemState.sessionBusAddress = bus->address();
        options.screenSystemState.displaysAsleep = [] { return std::optional<bool>(); };
        root = CompositionRoot::build(std::move(options));
        surfaces->attach(root->screenTranslationCoordinator());
        main.run(root->appState()->language()->refreshLanguageCatalog());
    }

    void dropRoot()
    {
        if (!root)
            return;
        if (const auto& coordinator = root->screenTranslationCoordinator()) {
            coordinator->stop();
            (void)waitFor([&] {
                const auto tail = coordinator->chain();
                return coordinator->state().kind == Kind::idle && (!tail || tail->isDone());
            });
        }
        root.reset();
        surfaces.reset();
        pump(200ms);
    }

    screen::ScreenTranslationCoordinator& coordinator() { return *root->screenTranslationCoordinator(); }

    // Waits for `done` while the main executor's work and Qt's events are handled.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        return main.runUntil(
            [&] {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
                nameOwnWindows();
                return done();
            },
            limit);
    }
    void pump(std::chrono::milliseconds span)
    {
        (void)waitFor([] { return false; }, span);
    }

    // Whether `window` was made on this program's X connection: any window Qt made for us.
    static bool isOwnWindow(std::uint32_t window)
    {
        const auto* setup = xcb_get_setup(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
        return window != XCB_NONE && (window & ~setup->resource_id_mask) == setup->resource_id_base;
    }
    // Notes the name of every native top-level window of ours, so a window already gone when the
    // focus record is read can still be named.
    void nameOwnWindows()
    {
        for (auto* widget : QApplication::topLevelWidgets())
            if (const auto id = static_cast<std::uint32_t>(widget->internalWinId()); id != 0)
                ownWindowNames[id] = widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                                    : widget->objectName().toStdString();
    }
    std::string ownWindowName(std::uint32_t window) const
    {
        const auto found = ownWindowNames.find(window);
        return fmt::format("{} (0x{:x})", found == ownWindowNames.end() ? "unnamed" : found->second, window);
    }

    screen::ScreenOverlayWindow* overlay()
    {
        return shownWindow<screen::ScreenOverlayWindow>("screenTranslation.overlay");
    }
    screen::SelectionFrameWindow* frame()
    {
        return shownWindow<screen::SelectionFrameWindow>("screenTranslation.selectionFrame");
    }

    // Whether the overlay shows a block holding each word.
    bool overlayShows(std::initializer_list<const char*> words)
    {
        auto* window = overlay();
        if (window == nullptr || window->root().isTemporarilyHidden)
            return false;
        for (const char* word : words) {
            const auto& blocks = window->root().overlays;
            if (std::none_of(blocks.begin(), blocks.end(),
                             [&](const auto& block) { return block.translatedText.find(word) != std::string::npos; }))
                return false;
        }
        return true;
    }

    // Waits until the overlay shows a block holding each word. On a loaded machine a recognition
    // may run out of its time, and only a change on screen starts another round: the page then
    // goes blank and shows its text again, as a user's page would change. It shows its text again
    // once the blank page's round has ended, or after a few seconds if that round never shows.
    bool waitForTranslations(std::initializer_list<const char*> words)
    {
        using Kind = screen::ScreenTranslationActivity::Kind;
        std::chrono::steady_clock::time_point changedAt;
        bool blank = false;
        return waitFor([&] {
            if (overlayShows(words))
                return true;
            auto* window = overlay();
            if (window == nullptr || page.window == 0)
                return false;
            const bool failed = window->root().activity.kind() == Kind::recognitionFailed;
            const auto now = std::chrono::steady_clock::now();
            if (blank ? !failed || now - changedAt > 5s : failed && now - changedAt > 5s) {
                blank = !blank;
                changedAt = now;
                testDisplay->paint(page.window, blank ? page.blank : page.text);
            }
            return false;
        });
    }

    // What the overlay shows, for a failure's message.
    std::string overlayDescription()
    {
        auto* window = overlay();
        if (window == nullptr)
            return "no overlay shown";
        std::string text =
            fmt::format("{} (activity {}):", window->root().isTemporarilyHidden ? "overlay hidden for now" : "overlay",
                        static_cast<int>(window->root().activity.kind()));
        for (const auto& block : window->root().overlays)
            text += " [" + block.translatedText + "]";
        return text;
    }

    // The lines the recognition helper reads in `rect` (global, the only display's) of the screen,
    // leaving `excluded` windows out.
    std::string readScreen(const screen::Rect& rect, std::vector<std::uint32_t> excluded)
    {
        screen::XScreenCaptureBackend::Options options;
        options.displayName = server->displayName();
        auto clock = std::make_shared<runtime::SystemClock>();
        auto capture = screen::SystemScreenCaptureService::make(
            main.executor(), clock, std::make_shared<screen::XScreenCaptureBackend>(options));
        auto frames = main.run(capture->start({testDisplay->firstOutput(), rect, 1}, std::move(excluded)));
        const auto captured = main.run(frames.next());
        main.run(capture->stop());
        if (!captured || !captured->image)
            return {};
        screen::HelperTextRecognitionEngine engine(main.executor(), clock, 30.0);
        auto gate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
        const auto lines = main.run(engine.recognize(*captured->image, {platform::text::LocaleLanguage("en")},
                                                     gate->makeLease([] { return true; }), 1.0));
        std::string text;
        for (const auto& line : lines)
            text += line.text + "\n";
        return text;
    }

    TempDir dir;
    std::unique_ptr<velmora::testing::PrivateDesktop> desktop;
    PrivateXServer* server = nullptr;
    std::optional<ScopedEnv> display, qpa, sessionBus, systemBus;
    std::vector<std::unique_ptr<ScopedEnv>> xdg;
    // The other client's page of English text, and the same page blank.
    struct Page {
        std::uint32_t window = 0;
        platform::image::Image text;
        platform::image::Image blank;
    } page;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<velmora::testing::PrivateBus> bus;
    std::unique_ptr<velmora::testing::FakeLogind> logind;
    std::unique_ptr<TestDisplay> testDisplay;
    std::unique_ptr<PressWatch> watch;
    std::unique_ptr<FocusWatch> focusWatch;
    std::map<std::uint32_t, std::string> ownWindowNames;
    runtime::WorkerPool workers{3};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::unique_ptr<screen::QtScreenSurfaces> surfaces;
    std::unique_ptr<CompositionRoot> root;
};

TEST_F(LiveScreenTranslationTest, TranslatesADraggedRegionInPlaceAndRemembersIt)
{
    {
        auto defaults = std::make_shared<defaults::UserDefaults>(files::AppFolders::fromEnvironment().defaultsFile());
        ASSERT_TRUE(defaults->set("screenCaptureConsent.v1", true));
        ASSERT_TRUE(
            core::Preferences(defaults).saveLanguageDirection({core::LanguageTag("en"), core::LanguageTag("es")}));
    }

    // Another client's window of English text, under everything the application shows.
    testDisplay = std::make_unique<TestDisplay>(server->displayName());
    const auto text = velmora::testing::renderText(
        640, 160,
        {TextBlockSpec{{"The morning train carries seven passengers home."}, 20, 20, 16, 1.6},
         TextBlockSpec{{"The old library opens early today."}, 20, 100, 16, 1.6}});
    const QPoint pageOrigin(100, 80);
    const auto pageWindow = testDisplay->createWindow(pageOrigin.x(), pageOrigin.y(), text.image);
    page = {pageWindow, text.image,
            platform::image::Image(text.image.width(), text.image.height(),
                                   std::vector<std::uint8_t>(text.image.pixels().size(), 255))};
    watch = std::make_unique<PressWatch>(server->displayName(), pageWindow);
    // The program the user was working in, clear of the page: it has the focus when screen
    // translation starts.
    focusWatch = std::make_unique<FocusWatch>(server->displayName(), QRect(880, 420, 240, 120));
    const std::uint32_t previous = focusWatch->window;
    const FocusWatch::Sample previousHolds{previous, previous, false};
    ASSERT_TRUE(xdotool(fmt::format("windowactivate --sync {}", previous)));
    ASSERT_TRUE(waitFor([&] { return focusWatch->latest() == previousHolds; }, 10s))
        << "the other program has no focus";

    buildRoot();
    ASSERT_TRUE(root->screenTranslationCoordinator());
    focusWatch->setPickerShown(true);
    coordinator().start();
    ASSERT_TRUE(waitFor([&] { return shownWindow<screen::RegionPickerPanel>("screenTranslation.regionPicker"); }))
        << "no picker; state " << static_cast<int>(coordinator().state().kind);
    std::set<std::uint32_t> pickerPanels;
    std::vector<QWidget*> shownPanels;
    for (auto* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<screen::RegionPickerPanel*>(widget) && widget->isVisible()) {
            pickerPanels.insert(static_cast<std::uint32_t>(widget->winId()));
            shownPanels.push_back(widget);
        }
    // The drag may start only once the window manager has mapped every panel.
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(shownPanels.begin(), shownPanels.end(),
                           [](QWidget* panel) { return panel->windowHandle() && panel->windowHandle()->isExposed(); });
    })) << "the picker's panels were never mapped";

    // The rectangle is dragged out over the page, a little beyond its text.
    ASSERT_TRUE(xdotool("mousemove 90 70 mousedown 1"));
    pump(150ms);
    ASSERT_TRUE(xdotool("mousemove 400 160"));
    pump(150ms);
    ASSERT_TRUE(xdotool("mousemove 750 250"));
    pump(150ms);
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(waitFor([&] { return coordinator().store().region().has_value(); })) << "no region committed";
    const screen::Rect region = coordinator().store().region()->rect;
    EXPECT_EQ(region, (screen::Rect{90, 70, 660, 180}));
    EXPECT_FALSE(shownWindow<screen::RegionPickerPanel>("screenTranslation.regionPicker"));
    EXPECT_TRUE(waitFor(
        [&] {
            return focusWatch->latest() == FocusWatch::Sample{previous, previous, true};
        },
        10s))
        << "the focus did not go back to the other program";
    // From here on nothing of ours may hold the focus, the picker's panels included.
    focusWatch->setPickerShown(false);

    ASSERT_TRUE(waitForTranslations({"tren", "biblioteca"}))
        << "no Spanish overlay over the page; state " << static_cast<int>(coordinator().state().kind) << "; "
        << overlayDescription();
    auto* window = overlay();
    EXPECT_EQ(window->geometry(), QRect(90, 70, 660, 180));
    const auto blocks = window->root().overlays;
    ASSERT_EQ(blocks.size(), 2u);
    const QPoint offset = pageOrigin - window->geometry().topLeft();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(blocks[i].frame.x, text.lines[i].x + offset.x(), 6) << blocks[i].translatedText;
        EXPECT_NEAR(blocks[i].frame.y, text.lines[i].y + offset.y(), 6) << blocks[i].translatedText;
    }
    const std::set<std::string> translations{blocks[0].translatedText, blocks[1].translatedText};
    pump(500ms);

    const auto shots = buildFolder() / "shots";
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((shots / "live-screen-overlay.png").string())));

    // What the user sees reads Spanish; the capture without our windows still reads English.
    // (The translations are set small enough to fit the lines' boxes, so single letters may be
    // misread: any of a line's longer words will do.)
    const auto seen = readScreen(region, {});
    const auto readsAny = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const char* word) { return seen.find(word) != std::string::npos; });
    };
    EXPECT_TRUE(readsAny({"tren", "siete", "pasajeros"})) << seen;
    EXPECT_TRUE(readsAny({"biblioteca", "vieja", "temprano"})) << seen;
    EXPECT_EQ(seen.find("train"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("library"), std::string::npos) << seen;
    std::vector<std::uint32_t> ours;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName().startsWith(QLatin1String("screenTranslation.")))
            ours.push_back(static_cast<std::uint32_t>(widget->winId()));
    const auto beneath = readScreen(region, ours);
    EXPECT_NE(beneath.find("train"), std::string::npos) << beneath;
    EXPECT_NE(beneath.find("library"), std::string::npos) << beneath;
    EXPECT_EQ(beneath.find("tren"), std::string::npos) << beneath;

    // Later rounds read the page beneath, never the translations drawn over it.
    pump(2s);
    ASSERT_TRUE(overlayShows({"tren", "biblioteca"}));
    const auto later = overlay()->root().overlays;
    EXPECT_EQ((std::set<std::string>{later.at(0).translatedText, later.at(1).translatedText}), translations);

    // A click on a block goes through the overlay to the page.
    const int pressesBefore = watch->presses();
    const QPoint block = window->geometry().topLeft() +
        QPoint(static_cast<int>(blocks[1].frame.x + blocks[1].frame.width / 2),
               static_cast<int>(blocks[1].frame.y + blocks[1].frame.height / 2));
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", block.x(), block.y())));
    EXPECT_TRUE(waitFor([&] { return watch->presses() > pressesBefore; }, 10s)) << "the click did not reach the page";
    EXPECT_TRUE(overlayShows({"tren"}));

    // Hovering the frame's edge shows the strip; holding its eye hides the translations until
    // the release.
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {}", region.x + region.width / 2, region.y + 2)));
    ASSERT_TRUE(waitFor([&] { return frame() && frame()->showsControls(); }, 10s)) << "no strip on hover";
    auto* eye = frame()->strip()->sourceTextButton();
    ASSERT_TRUE(eye && eye->isVisible());
    const QPoint eyeCentre = eye->mapToGlobal(eye->rect().center());
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} mousedown 1", eyeCentre.x(), eyeCentre.y())));
    EXPECT_TRUE(waitFor([&] { return overlay() == nullptr || overlay()->root().isTemporarilyHidden; }, 10s))
        << "the overlay stayed while the eye was held";
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(waitForTranslations({"tren", "biblioteca"})) << "no translations after the release";

    // Dragging the right edge clears the translations until the release, then the wider region is
    // translated again.
    const QPoint edge(region.x + region.width - 3, region.y + region.height / 2);
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} mousedown 1", edge.x(), edge.y())));
    // The frame takes the press where the pointer is when it handles it: move only after that.
    EXPECT_TRUE(waitFor([&] { return frame() && frame()->dragging(); }, 20s)) << "the edge press began no drag";
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {}", edge.x() + 20, edge.y())));
    pump(150ms);
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {}", edge.x() + 40, edge.y())));
    EXPECT_TRUE(waitFor([&] { return overlay() == nullptr || overlay()->root().overlays.empty(); }, 10s))
        << "translations stayed during the drag";
    pump(500ms);
    EXPECT_TRUE(overlay() == nullptr || overlay()->root().overlays.empty()) << "translated while dragging";
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(waitFor([&] { return frame() && !frame()->dragging(); }, 10s));
    EXPECT_TRUE(waitForTranslations({"tren", "biblioteca"})) << "no translations after the drag";
    const screen::Rect widened = coordinator().store().region()->rect;
    EXPECT_EQ(widened, (screen::Rect{region.x, region.y, region.width + 40, region.height}));
    EXPECT_EQ(overlay()->geometry(), QRect(widened.x, widened.y, widened.width, widened.height));

    // A new root translates the remembered region without asking for one.
    ASSERT_TRUE(xdotool("mousemove 1200 780"));
    dropRoot();
    EXPECT_FALSE(overlay());
    buildRoot();
    coordinator().start();
    EXPECT_TRUE(waitForTranslations({"tren", "biblioteca"})) << "no translations after the restart";
    EXPECT_FALSE(shownWindow<screen::RegionPickerPanel>("screenTranslation.regionPicker"));
    ASSERT_TRUE(coordinator().store().region());
    EXPECT_EQ(coordinator().store().region()->rect, widened);

    // Through all of it only the picker took the focus, and only while it was up: the overlay and
    // the frame never did, not even when their strip was pressed or they were shown again.
    EXPECT_EQ(focusWatch->latest(), previousHolds) << "the other program lost the focus";
    bool pickerFocused = false, pickerActive = false;
    std::set<std::string> intruders;
    for (const auto& sample : focusWatch->changes()) {
        for (const std::uint32_t window : {sample.focus, sample.active}) {
            if (!isOwnWindow(window))
                continue;
            if (sample.pickerShown && pickerPanels.contains(window)) {
                pickerFocused = pickerFocused || window == sample.focus;
                pickerActive = pickerActive || window == sample.active;
                continue;
            }
            intruders.insert(fmt::format("{} as {}", ownWindowName(window),
                                         window == sample.focus ? "the input focus" : "the active window"));
        }
    }
    // The watch does see our windows: the picker's panel held the focus while it was up.
    EXPECT_TRUE(pickerFocused && pickerActive) << "focus " << pickerFocused << ", active " << pickerActive;
    for (const auto& intruder : intruders)
        ADD_FAILURE() << "took the focus: " << intruder;
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    // Like the application, this program is its own recognition helper.
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
