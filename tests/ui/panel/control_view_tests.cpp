// The control panel over the real application state (the capture fixture's fakes behind it), a
// real report centre with its inboxes in a temporary folder, and stand-ins for the screen
// translation and update coordinators, on the test script's private X server.

#include "ui/panel/control_view.hpp"

#include "catalog_test_support.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "fake_asset_engines.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/screen/displays.hpp"
#include "platform/speech/speech_error.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "state/capture/capture_fixture.hpp"
#include "state/presentation/recovery/recovery_card.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace velmora::ui {
namespace {

using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;

struct PanelScreen final : state::ScreenTranslationPanelControl {
    ScreenTranslationState current;
    state::ScreenCloudUsageCounts counts;
    std::optional<std::uint32_t> display;
    bool surfaces = false;
    bool screenConsent = false;
    bool cloudConsentPrompt = false;
    std::optional<std::string> message;
    bool consentStored = false;
    std::vector<std::string> calls;
    runtime::ObservationRegistrar<state::ScreenPanelProperty> registrar;

    ScreenTranslationState state() const override { return current; }
    state::ScreenCloudUsageCounts usage() const override { return counts; }
    std::optional<std::uint32_t> regionDisplayID() const override { return display; }
    bool hasPresentedOwnSurfaces() const override { return surfaces; }
    bool isPresentingScreenConsent() const override { return screenConsent; }
    bool isPresentingCloudConsent() const override { return cloudConsentPrompt; }
    std::optional<std::string> statusMessage() const override { return message; }
    bool storedCloudConsent() const override { return consentStored; }
    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    void resolveScreenConsent(bool accepted) override { calls.push_back(accepted ? "screen:yes" : "screen:no"); }
    void resolveCloudConsent(bool allowed) override { calls.push_back(allowed ? "cloud:yes" : "cloud:no"); }
    void continueAfterUsageLimit() override { calls.push_back("continue"); }
    // Like the real consent object: the stored value goes, and nothing observed changes.
    void revokeCloudConsent() override
    {
        calls.push_back("revoke");
        consentStored = false;
    }
    runtime::ObservationRegistrar<state::ScreenPanelProperty>& observation() override { return registrar; }

    void setState(ScreenTranslationState state)
    {
        current = std::move(state);
        registrar.didChange(state::ScreenPanelProperty::state);
    }
};

using BannerAction = UpdateBannerContent::Action;

// Rows as the update presentation computes them; the panel must draw them as they stand.
const UpdateBannerContent consentRow{
    true,
    "update.banner.consentPrompt",
    "arrow.clockwise.circle",
    false,
    "要讓Velmora定期檢查更新嗎？",
    "只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。",
    false,
    "要讓Velmora定期檢查更新嗎？只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。",
    {{"不要", "update.banner.consentDeny", BannerAction::consentDeny, false},
     {"允許", "update.banner.consentAllow", BannerAction::consentAllow, true}}};
const UpdateBannerContent failureRow{true,
                                     "update.banner.failure",
                                     "exclamationmark.circle",
                                     false,
                                     "無法檢查更新",
                                     "無法連線，請稍後再試",
                                     false,
                                     "無法檢查更新：無法連線，請稍後再試",
                                     {{"回報問題", "update.banner.reportFailure", BannerAction::reportFailure, false}}};
const UpdateBannerContent offerRow{true,
                                   "update.banner.updateAvailable",
                                   "arrow.down.circle",
                                   true,
                                   "有新版本 1.3.0",
                                   "目前為 1.2.0",
                                   false,
                                   "有新版本 1.3.0，目前為 1.2.0",
                                   {{"稍後", "update.banner.remindLater", BannerAction::remindLater, false},
                                    {"查看", "update.banner.view", BannerAction::viewUpdate, true}}};
const UpdateBannerContent upToDateRow{true,  "update.banner.upToDate", "checkmark.circle",
                                      false, "已是最新版本（1.2.0）",  "",
                                      true,  "已是最新版本（1.2.0）",  {}};

struct PanelUpdates final : UpdatePanelControl {
    UpdateBannerContent consent;
    UpdateBannerContent shown;
    std::optional<diagnostics::UpdateFailureReportFields> failure;
    bool checking = false;
    std::vector<std::string> calls;
    std::function<void()> onChange;

    UpdateBannerContent consentBanner() const override { return consent; }
    UpdateBannerContent banner() const override { return shown; }
    std::optional<diagnostics::UpdateFailureReportFields> currentFailure() const override { return failure; }
    bool isCheckInProgress() const override { return checking; }
    void setConsent(bool granted) override { calls.push_back(granted ? "consent:granted" : "consent:denied"); }
    void remindLater() override { calls.push_back("remindLater"); }
    void activateDriver() override { calls.push_back("activate"); }
    void checkForUpdates() override { calls.push_back("check"); }
    void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }
};

