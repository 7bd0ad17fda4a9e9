// The model-settings flow as a user goes through it, on the test script's private X server: the
// root and the shell over temporary XDG folders, the private Secret Service and Pulse server, and
// the loopback Ollama fake. Through the real widgets a local Ollama profile is added in the editor
// sheet, checked from its row, picked for translation; then captions start from the panel and
// English speech on the null sink comes back as the fake's translations on the overlay, and screen
// translation started from the panel draws the fake's translation over a window of English text.

#include "test_display_application.hpp"
#include "app/overlay/overlay_controller.hpp"
#include "app/shell/application_shell.hpp"
#include "app/shell/window_registry.hpp"

#include "providers/identity/provider_id.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "screen/ocr/helper_main.hpp"
#include "screen/windows/qt_screen_surfaces.hpp"
#include "screen/support/test_windows.hpp"
#include "screen/support/text_fixtures.hpp"
#include "screen/windows/region_picker.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using models::AvailabilityStatus;
using models::ModelStage;
namespace fake = providers::ollama::testing;

QApplication* application = nullptr;

void settleQt(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

template <class W>
W* child(QObject* parent, const QString& name)
{
    return parent == nullptr ? nullptr : parent->findChild<W*>(name);
}

// A visible button under `parent` whose text is `text`.
QAbstractButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (auto* button : parent->findChildren<QAbstractButton*>())
        if (button->text() == text && button->isVisible())
            return button;
    return nullptr;
}

// Picks the item whose data is `data` with the keyboard, as a user stepping through the list
// does: each step is a pick (`activated`), and the last one lands on the item.
bool pickByKeyboard(QComboBox* combo, const QString& data)
{
    const int target = combo->findData(data);
    if (target < 0)
        return false;
    combo->setFocus();
    for (int guard = 0; combo->currentIndex() != target && guard < 2 * combo->count(); ++guard)
        QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    return combo->currentIndex() == target;
}

class LiveModelFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (application == nullptr)
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        VELMORA_REQUIRE_SERVICE(audio::testing::pulseUnavailableReason());
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", bus);
        dataHome.emplace("XDG_DATA_HOME", (dir.path() / "data").c_str());
        configHome.emplace("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });

        // The root keeps its keys in the run's own settings folder, under the test run's keyring.
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::fromEnvironment();
        auto deferred = std::make_shared<DeferredOverlay>();
        options.overlay = deferred;
        // Screen translation's windows as the application makes them.
        options.makeInitialSelectionController = []() -> std::shared_ptr<screen::InitialSelectionPresenting> {
            return std::make_shared<screen::RegionPickerController>(screen::RegionPickerController::currentDisplays());
        };
        screenSurfaces = std::make_unique<screen::QtScreenSurfaces>();
        options.screenSurfaces = screenSurfaces->surfaces();
        options.screenCaptureScale = screenSurfaces->displays()->scaleOf();
        root = CompositionRoot::build(std::move(options));
        screenSurfaces->attach(root->screenTranslationCoordinator());
        overlay = std::make_shared<OverlayController>(OverlayController::Dependencies{
            .store = std::shared_ptr<pipeline::CaptionStore>(std::shared_ptr<void>(), &root->captionStore()),
            .defaults = root->defaults(),
            .log = {}});
        overlay->attach(root->appState()->modelPointer());
        deferred->target = overlay;
        shell = std::make_unique<ApplicationShell>(ApplicationShell::Options{
            .root = root.get(), .leaveLoop = [](int) {}, .trayAvailable = [] { return false; }});
        settleQt();
    }

    void TearDown() override
    {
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
        screenSurfaces.reset();
        (void)main.runUntil([] { return false; }, 50ms);
    }

    // Waits for `done` while Qt's events are handled too.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
    {
        return main.runUntil(
            [&] {
                QApplication::processEvents();
                return done();
            },
            limit);
    }

    // Clicks a shown, enabled button; false (with the reason) otherwise.
    [[nodiscard]] ::testing::AssertionResult click(QAbstractButton* button)
    {
        if (button == nullptr)
            return ::testing::AssertionFailure() << "no such button";
        if (!button->isVisible() || !button->isEnabled())
            return ::testing::AssertionFailure() << button->objectName().toStdString() << " is hidden or disabled";
        QTest::mouseClick(button, Qt::LeftButton);
        settleQt();
        return ::testing::AssertionSuccess();
    }

    // Through the model-settings window as a user does: a local Ollama profile at the fake's
    // address is added in the editor sheet, checked from its row and picked for translation.
    void addCheckAndPickOllamaProfile(QWidget*& window)
    {
        auto& model = state().model();
        window = shell->windows().open("model-settings");
        ASSERT_NE(window, nullptr);
        settleQt();
        ASSERT_TRUE(click(child<QPushButton>(window, QStringLiteral("settings.models.addProfile"))));
        QPointer<QDialog> sheet;
        ASSERT_TRUE(waitFor([&] {
            sheet = child<QDialog>(window, QStringLiteral("settings.modelEditor"));
            return sheet != nullptr && sheet->isVisible();
        }));
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("新增模型設定"));

        // Basic data: a name, Ollama on this machine at the fake's address.
        const std::string name = "Fake Llama";
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("settings.modelEditor.displayName")), qs(name));
        auto* provider = child<QComboBox>(sheet, QStringLiteral("settings.modelEditor.provider"));
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(pickByKeyboard(provider, qs(providers::providerIDs::ollamaNative)));
        settleQt();
        EXPECT_EQ(provider->currentText(), QStringLiteral("Ollama"));
        auto* origin = child<QLineEdit>(sheet, QStringLiteral("settings.modelEditor.origin"));
        ASSERT_NE(origin, nullptr);
        ASSERT_TRUE(origin->isVisible());
        origin->setFocus();
        origin->selectAll();
        QTest::keyClick(origin, Qt::Key_Backspace);
        QTest::keyClicks(origin, QString::fromStdString(fmt::format("http://127.0.0.1:{}", ollama.port())));
        settleQt();

        // The translation stage only, with the fake's model and no language limit.
        auto* transcriptionOn =
            child<QCheckBox>(sheet, QStringLiteral("settings.modelEditor.stage.transcription.enabled"));
        if (transcriptionOn != nullptr && transcriptionOn->isChecked() && transcriptionOn->isEnabled()) {
            ASSERT_TRUE(click(transcriptionOn));
        }
        auto* translation = child<QWidget>(sheet, QStringLiteral("settings.modelEditor.stage.translation"));
        ASSERT_NE(translation, nullptr);
        auto* translationOn =
            child<QCheckBox>(translation, QStringLiteral("settings.modelEditor.stage.translation.enabled"));
        ASSERT_NE(translationOn, nullptr);
        if (!translationOn->isChecked()) {
            ASSERT_TRUE(click(translationOn));
        }
        ASSERT_TRUE(translationOn->isChecked());
        QLineEdit* modelField = nullptr;
        for (auto* field : translation->findChildren<QLineEdit*>())
            if (field->isVisible() &&
                (field->accessibleName() == QStringLiteral("模型識別") ||
                 field->parentWidget()->accessibleName() == QStringLiteral("模型識別")))
                modelField = field;
        ASSERT_NE(modelField, nullptr);
        modelField->setFocus();
        QTest::keyClicks(modelField, qs(fake::fakeModel));
        auto* modes =
            child<QWidget>(translation, QStringLiteral("settings.modelEditor.stage.translation.capabilityMode"));
        ASSERT_NE(modes, nullptr);
        ASSERT_TRUE(click(buttonWithText(modes, QStringLiteral("不限語言"))));
        settleQt();
        EXPECT_FALSE(child<QWidget>(sheet, QStringLiteral("settings.modelEditor.messages"))->isVisible());

        // A local profile is saved at once and the sheet closes.
        ASSERT_TRUE(click(child<QPushButton>(sheet, QStringLiteral("settings.modelEditor.save"))));
        ASSERT_TRUE(waitFor([&] { return userProfileNamed(name).has_value() && (!sheet || !sheet->isVisible()); }))
            << logs.text();
        const auto saved = *userProfileNamed(name);
        EXPECT_EQ(saved.providerID.rawValue, providers::providerIDs::ollamaNative);
        ASSERT_NE(saved.stageConfiguration(ModelStage::translation), nullptr);
        EXPECT_EQ(saved.stageConfiguration(ModelStage::translation)->modelID, fake::fakeModel);
        EXPECT_EQ(saved.stageConfiguration(ModelStage::transcription), nullptr);
        EXPECT_EQ(translationStatus(saved.id), AvailabilityStatus::unchecked);

        // Its row: not checked yet; "檢查翻譯" runs the check against the fake.
        const QString row = QStringLiteral("settings.models.profile.") + qs(saved.id.rawValue);
        QLabel* availability = nullptr;
        ASSERT_TRUE(waitFor([&] {
            availability = child<QLabel>(window, row + QStringLiteral(".availability"));
            return availability != nullptr && availability->isVisible();
        }));
        EXPECT_EQ(availability->text(), QStringLiteral("可用性：翻譯：尚未檢查"));
        auto* check = child<QPushButton>(window, row + QStringLiteral(".recheck.translation"));
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->text(), QStringLiteral("檢查翻譯"));
        const auto requestsBefore = ollama.requests().size();
        ASSERT_TRUE(click(check));
        ASSERT_TRUE(waitFor([&] {
            return translationStatus(saved.id) == AvailabilityStatus::available &&
                availability->text() == QStringLiteral("可用性：翻譯：可用");
        })) << availability->text().toStdString()
            << "\n"
            << model.statusMessage().value_or("") << "\n"
            << logs.text();
        EXPECT_GT(ollama.requests().size(), requestsBefore);
        EXPECT_EQ(model.statusMessage().value_or(""), "地端模型檢查完成，已可選用。");

        // Picked as the translation model of the next session.
        auto* picker = child<QComboBox>(window, QStringLiteral("settings.models.stage.translation.picker"));
        ASSERT_NE(picker, nullptr);
        ASSERT_TRUE(waitFor([&] { return picker->findData(qs(saved.id.rawValue)) >= 0; }));
        ASSERT_TRUE(pickByKeyboard(picker, qs(saved.id.rawValue)));
        ASSERT_TRUE(waitFor([&] {
            return store().document().document()->stageSelections.translationProfileID == saved.id;
        })) << model.statusMessage().value_or("");
    }

    state::AppState& state() { return *root->appState(); }
    models::ModelProfileStore& store() { return root->profiles(); }

    std::optional<models::ModelProfile> userProfileNamed(const std::string& name)
    {
        for (auto& profile : store().allProfiles())
            if (!profile.isBuiltIn && profile.displayName == name)
                return profile;
        return std::nullopt;
    }

    std::optional<AvailabilityStatus> translationStatus(const models::ModelProfileID& id)
    {
        const auto profile = store().profile(id);
        return profile ? std::optional(store().availabilityStatus(*profile, ModelStage::translation)) : std::nullopt;
    }

    std::string heardSoFar()
    {
        std::string text;
        if (const auto session = root->captionStore().activeSession())
            for (const auto& segment : session->segments)
                text += "\"" + segment.sourceText + "\" → \"" + segment.translatedText.value_or("(none)") + "\"\n";
        return text;
    }

    TempDir dir;
    // Before the services, whose threads may log until they are gone.
    LogCapture logs;
    std::optional<ScopedEnv> busAddress;
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> configHome;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    fake::OllamaFakeService ollama;
    std::unique_ptr<screen::QtScreenSurfaces> screenSurfaces;
    std::unique_ptr<CompositionRoot> root;
    std::shared_ptr<OverlayController> overlay;
    std::unique_ptr<ApplicationShell> shell;
};

