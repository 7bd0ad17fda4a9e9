// The model-settings window over the real application state and a real profile store in a
// temporary folder: its sections, the restore of an unreadable document, a refused pick, the
// row actions and the deletion sheet.
#include "ui/model_settings/model_settings_window.hpp"

#include "models/store/store_fixture.hpp"
#include "state/presentation/model_settings/model_settings_presentation.hpp"
#include "test_support/service.hpp"
#include "ui/common/symbols.hpp"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace velmora::ui {
namespace {

using models::AvailabilityStatus;
using models::ModelStage;
using models::testing::checkedRecord;
using models::testing::documentWith;
namespace fixtures = models::fixtures;

// A command's standard output.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        ::pclose(pipe);
    }
    return text;
}

class ModelSettingsWindowTest : public models::testing::StoreTest {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        if (!QApplication::instance()) {
            static int argc = 1;
            static char name[] = "ui_model_settings_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
    }

    void TearDown() override
    {
        window.reset();
        settle();
        appState.reset();
    }

    // The window over the store as loaded now.
    void openWindow(ModelSettingsWindow::MakeEditor makeEditor = {})
    {
        state::AppState::Services services;
        services.model = {main.executor(), std::make_shared<runtime::SystemClock>(), nullptr, nullptr, direction};
        services.profileStore = store.get();
        // Resets of the selection revoke the start authority.
        services.capture.authority = std::make_shared<models::SessionDirectionAuthority>(core::Preferences(nullptr));
        services.initialLoadStatus = store->loadStatus();
        appState = state::AppState::make(std::move(services));
        window = std::make_unique<ModelSettingsWindow>(
            ModelSettingsWindow::Services{.appState = appState, .makeEditor = std::move(makeEditor)});
        window->resize(640, 900);
        window->show();
        settle();
    }

    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            main.context().restart();
            main.context().poll();
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    template <class W = QWidget>
    W* find(const QString& name) const
    {
        return window->findChild<W*>(name);
    }

    // The titles of the shown sections, untitled ones as "-".
    std::vector<std::string> sections() const
    {
        std::vector<std::string> titles;
        for (auto* box : window->findChildren<QGroupBox*>())
            if (box->isVisibleTo(window.get()))
                titles.push_back(box->title().isEmpty() ? "-" : box->title().toStdString());
        return titles;
    }

    bool shows(const QString& text) const
    {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->text() == text && label->isVisibleTo(window.get()))
                return true;
        return false;
    }

    QMessageBox* confirmation() const { return window->findChild<QMessageBox*>(); }

    static void pressReturn(QWidget* target)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }

    void answer(const QString& button)
    {
        auto* box = confirmation();
        ASSERT_NE(box, nullptr);
        for (auto* candidate : box->buttons())
            if (candidate->text() == button) {
                candidate->click();
                settle();
                return;
            }
        FAIL() << "no button " << button.toStdString();
    }

    std::shared_ptr<state::AppState> appState;
    std::unique_ptr<ModelSettingsWindow> window;
};