class ControlViewTest : public state::testing::CaptureFixture {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return;
        static int argc = 1;
        static char name[] = "ui_panel_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
    }

    void TearDown() override
    {
        view.reset();
        host.reset();
        settle();
    }

    // The application state as the state tests build it, over the capture fixture's fakes.
    void buildState()
    {
        build();
        state::AppState::Services services;
        services.model = {main.executor(), clock, nullptr, overlay, core::LanguageDirection{{"en"}, {"es"}}};
        services.capture.pipeline = pipeline;
        services.capture.authority = authority;
        services.capture.gate = gate;
        services.capture.screenTranslation = screen;
        services.capture.stageSelection = stages;
        services.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event); };
        if (withLanguage) {
            languageProvider->translation = {core::testing::LocaleLanguage("en"), core::testing::LocaleLanguage("es")};
            languageProvider->pairStates = {{{"en", "es"}, core::LanguageAssetState::installed()}};
            preparation = engines::apple::AssetPreparation::make(
                {{"en"}, {"es"}}, [this](const core::LanguageDirection& d) { return engines.make(d); }, nullptr, {});
            if (withReadiness) {
                // As the application judges it: the built-in profiles, before any profile is saved.
                auto readiness = engines::apple::ModelReadinessCoordinator::make(preparation, [] {
                    return engines::apple::OptionalSelection(engines::apple::ModelReadinessSelectionState{
                        .loadStatus = models::ModelProfileLoadStatus::missing});
                });
                services.readinessEvents = state::eventSourceOf(readiness->takeEvents());
                services.readiness = std::move(readiness);
            }
            services.language = state::LanguageController::Dependencies{
                .catalog = core::LanguageCatalog::make(main.executor(), languageProvider,
                                                       core::testing::Locale("en_US"), 3.0, clock),
                .defaults = std::make_shared<defaults::UserDefaults>(temp.path() / "defaults.json"),
                .assetPreparation = preparation};
        }
        appState = state::AppState::make(std::move(services));
        gate->model = appState->modelPointer();
    }

    void buildCenter()
    {
        diagnostics::ErrorReportCenter::Dependencies services;
        services.journal = diagnostics::SafeDiagnosticJournal::create(main.executor(), files().journal);
        services.crashInbox = diagnostics::SafeCrashInbox::create(main.executor(), files().crashInbox);
        services.abnormalSessionInbox =
            diagnostics::SafeAbnormalSessionInbox::create(main.executor(), files().abnormalSessionInbox);
        services.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        services.executableNames = {"velmora"};
        // Shortly after the journal fixture's last event, so that its events count as recent.
        services.clock = [] { return Date::fromUnixSeconds(1772352930 + 120); };
        center = diagnostics::ErrorReportCenter::create(main.executor(), std::move(services));
    }

    diagnostics::DiagnosticsFiles files() const
    {
        return diagnostics::DiagnosticsFiles::in(temp.path() / "Diagnostics");
    }

    void buildView(std::shared_ptr<state::ScreenTranslationPanelControl> screenControl = nullptr,
                   std::shared_ptr<UpdatePanelControl> updateControl = nullptr)
    {
        if (!appState)
            buildState();
        if (!center)
            buildCenter();
        ControlView::Services services;
        services.appState = appState;
        services.errorReportCenter = center;
        services.updates = std::move(updateControl);
        services.screenTranslation = std::move(screenControl);
        services.setSettingsTab = [this](state::panel::SettingsTab tab) { tabs.push_back(tab); };
        services.openWindow = [this](const std::string& id) -> QWidget* {
            opened.push_back(id);
            return nullptr;
        };
        services.dismiss = [this] { ++dismissals; };
        services.quit = [this] { ++quits; };
        services.captions = captions;
        view = std::make_unique<ControlView>(std::move(services));
        if (hosted) {
            // As the application hosts it: a frameless window holding only the panel.
            host = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
            fitWindowToContent(host.get(), view.get());
            host->show();
        } else {
            view->show();
        }
        settle();
    }

    // Runs the state's tasks and Qt's queued redraws until both are idle.
    void settle()
    {
        for (int round = 0; round < 6; ++round) {
            main.context().restart();
            while (main.context().poll() > 0) { }
            QApplication::processEvents();
        }
    }

    template <class W = QWidget>
    W* find(const char* name)
    {
        auto* widget = view->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool shown(const char* name)
    {
        auto* widget = view->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisibleTo(view.get());
    }
    QString statusValue() { return find("control.status")->accessibleDescription(); }

    // The captions the status line reads; none unless a test sets them before buildView().
    pipeline::CaptionStore* captions = nullptr;

    static inline QApplication* application = nullptr;
    TempDir temp;
    // With the real language controller over a scripted language provider and asset engines.
    bool withLanguage = false;
    // With the application's readiness coordinator over them.
    bool withReadiness = false;
    std::shared_ptr<core::testing::FakeLanguageProvider> languageProvider =
        std::make_shared<core::testing::FakeLanguageProvider>();
    engines::apple::testing::ScriptedEnginePairs engines;
    std::shared_ptr<engines::apple::AssetPreparation> preparation;
    std::shared_ptr<state::AppState> appState;
    std::shared_ptr<diagnostics::ErrorReportCenter> center;
    // Declared before the view: the view, the host's child, goes first.
    std::unique_ptr<QWidget> host;
    bool hosted = false;
    std::unique_ptr<ControlView> view;
    std::vector<state::panel::SettingsTab> tabs;
    std::vector<std::string> opened;
    int dismissals = 0;
    int quits = 0;
};

