// The editor's widgets on Qt's offscreen platform: the model-identifier combo box, the sheet's
// bindings (which blocks survive an edit), and what the sheet refuses while it saves.

#include "ui/profile_editor/cloud_consent_view.hpp"
#include "ui/profile_editor/model_id_combo_box.hpp"
#include "ui/profile_editor/profile_editor_sheet.hpp"

#include "test_support/main_thread.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace velmora::ui {
namespace {

using models::ModelStage;
namespace editor = state::editor;

class EditorWidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (QApplication::instance())
            return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "ui_profile_editor_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }

    static void type(QWidget* target, const QString& text)
    {
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(target, &press);
        }
    }

    runtime::TestMainThread main;
};

TEST_F(EditorWidgetTest, ComboBoxVisibleRows)
{
    ModelIDComboBox box;
    const std::vector<std::pair<int, int>> table = {{0, 1}, {3, 3}, {20, 12}};
    for (const auto& [count, rows] : table) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i)
            list.push_back("m" + std::to_string(i));
        box.update("", list, QStringLiteral("請輸入或選擇模型識別"));
        EXPECT_EQ(box.maxVisibleItems(), rows) << count;
        EXPECT_EQ(box.count(), count);
    }
    EXPECT_EQ(box.objectName(), QStringLiteral("model-id-combo-box"));
    EXPECT_EQ(box.accessibleName(), QStringLiteral("模型識別"));
    EXPECT_GE(box.minimumWidth(), 280);
}

TEST_F(EditorWidgetTest, ComboBoxWritesKeystrokesPicksAndTheEndOfEditing)
{
    ModelIDComboBox box;
    std::vector<std::string> writes;
    box.onText = [&](const std::string& text) { writes.push_back(text); };
    box.update("", {"gpt-a", "gpt-b"}, QString());
    box.show();
    box.lineEdit()->setFocus();
    type(box.lineEdit(), QStringLiteral("xy"));
    EXPECT_EQ(writes, (std::vector<std::string>{"x", "xy"}));
    Q_EMIT box.lineEdit()->editingFinished();
    EXPECT_EQ(writes.back(), "xy");
    EXPECT_EQ(writes.size(), 3u);

    writes.clear();
    box.setCurrentIndex(1);  // programmatic: no write
    EXPECT_TRUE(writes.empty());
    Q_EMIT box.activated(1);
    EXPECT_EQ(writes, std::vector<std::string>{"gpt-b"});
    EXPECT_EQ(box.lineEdit()->text(), QStringLiteral("gpt-b"));

    // An outside change shows without writing back.
    writes.clear();
    box.update("gpt-a", {"gpt-a", "gpt-b"}, QString());
    EXPECT_EQ(box.lineEdit()->text(), QStringLiteral("gpt-a"));
    EXPECT_TRUE(writes.empty());
}