TEST_F(ModelSettingsWindowTest, TheSectionsFollowHowTheDocumentWasRead)
{
    const struct Case {
        const char* name;
        std::optional<defaults::Value> stored;
        std::vector<std::string> sections;
    } cases[] = {
        {"nothing stored", std::nullopt, {"-", "語音識別", "翻譯", "管理模型設定"}},
        {"unreadable", defaults::Data{"\x01not json"}, {"-", "模型設定無法讀取"}},
        {"newer",
         defaults::Data{R"({"schemaVersion":5,"profiles":[{"id":"p1","displayName":"新版"}]})"},
         {"-", "需要更新 App"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopenDefaults();
        if (c.stored)
            storeValue(*c.stored);
        load();
        openWindow();
        EXPECT_EQ(sections(), c.sections);
        // Only the unreadable document offers its restore.
        EXPECT_EQ(find("settings.models.restoreDocument")->isVisibleTo(window.get()),
                  std::string_view(c.name) == "unreadable");
    }

    // Not loaded: the notice alone; a failure stands above the note.
    reopenDefaults();
    open();
    openWindow();
    providers::ModelProviderFailure failure;
    failure.stage = ModelStage::translation;
    failure.profileID = {"gone"};
    failure.providerID = {"openai"};
    failure.userMessage = "雲端服務拒絕了這把 API 金鑰。";
    failure.recoveryAction = providers::ModelProviderRecoveryAction::selectDifferentProfile;
    appState->model().setActiveProviderFailure(failure);
    settle();
    EXPECT_EQ(sections(), (std::vector<std::string>{"-", "-", "-"}));
    EXPECT_TRUE(shows(QStringLiteral("模型設定尚未載入。請重新開啟 App 後再試。")));
    // The card has no model-settings button here: it says where to look instead.
    EXPECT_TRUE(shows(QStringLiteral("請於上方「翻譯」改選其他可用模型。")));
    for (auto* button : find("settings.models.failureCard")->findChildren<QPushButton*>())
        EXPECT_NE(button->text(), QStringLiteral("改選其他模型"));
}

// At the window's default size, with a failure card and a running session above the lists,
// 新增模型設定 is in sight; a wheel turn over the page, through the X server as a mouse sends it,
// scrolls the page even where it lands on a stage's picker, whose choice stays; once the picker is
// chosen the wheel is its own.
TEST_F(ModelSettingsWindowTest, AddStaysInSightAndTheWheelScrollsThePageNotAPicker)
{
    if (output("command -v xdotool").empty())
        VELMORA_REQUIRE_SERVICE("xdotool is missing");
    load();
    openWindow();
    providers::ModelProviderFailure failure;
    failure.stage = ModelStage::translation;
    failure.profileID = {"gone"};
    failure.providerID = {"openai"};
    failure.userMessage = "雲端服務拒絕了這把 API 金鑰。";
    failure.recoveryAction = providers::ModelProviderRecoveryAction::retrySession;
    appState->model().setActiveProviderFailure(failure);
    appState->model().setIsCapturing(true);
    window->resize(580, 480);
    settle();
    ASSERT_EQ(window->size(), QSize(620, 520)) << "held to its minimum";
    auto* add = find<QPushButton>(QStringLiteral("settings.models.addProfile"));
    ASSERT_NE(add, nullptr);
    const QRect addOnWindow(add->mapTo(window.get(), QPoint(0, 0)), add->size());
    EXPECT_TRUE(add->isVisibleTo(window.get()));
    EXPECT_TRUE(window->rect().contains(addOnWindow)) << addOnWindow.y() << " of " << window->height();

    auto* scroll = window->findChild<QScrollArea*>();
    auto* picker = find<QComboBox>(QStringLiteral("settings.models.stage.translation.picker"));
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(picker, nullptr);
    // The picker in the visible part of the page, under the pointer.
    scroll->ensureWidgetVisible(picker, 0, 60);
    settle();
    const int before = scroll->verticalScrollBar()->value();
    ASSERT_LT(before, scroll->verticalScrollBar()->maximum());
    const int choice = picker->currentIndex();
    int wheels = 0;
    struct Counter final : QObject {
        int* count;
        explicit Counter(int* c) : count(c) { }
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Wheel)
                ++*count;
            return false;
        }
    } counter(&wheels);
    picker->installEventFilter(&counter);
    const auto turnOver = [&](QWidget* widget) {
        const auto centre = widget->mapToGlobal(widget->rect().center());
        (void)output(fmt::format("xdotool mousemove --sync {} {} click 5", centre.x(), centre.y()));
    };
    const auto until = [&](const std::function<bool()>& done) {
        QElapsedTimer guard;
        guard.start();
        while (!done() && guard.elapsed() < 30000)
            settle();
        return done();
    };
    window->activateWindow();
    turnOver(picker);
    ASSERT_TRUE(until([&] { return scroll->verticalScrollBar()->value() != before; })) << "the page did not scroll";
    EXPECT_GT(scroll->verticalScrollBar()->value(), before);
    EXPECT_EQ(picker->currentIndex(), choice);
    EXPECT_FALSE(picker->hasFocus()) << "the wheel gave the picker the focus";

    // Chosen (Tab or a click gives it the focus): the wheel is the picker's, the page stays.
    scroll->ensureWidgetVisible(picker, 0, 60);
    settle();
    picker->setFocus(Qt::TabFocusReason);
    settle();
    const int chosenAt = scroll->verticalScrollBar()->value();
    const int seen = wheels;
    turnOver(picker);
    ASSERT_TRUE(until([&] { return wheels > seen; })) << "no wheel reached the picker";
    EXPECT_EQ(scroll->verticalScrollBar()->value(), chosenAt);
    picker->removeEventFilter(&counter);
}