TEST_F(ControlViewTest, WidthStaysWithinTheColumnWhateverTheContent)
{
    buildView();
    EXPECT_EQ(view->minimumWidth(), 340);
    EXPECT_EQ(view->maximumWidth(), 380);
    EXPECT_EQ(view->sizeHint().width(), 360);
    appState->model().setStatusMessage(std::string(400, 'x'));
    settle();
    view->adjustSize();
    EXPECT_LE(view->width(), 380);
}

// Runs `action` at each drawing of the widget it watches until it answers true. A drawing already
// pending from an earlier state may come first on a loaded machine: the action says whether the
// drawing is of the state it waits for.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::function<bool()> action) : action_(std::move(action)) { }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && action_ && action_())
            action_ = nullptr;
        return false;
    }

private:
    std::function<bool()> action_;
};

// Where every shown widget of the panel stands in its window.
std::map<QString, QRect> placesIn(const QWidget& window)
{
    std::map<QString, QRect> places;
    int unnamed = 0;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window))
            continue;
        const QString name =
            widget->objectName().isEmpty() ? QStringLiteral("#%1").arg(unnamed++) : widget->objectName();
        places[name] = QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    }
    return places;
}

TEST_F(ControlViewTest, TheWindowFitsThePanelAfterEveryChangeAndAShownStateStaysPut)
{
    hosted = true;
    buildView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    const auto fitted = [&] { return view->heightForWidth(view->width()); };
    const int idle = host->height();
    EXPECT_EQ(idle, fitted());
    EXPECT_EQ(view->geometry(), host->rect());

    // A tall state: a failure whose message runs over several lines, with its button.
    providers::ModelProviderFailure failure;
    std::string words;
    for (int i = 0; i < 12; ++i)
        words += "翻譯服務拒絕了這次的要求，請稍後再試。";
    failure.userMessage = words;
    appState->model().setActiveProviderFailure(failure);
    settle();
    const int tall = host->height();
    EXPECT_GT(tall, idle + 60);
    EXPECT_EQ(tall, fitted());

    // Back to a short state: the window gives the height back, with no gap left in the column.
    appState->model().setActiveProviderFailure(std::nullopt);
    settle();
    EXPECT_EQ(host->height(), idle);
    EXPECT_EQ(view->geometry(), host->rect());

    // Started: where the first drawing of the state puts everything is where it stays.
    std::optional<std::map<QString, QRect>> first;
    auto* primary = find<QPushButton>("control.primaryAction");
    FirstPaint painted([&] {
        if (primary->text() != "停止字幕")
            return false;
        first = placesIn(*host);
        return true;
    });
    primary->installEventFilter(&painted);
    appState->model().setIsCapturing(true);
    // Drawn at once after the redraw, before anything else queued runs, as a drawing already
    // queued would be on a loaded machine.
    view->refresh();
    host->repaint();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, 2000)) << "never drawn in the started state";
    QTest::qWait(1500);
    settle();
    EXPECT_EQ(placesIn(*host), *first);
    EXPECT_EQ(host->height(), fitted());
}

TEST_F(ControlViewTest, StatusLineDrivesThePrimaryActionAndTheIssueReport)
{
    buildView();
    auto* primary = find<QPushButton>("control.primaryAction");
    // No start gate can pass: the button is off and says why.
    EXPECT_EQ(statusValue(), "請完成必要設定後再開始");
    EXPECT_EQ(primary->text(), "開始字幕");
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_EQ(primary->accessibleDescription(), "請完成必要設定後再開始");
    EXPECT_FALSE(shown("control.reportCurrentIssue"));

    appState->model().setStatusMessage("沒有收到音訊");
    settle();
    EXPECT_EQ(statusValue(), "沒有收到音訊");
    EXPECT_TRUE(shown("control.reportCurrentIssue"));

    appState->model().setStatusMessage(std::nullopt);
    appState->model().setIsCapturing(true);
    settle();
    EXPECT_EQ(statusValue(), "擷取中——字幕顯示於浮動視窗");
    EXPECT_FALSE(shown("control.reportCurrentIssue"));
    EXPECT_EQ(primary->text(), "停止字幕");
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_EQ(find("control.header")->accessibleDescription(), "語音字幕擷取中");
    EXPECT_EQ(find("control.voicePipeline")->accessibleDescription(), "擷取中。音訊來源：系統音訊");
}