TEST_F(LiveModelFlowTest, AnOllamaProfileAddedInTheEditorTranslatesLiveCaptions)
{
    // Plays into the shared sink: no other Pulse test may change the server meanwhile.
    audio::testing::PulseTestLock lock;
    auto& model = state().model();
    shell->launch();
    ASSERT_TRUE(waitFor([&] { return store().document().isReady() && model.cloudRequestAuthorityReady(); }, 60s))
        << logs.text();
    // No on-device pair serves this direction: only the profile added below can translate it.
    ASSERT_EQ(model.languageDirection(), (core::LanguageDirection{{"en"}, {"zh-Hant"}}));

    QWidget* window = nullptr;
    ASSERT_NO_FATAL_FAILURE(addCheckAndPickOllamaProfile(window));

    // Captions from the panel's button; speech played into the null sink.
    QWidget* panel = shell->panelWindow();
    ASSERT_NE(panel, nullptr);
    auto* start = child<QPushButton>(panel, QStringLiteral("control.primaryAction"));
    ASSERT_TRUE(waitFor([&] { return start != nullptr && start->isEnabled(); }, 60s))
        << model.statusMessage().value_or("");
    EXPECT_EQ(start->text(), QStringLiteral("開始字幕"));
    // A source-list refresh that fails on a loaded machine ends the start with its message and the
    // button enabled again; a user presses it again, and so does the test, at most twice more.
    for (int attempt = 0; attempt < 3 && !model.isCapturing(); ++attempt) {
        ASSERT_TRUE(waitFor([&] { return start->isEnabled(); }, 60s)) << model.statusMessage().value_or("");
        ASSERT_TRUE(click(start));
        (void)waitFor(
            [&] {
                return model.isCapturing() ||
                    (start->isEnabled() &&
                     model.statusMessage().value_or("") == "來源清單更新失敗，請重新整理後再試。");
            },
            60s);
    }
    ASSERT_TRUE(model.isCapturing()) << model.statusMessage().value_or("") << "\n" << logs.text();
    const auto speech = fixturesDir() / "speech" / "hello-park.wav";
    // Joined when the test ends, however it ends.
    std::jthread player([&] { (void)std::system(("paplay --device=velmora_null '" + speech.string() + "'").c_str()); });

    // Every final segment translated by the fake, and the card showing a translation line.
    const auto translatedByFake = [&] {
        const auto session = root->captionStore().activeSession();
        if (!session || session->segments.empty())
            return false;
        return std::ranges::all_of(session->segments, [](const auto& segment) {
            return segment.translatedText && segment.translatedText->starts_with(fake::fakeTranslationPrefix);
        });
    };
    const auto cardShowsFake = [&] {
        if (!overlay->windowExists())
            return false;
        return std::ranges::any_of(overlay->window()->cardLayout().texts, [](const auto& text) {
            return text.text.kind == state::overlay::CardTextKind::translation && !text.lines.isEmpty() &&
                text.lines.front().startsWith(qs(fake::fakeTranslationPrefix));
        });
    };
    const bool translated = waitFor([&] { return translatedByFake() && cardShowsFake(); }, 60s);
    EXPECT_TRUE(translated) << heardSoFar() << logs.text();
    if (translated) {
        // The screen as the user sees it: panel, model settings and the card over them.
        window->raise();
        settleQt();
        const auto folder = buildFolder() / "shots";
        std::filesystem::create_directories(folder);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        EXPECT_TRUE(shot.save(QString::fromStdString((folder / "live-model-flow.png").string())));
    }

    // The same button stops the session; the root must not go while its threads run.
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("停止字幕"); }, 5s));
    ASSERT_TRUE(click(start));
    ASSERT_TRUE(waitFor([&] { return !model.isCapturing() && !root->captionStore().activeSession(); }, 20s));
    window->close();
    settleQt();
}