// Cancelling changes nothing; a reset that cannot write keeps the notice and says so on the status
// line; a reset that writes shows the lists and clears the status line.
TEST_F(ModelSettingsWindowTest, RestoringAnUnreadableDocumentAsksFirst)
{
    storeValue(defaults::Data{"\x01not json"});
    load();
    openWindow();
    appState->model().setStatusMessage(std::string("先前的訊息"));
    auto* restore = find<QPushButton>("settings.models.restoreDocument");

    restore->click();
    settle();
    ASSERT_NE(confirmation(), nullptr);
    EXPECT_EQ(confirmation()->text(), QStringLiteral("恢復本機預設？"));
    EXPECT_EQ(confirmation()->informativeText(),
              QStringLiteral("這會刪除目前無法讀取的模型設定，並將語音識別與翻譯都恢復為本機內建模型。"));
    answer(QStringLiteral("取消"));
    EXPECT_EQ(store->loadStatus(), models::ModelProfileLoadStatus::corrupt);
    EXPECT_EQ(appState->model().statusMessage(), "先前的訊息");

    // Return takes the safe answer: the document stays as it is.
    restore->click();
    settle();
    ASSERT_NE(confirmation(), nullptr);
    ASSERT_NE(confirmation()->defaultButton(), nullptr);
    EXPECT_EQ(confirmation()->defaultButton()->text(), QStringLiteral("取消"));
    pressReturn(confirmation());
    settle();
    EXPECT_EQ(confirmation(), nullptr);
    EXPECT_EQ(store->loadStatus(), models::ModelProfileLoadStatus::corrupt);

    failWrites = true;
    restore->click();
    settle();
    answer(QStringLiteral("恢復本機預設"));
    EXPECT_EQ(appState->model().statusMessage(), "無法恢復模型設定，請重新開啟 App 後再試。");
    EXPECT_EQ(sections(), (std::vector<std::string>{"-", "模型設定無法讀取"}));

    failWrites = false;
    restore->click();
    settle();
    answer(QStringLiteral("恢復本機預設"));
    EXPECT_EQ(appState->model().statusMessage(), std::nullopt);
    EXPECT_EQ(sections(), (std::vector<std::string>{"-", "語音識別", "翻譯", "管理模型設定"}));
}

// A pick the state refuses (here the selection cannot be written) leaves the stored choice, and
// the picker shows it again; one that never passed a check is listed but cannot be picked.
TEST_F(ModelSettingsWindowTest, ARefusedPickShowsTheStoredChoiceAgain)
{
    const auto never = fixtures::localProfile("never", "從未檢查");
    const auto usable = fixtures::localProfile("usable", "可用");
    auto document = documentWith({never, usable});
    document.availabilityRecords = {checkedRecord(usable, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    openWindow();
    auto* picker = find<QComboBox>("settings.models.stage.translation.picker");
    ASSERT_NE(picker, nullptr);
    const auto indexOf = [&](const char* id) { return picker->findData(QString::fromLatin1(id)); };
    EXPECT_EQ(picker->currentIndex(), indexOf("builtin.apple.translation-session.v1"));
    const auto* items = picker->model();
    EXPECT_FALSE(items->flags(items->index(indexOf("never"), 0)) & Qt::ItemIsEnabled);
    EXPECT_TRUE(items->flags(items->index(indexOf("usable"), 0)) & Qt::ItemIsEnabled);

    failWrites = true;
    picker->setCurrentIndex(indexOf("usable"));
    Q_EMIT picker->activated(indexOf("usable"));
    settle();
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID,
              models::ModelProfile::builtInTranslationSession().id);
    EXPECT_EQ(picker->currentIndex(), indexOf("builtin.apple.translation-session.v1"));
    EXPECT_TRUE(appState->model().statusMessage().has_value());

    failWrites = false;
    picker->setCurrentIndex(indexOf("usable"));
    Q_EMIT picker->activated(indexOf("usable"));
    settle();
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, usable.id);
    EXPECT_EQ(picker->currentIndex(), indexOf("usable"));
    // The chosen user profile offers the restore of the built-in, not the read-only note.
    EXPECT_TRUE(find("settings.models.stage.translation.restoreDefault")->isVisibleTo(window.get()));
    find<QPushButton>("settings.models.stage.translation.restoreDefault")->click();
    settle();
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID,
              models::ModelProfile::builtInTranslationSession().id);
}