// While the newest final came three seconds or more after its speech ended, the capturing line says
// that the computer is busy; a final on time again, or a stopped session, clears it.
TEST_F(ControlViewTest, CapturingLineSaysWhenCaptionsLag)
{
    pipeline::CaptionStore store;
    captions = &store;
    buildView();
    const auto session = platform::randomUuid();
    store.beginSession(session, core::AudioSource::systemAudio, Date{0}, 1);
    appState->model().setIsCapturing(true);
    std::int64_t sequence = 0;
    auto final = [&](double endedAt, double finalizedAt) {
        pipeline::FinalSegmentWrite write;
        write.sourceText = "words";
        write.spokenAt = Date{endedAt - 1};
        write.speechEndedAt = Date{endedAt};
        write.finalizedAt = Date{finalizedAt};
        write.finalSequence = ++sequence;
        write.sessionID = session;
        write.sessionEpoch = 1;
        store.appendFinal(std::move(write));
        settle();
    };
    final(10, 10.8);
    EXPECT_EQ(statusValue(), "擷取中——字幕顯示於浮動視窗");
    final(14, 20);
    EXPECT_EQ(statusValue(), "擷取中——字幕顯示於浮動視窗。電腦忙碌中，字幕會延遲出現");
    final(22, 22.6);
    EXPECT_EQ(statusValue(), "擷取中——字幕顯示於浮動視窗");
    final(26, 31);
    EXPECT_EQ(statusValue(), "擷取中——字幕顯示於浮動視窗。電腦忙碌中，字幕會延遲出現");
    store.stopActiveSession(Date{40});
    appState->model().setIsCapturing(false);
    settle();
    EXPECT_EQ(statusValue().indexOf("電腦忙碌中"), -1) << statusValue().toStdString();
}

// A status message that reports a success or plain information is not drawn as a fault: not in the
// warning colour, and without "回報此問題". Each message comes from the code that sets it.
struct RestoringOperations final : state::ProviderRecoveryOperations {
    void restoreAppleDefault(models::ModelStage) override { }
    std::optional<state::ModelAvailabilityRetryPlan> makeAvailabilityCheckRequest(const models::ModelProfileID&,
                                                                                  models::ModelStage) override
    {
        return std::nullopt;
    }
    runtime::Awaitable<void> performAvailabilityRetry(state::ModelAvailabilityRetryPlan) override { co_return; }
};

TEST_F(ControlViewTest, SuccessAndInformationAreNotDrawnAsAFault)
{
    buildView();
    const auto statusColour = [&]() -> std::optional<QColor> {
        const auto value = statusValue();
        for (auto* label : find("control.status")->findChildren<QLabel*>())
            if (label->isVisibleTo(view.get()) && !label->text().isEmpty() && value.startsWith(label->text()))
                return label->palette().color(QPalette::WindowText);
        return std::nullopt;
    };
    appState->model().setStatusMessage("沒有收到音訊");
    settle();
    ASSERT_TRUE(shown("control.reportCurrentIssue"));
    const auto warning = statusColour();
    ASSERT_TRUE(warning);

    providers::ModelProviderFailure failure;
    failure.stage = models::ModelStage::transcription;
    failure.userMessage = "服務拒絕了要求。";
    appState->model().setActiveProviderFailure(failure);
    state::ProviderFailureRecovery(appState, std::make_shared<RestoringOperations>(), failure).restoreDefault();
    settle();
    EXPECT_EQ(statusValue(), "已將語音識別恢復為本機內建模型。");
    EXPECT_FALSE(shown("control.reportCurrentIssue"));
    EXPECT_NE(statusColour(), warning);

    // A problem set afterwards is a fault again.
    appState->model().setStatusMessage("沒有收到音訊");
    settle();
    EXPECT_TRUE(shown("control.reportCurrentIssue"));
    EXPECT_EQ(statusColour(), warning);
}

TEST_F(ControlViewTest, EscapeStopsOnlyWhileCapturing)
{
    buildView();
    auto* escape = view->findChild<QShortcut*>("control.primaryAction.escape");
    ASSERT_NE(escape, nullptr);
    EXPECT_FALSE(escape->isEnabled());
    appState->model().setIsCapturing(true);
    appState->model().setUserWantsCapture(true);
    settle();
    ASSERT_TRUE(escape->isEnabled());
    EXPECT_EQ(escape->key(), QKeySequence(Qt::Key_Escape));
    view->activateWindow();
    // Shortcuts reach only the active window, which a server without a window manager may not give.
    if (QTest::qWaitForWindowActive(view.get(), 2000))
        QTest::keyClick(view.get(), Qt::Key_Escape);
    else
        Q_EMIT escape->activated();
    settle();
    EXPECT_FALSE(appState->model().userWantsCapture()) << "the stop request ran";
}

