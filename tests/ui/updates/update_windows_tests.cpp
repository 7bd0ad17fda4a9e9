// The update window and the install confirmation on the test run's private X server, found by
// their object names.

#include "platform/defaults/user_defaults.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/updates/alert_update_install_confirmer.hpp"
#include "ui/updates/update_window.hpp"
#include "updates/coordinator/update_coordinator.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace velmora::ui {
namespace {

using updates::UpdateWindowAction;
using updates::UpdateWindowStage;
using updates::UpdateWindowState;

class UpdateUiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || application != nullptr)
            return;
        static int argc = 1;
        static char name[] = "ui_updates_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }
    void SetUp() override
    {
        if (application == nullptr)
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }
    template <class W>
    static W* named(const QWidget& root, const char* name)
    {
        return root.findChild<W*>(QString::fromLatin1(name));
    }
    static std::vector<QString> buttonNames(const QWidget& root)
    {
        std::vector<QString> names;
        for (auto* b : root.findChildren<QPushButton*>())
            if (b->isVisible())
                names.push_back(b->objectName() + "=" + b->text());
        return names;
    }
    static inline QApplication* application = nullptr;
};

class RecordingActions final : public updates::UpdateWindowActions {
public:
    void perform(UpdateWindowAction action) override { performed.push_back(action); }
    std::vector<UpdateWindowAction> performed;
};

TEST_F(UpdateUiTest, TheWindowShowsEachStageAndItsButtonsAnswerTheDriver)
{
    auto actions = std::make_shared<RecordingActions>();
    std::vector<std::string> opened;
    QtUpdateWindowPresenter presenter;
    presenter.setActions(actions);
    UpdateWindowState state{
        UpdateWindowStage::offer, {130, "1.3.0"}, {120, "1.2.0"}, "https://velmora.example/notes", std::nullopt};
    presenter.show(state);
    settle();
    UpdateWindow* window = presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), "update");
    EXPECT_EQ(named<QLabel>(*window, "update.title")->text(), "有新版本 1.3.0");
    EXPECT_EQ(named<QLabel>(*window, "update.detail")->text(), "目前為 1.2.0");
    EXPECT_TRUE(named<QLabel>(*window, "update.notes")->isVisible());
    EXPECT_FALSE(named<QProgressBar>(*window, "update.progress")->isVisible());
    EXPECT_EQ(buttonNames(*window), (std::vector<QString>{"update.window.later=稍後", "update.window.install=安裝"}));
    named<QPushButton>(*window, "update.window.install")->click();

    state.stage = UpdateWindowStage::downloading;
    state.fraction = 0.42;
    presenter.show(state);
    settle();
    EXPECT_EQ(presenter.window(), window);  // the same window moves on
    EXPECT_EQ(named<QLabel>(*window, "update.title")->text(), "正在下載更新…");
    EXPECT_EQ(named<QProgressBar>(*window, "update.progress")->value(), 42);
    EXPECT_FALSE(named<QLabel>(*window, "update.notes")->isVisible());
    EXPECT_EQ(buttonNames(*window), (std::vector<QString>{"update.window.cancel=取消"}));
    // Closing while downloading calls the download off.
    window->close();
    settle();
    EXPECT_EQ(actions->performed,
              (std::vector<UpdateWindowAction>{UpdateWindowAction::install, UpdateWindowAction::cancel}));

    // An install may be called off while the package service allows it.
    state.stage = UpdateWindowStage::installing;
    state.fraction = std::nullopt;
    presenter.show(state);
    settle();
    window = presenter.window();
    EXPECT_EQ(named<QLabel>(*window, "update.title")->text(), "正在安裝更新…");
    EXPECT_EQ(buttonNames(*window), (std::vector<QString>{"update.window.cancel=取消"}));
    state.cancellable = false;
    presenter.show(state);
    settle();
    window = presenter.window();
    EXPECT_TRUE(buttonNames(*window).empty());
    window->close();  // installing cannot be closed
    settle();
    EXPECT_TRUE(window->isVisible());

    state.stage = UpdateWindowStage::ready;
    presenter.show(state);
    settle();
    EXPECT_EQ(named<QLabel>(*window, "update.title")->text(), "更新已下載，安裝後 Velmora 會重新啟動。");
    EXPECT_EQ(buttonNames(*window),
              (std::vector<QString>{"update.window.later=稍後", "update.window.installAndRelaunch=安裝並重新啟動"}));
    named<QPushButton>(*window, "update.window.installAndRelaunch")->click();
    // The driver's own close answers nothing.
    presenter.close();
    settle();
    EXPECT_EQ(presenter.window(), nullptr);
    EXPECT_EQ(actions->performed.back(), UpdateWindowAction::installAndRelaunch);
    EXPECT_EQ(actions->performed.size(), 3u);
}

