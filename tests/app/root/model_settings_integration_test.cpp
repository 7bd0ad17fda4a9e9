// The model-settings window over the application state as the composition root builds it, on the
// test run's X server, over temporary XDG folders, the private Secret Service and the loopback
// Ollama fake: a stored Ollama profile is checked from its row, picked for translation, and
// removed while a caption session translates through it.
#include "app/root/composition_root.hpp"
#include "core/preferences/preferences.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"
#include "ui/model_settings/model_settings_window.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <thread>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using models::ModelStage;
namespace fake = providers::ollama::testing;

const models::ModelProfileID ollamaID{"ollama.flow"};
const QString row = QStringLiteral("settings.models.profile.ollama.flow");

class ModelSettingsIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        VELMORA_REQUIRE_SERVICE(audio::testing::pulseUnavailableReason());
        if (!QApplication::instance()) {
            static int argc = 1;
            static char name[] = "app_root_model_settings_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", bus);
        for (const auto& [variable, folder] :
             {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
              std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"}})
            xdg.emplace_back(variable, (dir.path() / folder).c_str());
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });

        // English to Spanish: the on-device recogniser's language; translation goes to the fake.
        const auto folders = files::AppFolders::fromEnvironment();
        ASSERT_TRUE(core::Preferences(std::make_shared<defaults::UserDefaults>(folders.defaultsFile()))
                        .saveLanguageDirection({{"en"}, {"es"}}));

        // The root keeps its keys in the test's own settings folder, under the test run's keyring.
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = folders;
        root = CompositionRoot::build(std::move(options));
    }

    void TearDown() override
    {
        window.reset();
        if (root) {
            // The root must not go while a session's threads run.
            if (state().model().isCapturing())
                (void)runWithQt(state().capture().requestStopCapture(), 20s);
            if (state().language()) {
                try {
                    main.run(state().language()->refreshLanguageCatalog());
                } catch (...) {
                }
            }
        }
        root.reset();
        settle(50ms);
    }

    state::AppState& state() { return *root->appState(); }
    models::ModelProfileStore& store() { return root->profiles(); }

    // Runs the main thread's work and Qt's events until `done` holds or `limit` passes.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s)
    {
        return main.runUntil(
            [&] {
                QApplication::processEvents();
                QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return done();
            },
            limit);
    }
    void settle(std::chrono::milliseconds time = 200ms)
    {
        (void)until([] { return false; }, time);
    }
    bool runWithQt(runtime::Awaitable<void> work, std::chrono::milliseconds limit)
    {
        auto finished = std::make_shared<bool>(false);
        boost::asio::co_spawn(
            main.context(),
            [work = std::move(work), finished]() mutable -> runtime::Awaitable<void> {
                co_await std::move(work);
                *finished = true;
            },
            boost::asio::detached);
        return until([finished] { return *finished; }, limit);
    }

    models::ProfileDraft ollamaDraft() const
    {
        const auto* descriptor = root->profiles().descriptors().descriptor(
            providers::ProviderID{std::string(providers::providerIDs::ollamaNative)});
        auto draft = models::ProfileDraft::makeNew().applyingProvider(*descriptor);
        draft.profileID = ollamaID;
        draft.displayName = "Ollama 假服務";
        draft.endpointOriginText = fmt::format("http://127.0.0.1:{}", ollama.port());
        draft.setStage(ModelStage::transcription, false);
        draft.setStage(ModelStage::translation, true);
        draft.stageConfigurations.at(ModelStage::translation).modelID = fake::fakeModel;
        draft.setLanguageCapabilityEditingMode(models::ProfileDraft::LanguageCapabilityEditingMode::universal,
                                               ModelStage::translation);
        return draft;
    }

    template <class W = QWidget>
    W* find(const QString& name) const
    {
        return window->findChild<W*>(name);
    }
    // Every label's text below a widget of the window, in one string.
    static QString textsUnder(const QWidget* widget)
    {
        QStringList texts;
        if (widget != nullptr)
            for (const auto* label : widget->findChildren<QLabel*>())
                if (label->isVisibleTo(widget))
                    texts << label->text();
        return texts.join(QLatin1Char('\n'));
    }
    QDialog* deletionSheet() const { return window->findChild<QDialog*>(QStringLiteral("settings.modelDeletion")); }

    TempDir dir;
    // Before the services, whose threads may log until they are gone.
    LogCapture logs;
    std::optional<ScopedEnv> busAddress;
    std::list<ScopedEnv> xdg;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    fake::OllamaFakeService ollama;
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<ui::ModelSettingsWindow> window;
};