TEST_F(ControlViewTest, ProviderFailureOffersRepairAndReportsAModelFailure)
{
    buildView();
    providers::ModelProviderFailure failure;
    failure.userMessage = "金鑰無效";
    appState->model().setActiveProviderFailure(failure);
    appState->model().setIsCapturing(true);
    settle();
    EXPECT_EQ(statusValue(), "模型無法使用。金鑰無效");
    auto* repair = find<QPushButton>("control.status.openModelSettings");
    ASSERT_NE(repair, nullptr);
    EXPECT_EQ(repair->text(), "修復");
    repair->click();
    EXPECT_EQ(opened, std::vector<std::string>{"model-settings"});

    find<QPushButton>("control.reportCurrentIssue")->click();
    EXPECT_EQ(opened.back(), "report-issue");
    ASSERT_TRUE(center->draft());
    EXPECT_EQ(center->draft()->context, diagnostics::ReportIssueContext::modelFailure);
    EXPECT_EQ(dismissals, 0) << "opening windows leaves the panel open";
}

// Changes in force but not on disk: the notice says why, names a folder that refuses the write
// (and follows it when another folder refuses instead), and goes once they are saved.
TEST_F(ControlViewTest, TheNotSavedNoticeSaysWhyAndNamesARefusingFolder)
{
    buildView();
    auto& model = appState->model();
    EXPECT_FALSE(shown("control.settingsNotSaved"));
    model.setSettingsNotSaved(true, std::nullopt, std::nullopt, state::SettingsWriteDelay::heldByAnotherProgram);
    settle();
    ASSERT_TRUE(shown("control.settingsNotSaved"));
    auto* message = find<QLabel>("control.settingsNotSaved.message");
    EXPECT_TRUE(message->text().startsWith("變更在這次執行中已經生效，但設定檔暫時無法寫入，可能有其他程式正在使用。"))
        << message->text().toStdString();
    // A write still at work past its bound: the disk, not another program.
    model.setSettingsNotSaved(true, std::nullopt, std::nullopt, state::SettingsWriteDelay::stillWriting);
    settle();
    EXPECT_TRUE(message->text().startsWith("變更在這次執行中已經生效，但設定檔寫入了很久還沒有完成"))
        << message->text().toStdString();
    for (const auto* folder : {"/srv/shared/velmora", "/srv/shared"}) {
        model.setSettingsNotSaved(true, folder);
        settle();
        EXPECT_TRUE(
            message->text().startsWith("變更在這次執行中已經生效，但 Velmora 不會寫入其他使用者也能更改的資料夾"))
            << message->text().toStdString();
        EXPECT_TRUE(message->text().contains(QStringLiteral("這個資料夾是：\n%1\n請把它改成只有你能寫入").arg(folder)))
            << message->text().toStdString();
    }
    // A full folder: room is what it needs, not another program to end.
    model.setSettingsNotSaved(true, std::nullopt,
                              state::SettingsFolderProblem{state::SettingsFolderProblem::Kind::full, "/srv/full"});
    settle();
    EXPECT_TRUE(message->text().startsWith("變更在這次執行中已經生效，但設定檔所在的磁碟已經沒有空間"))
        << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(QStringLiteral("這個資料夾是：\n/srv/full\n請清出一些空間")))
        << message->text().toStdString();
    model.setSettingsNotSaved(false);
    settle();
    EXPECT_FALSE(shown("control.settingsNotSaved"));
}

// Every accessible name and description of the panel that holds "。。": pieces joined after a
// sentence that already ended.
std::vector<std::string> doubledFullStops(QWidget* root)
{
    std::vector<std::string> found;
    auto widgets = root->findChildren<QWidget*>();
    widgets.push_back(root);
    for (auto* widget : widgets)
        for (const auto& spoken : {widget->accessibleName(), widget->accessibleDescription()})
            if (spoken.contains(QString::fromUtf8("。。")))
                found.push_back(widget->objectName().toStdString() + ": " + spoken.toStdString());
    return found;
}

// The direction's speech language is one the device cannot recognise (日文 → 韓文 stored): the
// status line says to choose another direction in 「設定 → 語言」, and 修復 opens the settings there,
// whether the readiness coordinator (as in the application) or the asset state alone decides.
class ControlViewRepairTest : public ControlViewTest, public ::testing::WithParamInterface<bool> { };

TEST_P(ControlViewRepairTest, RepairForASpeechLanguageTheDeviceCannotRecogniseOpensTheLanguageSettings)
{
    withLanguage = true;
    withReadiness = GetParam();
    buildView();
    ASSERT_FALSE(engines.made.empty());
    engines.made.back().transcription->fail(
        platform::speech::SpeechError(platform::speech::SpeechErrorCode::unsupportedLocale));
    engines.made.back().translation->finish();
    settle();
    EXPECT_TRUE(statusValue().endsWith(
        "此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他語音識別模型。"))
        << statusValue().toStdString();
    // The model card speaks the same sentence, then its hint after one full stop.
    EXPECT_TRUE(find("control.modelSummary")->accessibleDescription().endsWith("語音識別模型。開啟模型設定"))
        << find("control.modelSummary")->accessibleDescription().toStdString();
    EXPECT_EQ(doubledFullStops(view.get()), std::vector<std::string>{});
    QPushButton* repair = nullptr;
    for (auto* button : find("control.status")->findChildren<QPushButton*>()) {
        if (button->isVisibleTo(view.get()) && button->text() == "修復")
            repair = button;
    }
    ASSERT_NE(repair, nullptr) << "no 修復 on the status line";
    repair->click();
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{"settings"});
    EXPECT_EQ(tabs, std::vector{state::panel::SettingsTab::language});
}