TEST_F(LiveModelFlowTest, AnOllamaProfileTranslatesTheScreenForADirectionWithoutAnOnDevicePair)
{
    auto& model = state().model();
    shell->launch();
    ASSERT_TRUE(waitFor([&] { return store().document().isReady() && model.cloudRequestAuthorityReady(); }, 60s))
        << logs.text();
    // The default direction, which no on-device pair serves here.
    ASSERT_EQ(model.languageDirection(), (core::LanguageDirection{{"en"}, {"zh-Hant"}}));
    QWidget* window = nullptr;
    ASSERT_NO_FATAL_FAILURE(addCheckAndPickOllamaProfile(window));
    window->close();
    settleQt();

    // A window of English text, away from the panel: another client's, as the capture leaves
    // the application's own windows out.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect target(screen.x() + 20, screen.bottom() - 220, 720, 110);
    velmora::testing::TestDisplay display(std::getenv("DISPLAY"));
    const auto text = velmora::testing::renderText(
        target.width(), target.height(),
        {velmora::testing::TextBlockSpec{{"The old library opens early today."}, 24, 30, 28, 1.6}});
    display.createWindow(target.x(), target.y(), text.image);
    display.sync();
    settleQt();

    // "開始畫面翻譯" on the panel, the screen consent allowed.
    QWidget* panel = shell->panelWindow();
    ASSERT_NE(panel, nullptr);
    auto* action = child<QPushButton>(panel, QStringLiteral("control.screenTranslation.action"));
    ASSERT_TRUE(waitFor([&] { return action != nullptr && action->isVisible() && action->isEnabled(); }, 20s));
    EXPECT_EQ(action->text(), QStringLiteral("開始畫面翻譯"));
    ASSERT_TRUE(click(action));
    QPushButton* allow = nullptr;
    ASSERT_TRUE(waitFor([&] {
        allow = child<QPushButton>(panel, QStringLiteral("control.screenTranslation.screenConsent.allow"));
        return allow != nullptr && allow->isVisible();
    })) << "consent presented: "
        << root->screenTranslationCoordinator()->isPresentingScreenConsent() << ", button: " << (allow != nullptr)
        << ", state kind: " << int(root->screenTranslationCoordinator()->state().kind)
        << ", wants: " << root->screenTranslationCoordinator()->userWantsScreenTranslation()
        << ", status: " << root->screenTranslationCoordinator()->statusMessage().value_or("(none)")
        << ", action: " << action->text().toStdString();
    ASSERT_TRUE(click(allow));

    // The picker: the region dragged over the text.
    screen::RegionPickerPanel* picker = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("screenTranslation.regionPicker") && widget->isVisible())
                picker = dynamic_cast<screen::RegionPickerPanel*>(widget);
        return picker != nullptr;
    })) << root->screenTranslationCoordinator()->statusMessage().value_or("");
    const QPoint from = picker->mapFromGlobal(target.topLeft());
    const QPoint to = picker->mapFromGlobal(target.bottomRight());
    QTest::mousePress(picker, Qt::LeftButton, {}, from);
    QTest::mouseMove(picker, (from + to) / 2);
    QTest::mouseRelease(picker, Qt::LeftButton, {}, to);
    settleQt();

    // The fake's translation drawn over the text.
    const auto coordinator = root->screenTranslationCoordinator();
    const auto overlayShowsFake = [&] {
        return std::ranges::any_of(coordinator->store().overlays(), [](const auto& overlay) {
            return overlay.translatedText.starts_with(fake::fakeTranslationPrefix) &&
                overlay.translatedText.find("library") != std::string::npos;
        });
    };
    const bool shown = waitFor(overlayShowsFake, 90s);
    const auto seen = [&] {
        std::string text = fmt::format("state {}, activity {}, {} request(s) to the fake, region {}\n",
                                       int(coordinator->state().kind), int(coordinator->store().activity().kind()),
                                       ollama.requests().size(), coordinator->store().region() ? "set" : "none");
        if (const auto& region = coordinator->store().region())
            text += fmt::format("region {},{} {}x{}\n", region->rect.x, region->rect.y, region->rect.width,
                                region->rect.height);
        for (const auto& overlay : coordinator->store().overlays())
            text += "overlay: " + overlay.translatedText + "\n";
        return text;
    };
    ASSERT_TRUE(shown) << coordinator->statusMessage().value_or("(no status)") << "\n" << seen() << logs.text();
    EXPECT_EQ(coordinator->state(), state::ScreenTranslationState::of(state::ScreenTranslationState::Kind::active));
    // What the user sees over the text, once the overlay has painted it.
    (void)waitFor([] { return false; }, 1500ms);
    const auto folder = buildFolder() / "shots";
    std::filesystem::create_directories(folder);
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, target.x() - 20, target.y() - 20, target.width() + 40, target.height() + 40)
                            .toImage();
    EXPECT_TRUE(shot.save(QString::fromStdString((folder / "screen-translation-ollama.png").string())));
    // The overlay window as it paints itself: this X server has no compositing manager, so the
    // screen grab above may not show its translucent window.
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("screenTranslation.overlay") && widget->isVisible()) {
            const auto overlayFile = folder / "screen-translation-ollama-overlay.png";
            EXPECT_TRUE(widget->grab().save(QString::fromStdString(overlayFile.string())));
        }
    }

    // Stopped from the same button; nothing is left running.
    ASSERT_TRUE(waitFor([&] { return action->text() == QStringLiteral("停止畫面翻譯"); }, 5s));
    ASSERT_TRUE(click(action));
    ASSERT_TRUE(waitFor([&] { return !coordinator->hasPipeline() && !coordinator->currentSession(); }, 20s));
}

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv)
{
    // Like the application, this program is screen translation's recognition helper too.
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    ::testing::InitGoogleTest(&argc, argv);
    static char name[] = "app_live_model_flow_tests";
    velmora::app::application = velmora::app::testing::applicationOnTestDisplay(name);
    return RUN_ALL_TESTS();
}