TEST_F(EditorWidgetTest, ComboBoxReplacesItemsOnlyWhenTheListDiffers)
{
    ModelIDComboBox box;
    box.update("a", {"a", "b", "c"}, QString());
    auto* completer = box.completer();
    box.lineEdit()->setCursorPosition(0);
    box.update("a", {"a", "b", "c"}, QString());
    EXPECT_EQ(box.completer(), completer);  // untouched
    EXPECT_EQ(box.lineEdit()->cursorPosition(), 0);
    box.update("a", {"c", "b", "a"}, QString());
    EXPECT_EQ(box.items(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(box.lineEdit()->text(), QStringLiteral("a"));
}

editor::ProfileEditorServices services(runtime::Executor main, bool* committing)
{
    static const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
    editor::ProfileEditorServices s;
    s.main = std::move(main);
    s.providerDescriptor = [](const providers::ProviderID& id) { return catalog.descriptor(id); };
    s.editorProviderDescriptors = [] {
        std::vector<providers::ModelProviderDescriptor> list;
        for (const char* id : {"openai.official.v1", "google.gemini.official.v1", "ollama.native.v1"})
            list.push_back(*catalog.descriptor(providers::ProviderID{id}));
        return list;
    };
    s.stageSupportMessage = [](const providers::ProviderID&, ModelStage) -> std::optional<std::string> {
        return std::nullopt;
    };
    s.validationCatalog = []() -> const providers::ProviderDescriptorCatalog& { return catalog; };
    s.cloudRequestAuthorityReady = [] { return true; };
    s.hasCommitCoordinator = [] { return false; };
    s.beginCloudValidationIntent = [](const models::ModelProfileID&, const std::set<ModelStage>&) {
        return std::optional(platform::randomUuid());
    };
    s.releaseCloudValidationConsents = [](const platform::Uuid&) {};
    s.commitCloudProfile = [committing](models::ProfileDraft, models::CloudStageCommitRequests,
                                        platform::Uuid) -> runtime::Awaitable<models::CloudProfileCommitOutcome> {
        *committing = true;
        co_return models::CloudProfileCommitOutcome::commitFailed();
    };
    return s;
}

TEST_F(EditorWidgetTest, SheetKeepsStageBlocksUntilTheProviderChanges)
{
    bool committing = false;
    auto draft = models::ProfileDraft::makeNew();
    draft.providerID = providers::ProviderID{"ollama.native.v1"};
    auto model = editor::ProfileEditorModel::make(services(main.executor(), &committing), draft);
    ProfileEditorSheet sheet(model, nullptr, nullptr);
    sheet.refresh();
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("新增模型設定"));
    auto* block = sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.stage.transcription"));
    ASSERT_NE(block, nullptr);
    for (const char* name :
         {"settings.modelEditor.displayName", "settings.modelEditor.provider", "settings.modelEditor.location",
          "settings.modelEditor.save", "settings.modelEditor.cancel"})
        EXPECT_NE(sheet.findChild<QWidget*>(QString::fromUtf8(name)), nullptr) << name;

    model->setModelID(ModelStage::transcription, "whisper");
    sheet.refresh();
    EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.stage.transcription")), block);

    model->selectProvider(providers::ProviderID{"openai.official.v1"});
    sheet.refresh();
    QApplication::processEvents();
    auto* rebuilt = sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.stage.transcription"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, block);
    // Two official stages give two combo boxes, one inside each block.
    model->setStageEnabled(ModelStage::translation, true);
    sheet.refresh();
    for (const char* stage : {"transcription", "translation"}) {
        auto* stageBlock = sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.stage.%1").arg(stage));
        ASSERT_NE(stageBlock, nullptr);
        EXPECT_NE(stageBlock->findChild<ModelIDComboBox*>(QStringLiteral("model-id-combo-box")), nullptr) << stage;
    }
}

// At the sheet's own size the cloud consent comes up far below the fold: the form scrolls to the
// first stage's key field and acceptance box, which a save needs; opened on a local service it stays at the top.
TEST_F(EditorWidgetTest, TheKeyAndTheAcceptanceComeIntoSightWithTheCloudConsent)
{
    bool committing = false;
    auto withConsent = services(main.executor(), &committing);
    withConsent.hasCommitCoordinator = [] { return true; };
    withConsent.cloudProcessingDisclosure = [](const models::ProfileDraft&,
                                               ModelStage stage) -> std::optional<models::CloudProcessingDisclosure> {
        models::CloudProcessingDisclosure disclosure;
        disclosure.providerDisplayName = "OpenAI";
        disclosure.modelID = "gpt-4o-mini-transcribe";
        disclosure.endpointHost = "api.openai.com";
        disclosure.endpointPort = 443;
        disclosure.stage = stage;
        return disclosure;
    };
    auto model = editor::ProfileEditorModel::make(std::move(withConsent), models::ProfileDraft::makeNew());
    ProfileEditorSheet sheet(model, nullptr, nullptr);
    sheet.resize(620, 760);
    sheet.show();
    sheet.refresh();
    QApplication::processEvents();
    auto* scroll = sheet.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);

    model->selectProvider(providers::ProviderID{"openai.official.v1"});
    sheet.refresh();
    for (int turn = 0; turn < 5; ++turn)
        QApplication::processEvents();
    const auto inSight = [&](const QWidget* widget) {
        const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        return widget->isVisible() && scroll->viewport()->rect().contains(shown);
    };
    auto* key = sheet.findChild<QLineEdit*>(QStringLiteral("cloud-api-key-secure-field"));
    auto* accept = sheet.findChild<QCheckBox*>(QStringLiteral("settings.modelEditor.cloud.transcription.accept"));
    ASSERT_NE(key, nullptr);
    ASSERT_NE(accept, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(inSight(key)) << "the key field is below the fold";
    EXPECT_TRUE(inSight(accept)) << "the acceptance box is below the fold";
}

TEST_F(EditorWidgetTest, ConsentViewKeyFieldAndChoices)
{
    CloudConsentView view(ModelStage::transcription);
    std::optional<consent::CloudStageCredentialDraft> written;
    view.onCredential = [&](consent::CloudStageCredentialDraft draft) { written = std::move(draft); };
    models::CloudProcessingDisclosure disclosure;
    disclosure.stage = ModelStage::transcription;
    view.update(disclosure, {}, false, std::nullopt);
    view.show();
    auto* key = view.findChild<QLineEdit*>(QStringLiteral("cloud-api-key-secure-field"));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_EQ(key->accessibleName(), QStringLiteral("API 金鑰"));
    key->setFocus();
    type(key, QStringLiteral(" k "));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->secretText(), " k ");
    auto* choice =
        view.findChild<QWidget*>(QStringLiteral("settings.modelEditor.cloud.transcription.credentialChoice"));
    ASSERT_NE(choice, nullptr);
    EXPECT_FALSE(choice->isVisible());  // no stored key: no choice
    view.update(disclosure, {true, consent::CloudCredentialSelection::remove, nullptr}, false, std::nullopt);
    EXPECT_TRUE(choice->isVisible());
    EXPECT_FALSE(key->isVisible());
    EXPECT_TRUE(key->text().isEmpty());
    auto* withdraw = view.findChild<QWidget*>(QStringLiteral("settings.modelEditor.cloud.transcription.withdraw"));
    EXPECT_FALSE(withdraw->isVisible());
}