INSTANTIATE_TEST_SUITE_P(ByReadiness, ControlViewRepairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "coordinated" : "fromAssets"; });

TEST_F(ControlViewTest, SummariesOpenTheirWindowsAndSettingsTabs)
{
    buildView();
    // Value, then hint: screen readers speak the description after the name.
    EXPECT_EQ(find("control.languageSummary")->accessibleDescription(), "英文 → 西班牙文。開啟語言設定");
    EXPECT_TRUE(find("control.modelSummary")->accessibleDescription().endsWith("。開啟模型設定"));
    // The identifier belongs to the picker's header; without a picker nothing carries it.
    EXPECT_TRUE(view->findChildren<QWidget*>("control.sourceSummary").isEmpty());
    QTest::mouseClick(find("control.languageSummary"), Qt::LeftButton);
    QTest::mouseClick(find("control.modelSummary"), Qt::LeftButton);
    find<QToolButton>("control.settings")->click();
    find<QToolButton>("control.history")->click();
    EXPECT_EQ(tabs, (std::vector{state::panel::SettingsTab::language, state::panel::SettingsTab::display}));
    EXPECT_EQ(opened, (std::vector<std::string>{"settings", "model-settings", "settings", "history"}));

    // Without wired sources the two-valued picker stands in and writes the state's source.
    ASSERT_TRUE(shown("control.sourceFallback"));
    find<QToolButton>("control.source.microphone")->click();
    settle();
    EXPECT_EQ(appState->model().selectedSource(), core::AudioSource::microphone);
    EXPECT_EQ(find("control.voicePipeline")->accessibleDescription(), "待命。音訊來源：麥克風");
    // A screen reader's toggle action sends no click: the source follows it all the same.
    auto* systemAudio = find<QToolButton>("control.source.systemAudio");
    auto* actions = QAccessible::queryAccessibleInterface(systemAudio)->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(actions->actionNames().value(0));
    settle();
    EXPECT_EQ(appState->model().selectedSource(), core::AudioSource::systemAudio);
    EXPECT_TRUE(systemAudio->isChecked());
    EXPECT_FALSE(find<QToolButton>("control.source.microphone")->isChecked());
}

TEST_F(ControlViewTest, ShowingPreparesOnceAndOnlyTheLanguageTabRefreshesTheCatalog)
{
    withLanguage = true;
    buildView();
    EXPECT_TRUE(appState->model().didPerformLaunchPreparation());
    EXPECT_EQ(preparation->round(), 1);
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(preparation->round(), 1) << "a second showing prepares nothing";

    int catalogRefreshes = 0;
    auto counting = appState->model().observation().observe({state::AppStateProperty::languageCatalogSnapshot},
                                                            [&](state::AppStateProperty) { ++catalogRefreshes; });
    find<QToolButton>("control.settings")->click();
    settle();
    EXPECT_EQ(catalogRefreshes, 0);
    QTest::mouseClick(find("control.languageSummary"), Qt::LeftButton);
    settle();
    EXPECT_EQ(catalogRefreshes, 1);
}