TEST_F(UpdateUiTest, TheNotesLinkOpensTheItemsNotes)
{
    std::vector<std::string> opened;
    UpdateWindow window({}, [&](const std::string& url) { opened.push_back(url); });
    window.setState(
        {UpdateWindowStage::offer, {130, "1.3.0"}, {120, "1.2.0"}, "https://velmora.example/notes", std::nullopt});
    Q_EMIT named<QLabel>(window, "update.notes")->linkActivated(QStringLiteral("notes"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://velmora.example/notes"}));
    window.setState({UpdateWindowStage::offer, {130, "1.3.0"}, {120, "1.2.0"}, std::nullopt, std::nullopt});
    EXPECT_TRUE(named<QLabel>(window, "update.notes")->isHidden());
}

class ConfirmationTest : public UpdateUiTest {
protected:
    void SetUp() override
    {
        UpdateUiTest::SetUp();
        if (application == nullptr)
            return;
        host = std::make_unique<QWidget>();
        host->setObjectName(QStringLiteral("settings"));
        host->resize(400, 300);
        host->show();
        settle();
    }
    std::unique_ptr<QWidget> host;
    AlertUpdateInstallConfirmer confirmer;
};

TEST_F(ConfirmationTest, OnlyContinueAnswersYes)
{
    ASSERT_TRUE(confirmer.canPresentConfirmation());
    struct Case {
        const char* press;  // none: dismissed
        bool answer;
    };
    const Case cases[] = {{"update.confirm.continue", true}, {"update.confirm.cancel", false}, {nullptr, false}};
    for (const auto& c : cases) {
        std::optional<bool> answer;
        ASSERT_TRUE(confirmer.present("2.3.0", [&](bool yes) { answer = yes; }));
        settle();
        QMessageBox* box = confirmer.presented();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->objectName(), "update.confirm");
        EXPECT_EQ(box->text(), "安裝 2.3.0 會停止目前的字幕擷取");
        EXPECT_EQ(box->informativeText(), "取消不會影響正在進行的擷取。");
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->parentWidget(), host.get());
        if (c.press)
            named<QPushButton>(*box, c.press)->click();
        else
            confirmer.dismissConfirmation();
        settle();
        EXPECT_EQ(answer, c.answer) << (c.press ? c.press : "dismissed");
    }
    // Nothing on screen: a dismissal changes nothing.
    confirmer.dismissConfirmation();
}

// Return takes the safe answer: installing stops the capture, so it is never the default.
TEST_F(ConfirmationTest, ReturnAnswersNo)
{
    std::optional<bool> answer;
    ASSERT_TRUE(confirmer.present("2.3.0", [&](bool yes) { answer = yes; }));
    settle();
    QMessageBox* box = confirmer.presented();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->defaultButton(), named<QPushButton>(*box, "update.confirm.cancel"));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(box, &press);
    settle();
    EXPECT_EQ(answer, false);
}