// "編輯" and "新增模型設定" set the draft and hand it to the editor hook; a profile deleted since
// the row was drawn opens nothing. "移除" opens the deletion sheet, whose removal closes it.
TEST_F(ModelSettingsWindowTest, RowActionsOpenTheSheets)
{
    const auto local = fixtures::localProfile("local", "地端");
    loadWith(documentWith({local}));
    std::vector<std::string> editorsFor;
    openWindow([&](QWidget* parent, const models::ProfileDraft& draft) {
        editorsFor.push_back(draft.profileID.rawValue);
        return new QDialog(parent);
    });
    const QString row = QStringLiteral("settings.models.profile.local");
    EXPECT_EQ(find<QLabel>(row + ".availability")->text(),
              QStringLiteral("可用性：語音識別：尚未檢查、翻譯：尚未檢查"));
    EXPECT_EQ(find<QPushButton>(row + ".recheck.translation")->text(), QStringLiteral("檢查翻譯"));
    EXPECT_FALSE(find("settings.models.profile.builtin.apple.speech-analyzer.v1.edit")->isVisibleTo(window.get()));

    find<QPushButton>(row + ".edit")->click();
    settle();
    ASSERT_EQ(editorsFor, (std::vector<std::string>{"local"}));
    ASSERT_TRUE(window->editorDraft());
    auto* editor = window->findChild<QDialog*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    editor->reject();
    settle();
    EXPECT_FALSE(window->editorDraft());

    find<QPushButton>("settings.models.addProfile")->click();
    settle();
    EXPECT_EQ(editorsFor.size(), 2u);
    EXPECT_NE(editorsFor.back(), "local");
    window->findChild<QDialog*>()->reject();
    settle();

    window->beginEditing({"gone"});
    settle();
    EXPECT_FALSE(window->editorDraft());
    EXPECT_EQ(editorsFor.size(), 2u);

    find<QPushButton>(row + ".remove")->click();
    settle();
    auto* sheet = window->findChild<QDialog*>(QStringLiteral("settings.modelDeletion"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(window->profilePendingDeletion());
    // "取消" is the sheet's default; "移除" never is.
    EXPECT_TRUE(find<QPushButton>("settings.modelDeletion.cancel")->isDefault());
    EXPECT_FALSE(find<QPushButton>("settings.modelDeletion.remove")->isDefault());
    find<QPushButton>("settings.modelDeletion.remove")->click();
    settle();
    EXPECT_FALSE(store->profile(local.id));
    EXPECT_FALSE(window->profilePendingDeletion());
    EXPECT_EQ(find(row), nullptr);
}

// A removal the store refuses keeps the sheet open with its message.
TEST_F(ModelSettingsWindowTest, ARefusedRemovalKeepsTheSheetOpen)
{
    const auto local = fixtures::localProfile("local", "地端");
    auto document = documentWith({local});
    for (const auto stage : models::allModelStages)
        document.availabilityRecords.push_back(checkedRecord(local, stage, AvailabilityStatus::available));
    document.stageSelections.translationProfileID = local.id;
    loadWith(document);
    openWindow();
    find<QPushButton>("settings.models.profile.local.remove")->click();
    settle();
    auto* sheet = window->findChild<QDialog*>(QStringLiteral("settings.modelDeletion"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QComboBox*>("settings.modelDeletion.replacement.translation")->currentData(),
              QStringLiteral("builtin.apple.translation-session.v1"));
    EXPECT_EQ(sheet->findChild<QComboBox*>("settings.modelDeletion.replacement.transcription"), nullptr);

    failWrites = true;
    sheet->findChild<QPushButton*>("settings.modelDeletion.remove")->click();
    settle();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->findChild<QWidget*>("settings.modelDeletion.message")->isVisible());
    EXPECT_TRUE(store->profile(local.id));
}

TEST_F(ModelSettingsWindowTest, EverySymbolTheWindowDrawsResolves)
{
    for (const auto symbol : state::model_settings::modelSettingsSymbolNames()) {
        const QImage image = symbolIcon(symbol).pixmap(QSize(16, 16)).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(inked, 4) << symbol;
    }
}

}  // namespace
}  // namespace velmora::ui