TEST_F(ControlViewTest, CrashBannerReportsAndDismisses)
{
    // A journal left by a run that did not end, and a crash reported in this one.
    buildCenter();
    std::filesystem::create_directories(files().journal.parent_path());
    ASSERT_TRUE(
        files::writeFileAtomically(files().journal, *files::readFile(fixturesDir() / "diagnostics" / "journal.json")));
    center->start();
    settle();
    diagnostics::SafeCrashDiagnostic crash(platform::randomUuid(), Date::fromUnixSeconds(1772352930 + 60), "0.1.0",
                                           std::nullopt, std::nullopt, 11, {});
    diagnostics::ErrorReportCenter::handleCrashes(center, main.executor(), {crash});
    settle();
    buildView();
    ASSERT_FALSE(center->pendingCrashes().empty());
    ASSERT_FALSE(center->recoveredSessionEvents().empty());
    ASSERT_TRUE(std::filesystem::exists(files().crashInbox));
    ASSERT_TRUE(std::filesystem::exists(files().abnormalSessionInbox));
    ASSERT_TRUE(shown("control.crashBanner"));

    find<QPushButton>("control.reportCrash")->click();
    settle();
    EXPECT_EQ(center->draft()->context, diagnostics::ReportIssueContext::unexpectedTermination);
    EXPECT_EQ(opened, std::vector<std::string>{"report-issue"});
    EXPECT_TRUE(shown("control.crashBanner")) << "reviewing keeps the notice";

    find<QPushButton>("control.dismissCrash")->click();
    settle();
    EXPECT_FALSE(shown("control.crashBanner"));
    EXPECT_FALSE(std::filesystem::exists(files().crashInbox));
    EXPECT_FALSE(std::filesystem::exists(files().abnormalSessionInbox));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ControlViewTest, MoreMenuEntriesFollowTheUpdateCoordinator)
{
    auto titles = [this] {
        std::vector<std::string> result;
        for (QAction* action : find<QToolButton>("control.more")->menu()->actions())
            result.push_back(action->isSeparator() ? "—" : action->objectName().toStdString());
        return result;
    };
    buildView();
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"control.report-issue", "—", "control.help", "control.about",
                                        "control.release-notes", "—", "control.quit"}));
    view->findChild<QAction*>("control.quit")->trigger();
    EXPECT_EQ(quits, 1);
    view->findChild<QAction*>("control.report-issue")->trigger();
    EXPECT_EQ(center->draft()->context, diagnostics::ReportIssueContext::general);
    EXPECT_TRUE(center->recentEvents().empty()) << "a general report records nothing";

    auto updates = std::make_shared<PanelUpdates>();
    updates->checking = true;
    buildView(nullptr, updates);
    EXPECT_EQ(
        titles(),
        (std::vector<std::string>{"control.report-issue", "—", "control.help", "control.about", "control.release-notes",
                                  "—", "control.check-for-updates", "—", "control.quit"}));
    auto* check = view->findChild<QAction*>("control.check-for-updates");
    EXPECT_EQ(check->text(), "檢查更新⋯");
    EXPECT_FALSE(check->isEnabled());
    updates->checking = false;
    updates->onChange();
    settle();
    EXPECT_TRUE(check->isEnabled());
    check->trigger();
    EXPECT_EQ(updates->calls, (std::vector<std::string>{"activate", "check"}));
}

TEST_F(ControlViewTest, UpdateBannersShowConsentFirstAndReportTheFailureStage)
{
    auto updates = std::make_shared<PanelUpdates>();
    updates->consent = consentRow;
    updates->shown = failureRow;
    updates->failure = diagnostics::UpdateFailureReportFields{{"stage", "check"}, {"code", "siteUnreachable"}};
    buildView(nullptr, updates);
    ASSERT_TRUE(shown("update.banner.consentPrompt"));
    ASSERT_TRUE(shown("update.banner.failure"));
    auto* consent = find("update.banner.consentPrompt");
    auto* failure = find("update.banner.failure");
    EXPECT_LT(consent->y(), failure->y());
    EXPECT_EQ(consent->accessibleName(),
              "要讓Velmora定期檢查更新嗎？只會傳送版本資訊，不含字幕或音訊內容。可隨時在設定中改變。");
    EXPECT_EQ(failure->accessibleName(), "無法檢查更新：無法連線，請稍後再試");

    // Each row shows its own buttons only.
    auto visibleButtons = [&](QWidget* row) {
        std::vector<std::string> texts;
        for (auto* button : row->findChildren<QPushButton*>())
            if (button->isVisibleTo(row))
                texts.push_back(button->text().toStdString() + "=" + button->objectName().toStdString());
        return texts;
    };
    EXPECT_EQ(visibleButtons(consent),
              (std::vector<std::string>{"不要=update.banner.consentDeny", "允許=update.banner.consentAllow"}));
    EXPECT_EQ(visibleButtons(failure), std::vector<std::string>{"回報問題=update.banner.reportFailure"});

    failure->findChild<QPushButton*>("update.banner.reportFailure")->click();
    ASSERT_EQ(center->recentEvents().size(), 1u);
    EXPECT_EQ(center->recentEvents()[0].code, diagnostics::SafeDiagnosticEventCode::updateCheckFailed);
    EXPECT_EQ(center->draft()->updateFailure, updates->failure);

    updates->failure.reset();
    failure->findChild<QPushButton*>("update.banner.reportFailure")->click();
    EXPECT_EQ(center->recentEvents().size(), 1u) << "no failure, nothing recorded";
    EXPECT_EQ(center->draft()->context, diagnostics::ReportIssueContext::updateFailure);
    EXPECT_FALSE(center->draft()->updateFailure);

    consent->findChild<QPushButton*>("update.banner.consentAllow")->click();
    consent->findChild<QPushButton*>("update.banner.consentDeny")->click();
    EXPECT_EQ(updates->calls, (std::vector<std::string>{"consent:granted", "consent:denied"}));
}