TEST_F(ConfirmationTest, ASecondRequestFirstAnswersThePendingOneNo)
{
    std::optional<bool> first;
    std::optional<bool> second;
    ASSERT_TRUE(confirmer.present("2.3.0", [&](bool yes) { first = yes; }));
    settle();
    QMessageBox* earlier = confirmer.presented();
    ASSERT_TRUE(confirmer.present("2.4.0", [&](bool yes) { second = yes; }));
    settle();
    EXPECT_EQ(first, false);
    EXPECT_FALSE(second);
    ASSERT_NE(confirmer.presented(), earlier);
    EXPECT_EQ(confirmer.presented()->text(), "安裝 2.4.0 會停止目前的字幕擷取");
    named<QPushButton>(*confirmer.presented(), "update.confirm.continue")->click();
    settle();
    EXPECT_EQ(second, true);
}

TEST_F(ConfirmationTest, WithoutAWindowNothingIsShownAndTheAnswerIsNo)
{
    // Every window hidden, an earlier test's too: then none is active and none can carry the box.
    for (QWidget* widget : QApplication::topLevelWidgets())
        widget->hide();
    for (int i = 0; i < 100 && QApplication::activeWindow() != nullptr; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    EXPECT_FALSE(confirmer.canPresentConfirmation());
    EXPECT_FALSE(confirmer.present("2.3.0", [](bool) {}));
    EXPECT_EQ(confirmer.presented(), nullptr);
}

// The install's driver, recording what the coordinator asks of it.
class RecordingDriver final : public updates::UpdaterDriving {
public:
    void setDelegate(std::weak_ptr<updates::UpdaterDrivingDelegate> d) override { delegate_ = std::move(d); }
    std::shared_ptr<updates::UpdaterDrivingDelegate> delegate() const override { return delegate_.lock(); }
    updates::UpdateVersion currentVersion() const override { return {120, "1.2.0"}; }
    void activate() override { }
    void checkForUpdates() override { }
    void setAutomaticChecks(bool) override { }
    void dismissPresentedUpdate() override { calls.push_back("dismiss"); }
    std::vector<std::string> calls;

private:
    std::weak_ptr<updates::UpdaterDrivingDelegate> delegate_;
};

// Captions running, so that an install asks first.
class RunningCapture final : public updates::UpdateCaptureControlling {
public:
    bool isCaptureActive() const override { return true; }
    runtime::Awaitable<bool> stopCaptureBeforeUpdate() override { co_return true; }
};

// The coordinator's own 60 s deadline (on a manual clock) ends the confirmation on screen as a no:
// the box closes and the install step is answered no.
TEST_F(ConfirmationTest, TheCoordinatorsDeadlineDismissesTheConfirmation)
{
    runtime::TestMainThread main;
    TempDir dir;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto driver = std::make_shared<RecordingDriver>();
    auto settings = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    auto coordinator = updates::UpdateCoordinator::start(
        {main.executor(), clock, driver, std::make_shared<updates::UpdateConsentStore>(settings),
         std::make_shared<updates::UpdateCheckGate>(main.executor(), clock),
         std::shared_ptr<AlertUpdateInstallConfirmer>(&confirmer, [](auto*) {}), std::make_shared<RunningCapture>()});
    auto answer = std::make_shared<std::optional<bool>>();
    auto preparing = coordinator->prepareForInstall({130, "1.3.0"}, updates::UpdateInstallStage::downloaded);
    boost::asio::co_spawn(
        main.executor(),
        [preparing = std::move(preparing), answer]() mutable -> runtime::Awaitable<void> {
            *answer = co_await std::move(preparing);
        },
        boost::asio::detached);
    ASSERT_TRUE(main.runUntil([&] {
        settle();
        return confirmer.presented() != nullptr;
    }));
    EXPECT_EQ(confirmer.presented()->text(), "安裝 1.3.0 會停止目前的字幕擷取");
    clock->advance(std::chrono::seconds(59));
    main.runUntil(
        [&] {
            settle();
            return false;
        },
        std::chrono::milliseconds(50));
    EXPECT_NE(confirmer.presented(), nullptr);
    EXPECT_FALSE(answer->has_value());
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main.runUntil([&] {
        settle();
        return confirmer.presented() == nullptr;
    })) << "the deadline left the confirmation on screen";
    ASSERT_TRUE(main.runUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(*answer, false);
    EXPECT_TRUE(driver->calls.empty());
}

}  // namespace
}  // namespace velmora::ui