// Return in a field is the field's own business: the sheet has no default button, so a stray
// Return neither saves a local draft nor starts a cloud check, and the sheet stays open.
TEST_F(EditorWidgetTest, ReturnInAnyFieldDoesNotSave)
{
    for (const char* provider : {"ollama.native.v1", "openai.official.v1"}) {
        bool committing = false;
        auto s = services(main.executor(), &committing);
        int commits = 0;
        s.commitProfileDraft = [&](const models::ProfileDraft&) -> models::ModelProfile {
            ++commits;
            throw std::runtime_error("not in this test");
        };
        s.hasCommitCoordinator = [] { return true; };
        s.cloudProcessingDisclosure = [](const models::ProfileDraft&,
                                         ModelStage stage) -> std::optional<models::CloudProcessingDisclosure> {
            models::CloudProcessingDisclosure disclosure;
            disclosure.stage = stage;
            return disclosure;
        };
        auto draft = models::ProfileDraft::makeNew();
        draft.displayName = "Draft";
        draft.providerID = providers::ProviderID{provider};
        auto model = editor::ProfileEditorModel::make(s, draft);
        model->setStageEnabled(ModelStage::translation, true);
        model->setModelID(ModelStage::transcription, "whisper");
        model->setModelID(ModelStage::translation, "qwen");
        ProfileEditorSheet sheet(model, nullptr, nullptr);
        auto* save = sheet.findChild<QPushButton*>(QStringLiteral("settings.modelEditor.save"));
        ASSERT_NE(save, nullptr);
        int saves = 0;
        QObject::connect(save, &QPushButton::clicked, [&] { ++saves; });
        sheet.show();
        QApplication::processEvents();
        const auto fields = sheet.findChildren<QLineEdit*>();
        std::multiset<std::string> tried;
        for (auto* field : fields) {
            if (!field->isVisible() || !field->isEnabled())
                continue;
            // A combo box's field goes by the combo box's name.
            QWidget* named = field;
            for (QWidget* up = field->parentWidget(); up != nullptr; up = up->parentWidget())
                if (qobject_cast<QComboBox*>(up) != nullptr)
                    named = up;
            tried.insert(named->objectName().isEmpty() ? "[" + named->accessibleName().toStdString() + "]"
                                                       : named->objectName().toStdString());
            field->setFocus();
            for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(field, &press);
                QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
                QApplication::sendEvent(field, &release);
            }
            QApplication::processEvents();
            EXPECT_EQ(saves, 0) << provider << " " << field->objectName().toStdString();
            EXPECT_TRUE(sheet.isVisible()) << provider << " " << field->objectName().toStdString();
        }
        // The name, the origin (local) or a key field per stage (cloud), and both models.
        const std::multiset<std::string> fieldsOf = std::string_view(provider) == "ollama.native.v1"
            ? std::multiset<std::string>{"settings.modelEditor.displayName", "settings.modelEditor.origin",
                                         "[模型識別]", "[模型識別]"}
            : std::multiset<std::string>{"settings.modelEditor.displayName", "cloud-api-key-secure-field",
                                         "cloud-api-key-secure-field", "model-id-combo-box", "model-id-combo-box"};
        EXPECT_EQ(tried, fieldsOf) << provider;
        EXPECT_EQ(commits, 0) << provider;
        EXPECT_FALSE(committing) << provider;
    }
}

}  // namespace
}  // namespace velmora::ui