TEST_F(ControlViewTest, TheDerivedBannerFollowsItsKindAndNoneTakesNoRoom)
{
    auto updates = std::make_shared<PanelUpdates>();
    updates->shown = offerRow;
    buildView(nullptr, updates);
    EXPECT_FALSE(shown("update.banner.consentPrompt"));
    ASSERT_TRUE(shown("update.banner.updateAvailable"));
    auto* offer = find("update.banner.updateAvailable");
    EXPECT_EQ(offer->accessibleName(), "有新版本 1.3.0，目前為 1.2.0");
    offer->findChild<QPushButton*>("update.banner.remindLater")->click();
    offer->findChild<QPushButton*>("update.banner.view")->click();
    EXPECT_EQ(updates->calls, (std::vector<std::string>{"remindLater", "activate", "check"}));
    EXPECT_TRUE(offer->findChild<QPushButton*>("update.banner.view")->isDefault());
    const int heightWithBanner = view->sizeHint().height();

    updates->shown = upToDateRow;
    updates->onChange();
    settle();
    ASSERT_TRUE(shown("update.banner.upToDate"));
    for (auto* button : find("update.banner.upToDate")->findChildren<QPushButton*>())
        EXPECT_FALSE(button->isVisibleTo(view.get())) << button->objectName().toStdString();

    updates->shown = {};
    updates->onChange();
    settle();
    EXPECT_FALSE(shown("update.banner.upToDate"));
    EXPECT_LT(view->sizeHint().height(), heightWithBanner);
}

TEST_F(ControlViewTest, TheBannerShowsOnlyWhatItsRowCarries)
{
    // A failure with nothing to report (a build without an update feed) offers no button; the
    // panel adds none of its own.
    auto updates = std::make_shared<PanelUpdates>();
    updates->shown = failureRow;
    updates->shown.detail = "此版本未設定更新來源，請透過系統的套件管理員更新。";
    updates->shown.buttons.clear();
    buildView(nullptr, updates);
    ASSERT_TRUE(shown("update.banner.failure"));
    auto* failure = find("update.banner.failure");
    for (auto* button : failure->findChildren<QPushButton*>())
        EXPECT_FALSE(button->isVisibleTo(failure)) << button->objectName().toStdString();

    // Identifier, texts and buttons come from the row as they stand.
    updates->shown = failureRow;
    updates->shown.identifier = "update.banner.elsewhere";
    updates->shown.buttons = {{"再試", "update.banner.again", BannerAction::viewUpdate, true}};
    updates->onChange();
    settle();
    ASSERT_TRUE(shown("update.banner.elsewhere"));
    auto* again = find("update.banner.elsewhere")->findChild<QPushButton*>("update.banner.again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), QStringLiteral("再試"));
    EXPECT_TRUE(again->isDefault());
    again->click();
    EXPECT_EQ(updates->calls, (std::vector<std::string>{"activate", "check"}));
}

TEST_F(ControlViewTest, ScreenSectionFollowsTheCoordinatorAndClosesThePanelOnlyOnARise)
{
    buildView();
    EXPECT_EQ(view->findChild<QWidget*>("control.screenTranslation"), nullptr) << "omitted without a coordinator";

    auto screenControl = std::make_shared<PanelScreen>();
    screenControl->current = ScreenTranslationState::of(Kind::active);
    screenControl->consentStored = true;
    screenControl->screenConsent = true;
    screenControl->cloudConsentPrompt = true;
    buildView(screenControl);
    EXPECT_EQ(dismissals, 0) << "already running when the panel opened";
    EXPECT_EQ(find("control.screenTranslation.status")->accessibleDescription(), "擷取中。所在螢幕：尚未選擇");
    {
        // A region on the test's X server: Xvfb's monitor has no product name, and its output's
        // name ("screen") is no name for a person.
        const auto displays = platform::screen::listDisplays();
        ASSERT_FALSE(displays.empty());
        screenControl->display = displays.front().id;
        buildView(screenControl);
        EXPECT_EQ(find("control.screenTranslation.status")->accessibleDescription(),
                  QString::fromStdString("擷取中。所在螢幕：螢幕 1（" + std::to_string(displays.front().id) + "）"));
        screenControl->display.reset();
        buildView(screenControl);
    }
    EXPECT_LT(find("control.screenTranslation.screenConsent")->y(),
              find("control.screenTranslation.cloudConsent")->y());
    find<QPushButton>("control.screenTranslation.action")->click();
    EXPECT_EQ(screenControl->calls.back(), "stop");

    screenControl->setState(ScreenTranslationState::of(Kind::idle));
    settle();
    EXPECT_EQ(dismissals, 0);
    screenControl->setState(ScreenTranslationState::of(Kind::selecting));
    settle();
    EXPECT_EQ(dismissals, 1);

    // The stored consent is not observed: revoking redraws the section itself.
    ASSERT_TRUE(shown("control.screenTranslation.revokeCloudConsent"));
    find<QPushButton>("control.screenTranslation.revokeCloudConsent")->click();
    settle();
    EXPECT_FALSE(shown("control.screenTranslation.revokeCloudConsent"));

    screenControl->counts = {200, 200, 3, 20};
    screenControl->setState(ScreenTranslationState::paused({state::ScreenPauseReason::usage}));
    settle();
    EXPECT_TRUE(shown("control.screenTranslation.useLocalModel"));
    EXPECT_FALSE(shown("control.screenTranslation.continue"));
    EXPECT_EQ(find("control.header")->accessibleDescription(), "畫面翻譯擷取中");
}

}  // namespace
}  // namespace velmora::ui