TEST_F(ModelSettingsIntegrationTest, ACheckedOllamaProfileIsPickedThenRemovedWhileASessionTranslatesThroughIt)
{
    // Captions play into the shared sink: no other Pulse test may change the server meanwhile.
    audio::testing::PulseTestLock lock;
    ASSERT_TRUE(until([&] { return store().document().isReady() && state().model().cloudRequestAuthorityReady(); }))
        << logs.text();
    ASSERT_EQ(root->startupDirection().target.rawValue, "es");
    const auto committed = state().profileBridges().commitProfileDraft(ollamaDraft());
    ASSERT_EQ(committed.id, ollamaID);

    window = std::make_unique<ui::ModelSettingsWindow>(ui::ModelSettingsWindow::Services{.appState = root->appState()});
    window->resize(640, 900);
    window->show();
    settle();

    // Unchecked: the row says so and the picker lists the profile without letting it be picked.
    auto* availability = find<QLabel>(row + ".availability");
    ASSERT_NE(availability, nullptr);
    EXPECT_TRUE(availability->text().contains(QStringLiteral("翻譯：尚未檢查"))) << availability->text().toStdString();
    auto* picker = find<QComboBox>("settings.models.stage.translation.picker");
    ASSERT_NE(picker, nullptr);
    const auto option = [&] { return picker->findData(QString::fromStdString(ollamaID.rawValue)); };
    const auto optionEnabled = [&] {
        const auto index = option();
        return index >= 0 && (picker->model()->flags(picker->model()->index(index, 0)) & Qt::ItemIsEnabled);
    };
    ASSERT_GE(option(), 0);
    EXPECT_FALSE(optionEnabled());

    // "檢查翻譯" asks the fake; the row and the picker follow the record.
    auto* check = find<QPushButton>(row + ".recheck.translation");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), QStringLiteral("檢查翻譯"));
    const auto requestsBefore = ollama.requests().size();
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_TRUE(until([&] { return availability->text().contains(QStringLiteral("翻譯：可用")); }))
        << availability->text().toStdString() << "\n"
        << state().model().statusMessage().value_or("") << logs.text();
    EXPECT_GT(ollama.requests().size(), requestsBefore);
    EXPECT_TRUE(until(optionEnabled, 5s));

    // Picking it writes the next session's translation choice.
    picker->setCurrentIndex(option());
    Q_EMIT picker->activated(option());
    ASSERT_TRUE(until([&] { return store().document().document()->stageSelections.translationProfileID == ollamaID; }))
        << state().model().statusMessage().value_or("");
    EXPECT_EQ(picker->currentIndex(), option());

    // Captions: on-device recognition, translations from the fake.
    state().language()->performLaunchPreparationIfNeeded();
    ASSERT_TRUE(until([&] { return state().language()->canStartCapture(); }, 60s)) << logs.text();
    // A source-list refresh that fails on a loaded machine ends a start without capture; asked
    // again, as a user would, at most twice more.
    for (int attempt = 0; attempt < 3 && !state().model().isCapturing(); ++attempt)
        ASSERT_TRUE(runWithQt(state().capture().requestStartCapture(), 60s)) << logs.text();
    ASSERT_TRUE(state().model().isCapturing()) << state().model().statusMessage().value_or("") << logs.text();
    const auto running = [&] { return textsUnder(find("settings.models.running.translation")); };
    const auto namesTheProfile = [&] {
        const auto texts = running();
        return texts.contains(QStringLiteral("設定：Ollama 假服務（revision ")) &&
            texts.contains(QStringLiteral("模型：llama-fake:1b"));
    };
    EXPECT_TRUE(until([&] { return namesTheProfile(); }, 5s)) << running().toStdString();

    const auto speech = fixturesDir() / "speech" / "hello-park.wav";
    // Joined when the test ends, however it ends.
    std::jthread player([&] { (void)std::system(("paplay --device=velmora_null '" + speech.string() + "'").c_str()); });
    const auto translatedByTheFake = [&] {
        const auto session = root->captionStore().activeSession();
        if (session)
            for (const auto& segment : session->segments)
                if (segment.translatedText && segment.translatedText->starts_with(fake::fakeTranslationPrefix))
                    return true;
        return false;
    };
    EXPECT_TRUE(until(translatedByTheFake, 60s)) << logs.text();

    // "移除" offers the built-in for the stage it serves; removing closes the sheet and leaves the
    // session running with the model it started with.
    auto* remove = find<QPushButton>(row + ".remove");
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(until([&] { return deletionSheet() != nullptr && deletionSheet()->isVisible(); }, 5s));
    auto* replacement = deletionSheet()->findChild<QComboBox*>("settings.modelDeletion.replacement.translation");
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->currentData(), QStringLiteral("builtin.apple.translation-session.v1"));
    QTest::mouseClick(deletionSheet()->findChild<QPushButton*>("settings.modelDeletion.remove"), Qt::LeftButton);
    EXPECT_TRUE(until([&] { return deletionSheet() == nullptr && !window->profilePendingDeletion(); }, 10s));
    EXPECT_FALSE(store().profile(ollamaID));
    EXPECT_EQ(store().document().document()->stageSelections.translationProfileID,
              models::ModelProfile::builtInTranslationSession().id);
    EXPECT_EQ(find(row), nullptr);
    settle();
    EXPECT_TRUE(state().model().isCapturing()) << state().model().statusMessage().value_or("");
    EXPECT_TRUE(namesTheProfile()) << running().toStdString();
}

}  // namespace
}  // namespace velmora::app
