// The source picker view over the real picker model, driven through its widgets' object names.

#include "ui/panel/source_picker_view.hpp"

#include "test_support/service.hpp"
#include "xsettings_manager.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace velmora::ui {
namespace {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::MicrophoneSourceReference;
using capture::SourceAvailability;
using Callbacks = AudioSourceSelectionView::Callbacks;

capture::SourceCatalogSnapshot pickerCatalog(int applications)
{
    capture::SourceCatalogSnapshot snapshot;
    snapshot.generation = 1;
    for (int i = 0; i < applications; ++i) {
        capture::LogicalApplicationCandidate app;
        app.reference = {"org.example.App" + std::to_string(i), std::nullopt};
        app.displayName = "App " + std::to_string(i);
        snapshot.applications.push_back(app);
    }
    capture::MicrophoneCandidate headset;
    headset.reference = MicrophoneSourceReference::device("usb-headset");
    headset.displayName = "Headset";
    snapshot.microphones.push_back(headset);
    snapshot.systemDefaultMicrophone = {MicrophoneSourceReference::device("usb-headset"), "Headset",
                                        SourceAvailability::available()};
    return snapshot;
}

class SourcePickerViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || qApp != nullptr)
            return;
        static int argc = 1;
        static char name[] = "source_picker_view_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (qApp == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        model->setCatalogSnapshot(pickerCatalog(3));
    }

    // A shown, expanded view (without animation) over the model.
    void makeView(Callbacks callbacks = {})
    {
        view = std::make_unique<AudioSourceSelectionView>(model, std::move(callbacks));
        view->setReduceMotion(true);
        view->resize(360, 300);
        view->show();
        settle();
    }

    void expand()
    {
        QTest::mouseClick(header(), Qt::LeftButton);
        settle();
    }

    static void settle()
    {
        QApplication::processEvents();
        QApplication::processEvents();
    }

    template <class W = QWidget>
    W* find(const char* name) const
    {
        return view->findChild<W*>(QString::fromLatin1(name));
    }
    QPushButton* header() const { return find<QPushButton>("control.sourceSummary"); }
    QList<QPushButton*> rows(const char* name) const
    {
        return view->findChildren<QPushButton*>(QString::fromLatin1(name));
    }

    std::shared_ptr<state::AudioSourceSelectionViewModel> model =
        std::make_shared<state::AudioSourceSelectionViewModel>();
    std::unique_ptr<AudioSourceSelectionView> view;
};

TEST_F(SourcePickerViewTest, StartsCollapsedAndOnlyTheHeaderExpandsIt)
{
    model->setPendingSummary(state::ActiveSourceSummary{
        AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault()), "系統預設麥克風", "Headset"});
    makeView();
    EXPECT_FALSE(view->isExpanded());
    EXPECT_FALSE(find("sourcePicker.pickerArea")->isVisible());
    EXPECT_EQ(find<QLabel>("sourcePicker.summaryText")->text(), QStringLiteral("所有系統音訊"));
    // The pending switch shows in the header even while collapsed.
    auto* pending = find<QLabel>("sourcePicker.pendingLine");
    EXPECT_TRUE(pending->isVisible());
    EXPECT_EQ(pending->text(), QStringLiteral("待切換至：系統預設麥克風 — Headset"));
    EXPECT_EQ(header()->accessibleName(), QStringLiteral("音訊來源"));
    // Value, then hint: the description is what screen readers speak after the name.
    EXPECT_EQ(header()->accessibleDescription(),
              QStringLiteral("下次擷取：所有系統音訊。待切換至：系統預設麥克風 — Headset。展開來源選擇"));

    expand();
    EXPECT_TRUE(view->isExpanded());
    EXPECT_TRUE(find("sourcePicker.pickerArea")->isVisible());
    EXPECT_TRUE(header()->accessibleDescription().endsWith(QStringLiteral("。收合來源選擇")));
    // Choosing a mode and cancelling keep the picker open.
    QTest::mouseClick(find<QRadioButton>("sourcePicker.mode.application"), Qt::LeftButton);
    settle();
    QTest::mouseClick(find<QPushButton>("audioSource.cancelSwitch"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(view->isExpanded());

    // With animations on, the collapse ends hidden once the fade is over.
    view->setReduceMotion(false);
    QTest::mouseClick(header(), Qt::LeftButton);
    EXPECT_FALSE(view->isExpanded());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find("sourcePicker.pickerArea")->isVisible(); }, 2000));
}

// Untold, the view follows the desktop's animation switch as its settings manager publishes it.
TEST_F(SourcePickerViewTest, TheDesktopsAnimationSwitchDecidesWhetherTheAreaFades)
{
    platform::system::XSettingsManager manager;
    if (manager.othersRun())
        GTEST_SKIP() << "a settings manager already runs here";
    struct Case {
        const char* what;
        std::optional<std::int32_t> animations;
        bool fades;
    };
    for (const Case c : {Case{"animations off", 0, false}, Case{"animations on", 1, true},
                         Case{"no switch published", std::nullopt, true}}) {
        platform::system::XSettingsBlock block(false, 1);
        if (c.animations)
            block.integer("Gtk/EnableAnimations", *c.animations);
        else
            block.string("Net/ThemeName", "Adwaita");
        manager.publish(block.bytes);
        view = std::make_unique<AudioSourceSelectionView>(model);
        view->show();
        settle();
        QTest::mouseClick(header(), Qt::LeftButton);
        settle();
        QTest::mouseClick(header(), Qt::LeftButton);
        // At once under reduced motion; otherwise the area stays while it fades out.
        EXPECT_EQ(find("sourcePicker.pickerArea")->isVisible(), c.fades) << c.what;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !find("sourcePicker.pickerArea")->isVisible(); }, 2000)) << c.what;
    }
}

// The switch is read when the view is made, not at each toggle, and followed as the desktop changes it.
TEST_F(SourcePickerViewTest, TheSwitchIsReadOnceAndFollowedAsTheDesktopChangesIt)
{
    platform::system::XSettingsManager manager;
    if (manager.othersRun())
        GTEST_SKIP() << "a settings manager already runs here";
    manager.publish(platform::system::XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 0).bytes);
    view = std::make_unique<AudioSourceSelectionView>(model);
    view->show();
    settle();
    auto* area = find("sourcePicker.pickerArea");
    const auto fadesOnCollapse = [&] {
        QTest::mouseClick(header(), Qt::LeftButton);
        settle();
        QTest::mouseClick(header(), Qt::LeftButton);
        const bool fades = area->isVisible();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !area->isVisible(); }, 2000));
        return fades;
    };
    {
        // With no display to reach, a read at the toggle would find no switch and animate.
        const std::string display = std::getenv("DISPLAY");
        ::unsetenv("DISPLAY");
        EXPECT_FALSE(fadesOnCollapse()) << "the switch read when the view was made";
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    manager.publish(platform::system::XSettingsBlock(false, 1).integer("Gtk/EnableAnimations", 1).bytes);
    EXPECT_TRUE(QTest::qWaitFor(fadesOnCollapse, 5000)) << "the desktop turned animations on";
}

TEST_F(SourcePickerViewTest, SixRowsStandInlineSevenScrollInAFixedArea)
{
    struct Case {
        int applications;
        bool scrolls;
    };
    for (const Case c : {Case{6, false}, Case{7, true}, Case{14, true}}) {
        SCOPED_TRACE(c.applications);
        model->setCatalogSnapshot(pickerCatalog(c.applications));
        model->setSelectedMode(AudioSourceMode::application);
        makeView();
        expand();
        EXPECT_EQ(rows("audioSource.applicationRow").size(), c.applications);
        auto* scroll = find<QScrollArea>("sourcePicker.rowsScroll");
        ASSERT_EQ(scroll != nullptr, c.scrolls);
        if (scroll) {
            EXPECT_EQ(scroll->height(), 220);
            EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        }
        if (c.applications == 14) {
            // A catalog update redraws the list but keeps the user's place in it.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            const int place = scroll->verticalScrollBar()->value();
            ASSERT_GT(place, 0);
            auto renewed = pickerCatalog(c.applications);
            renewed.generation = 2;
            model->setCatalogSnapshot(renewed);
            settle();
            EXPECT_EQ(find<QScrollArea>("sourcePicker.rowsScroll")->verticalScrollBar()->value(), place);
        }
    }
    // All system audio lists nothing, but the status block stays.
    model->setSelectedMode(AudioSourceMode::allSystemAudio);
    settle();
    EXPECT_TRUE(rows("audioSource.applicationRow").isEmpty());
    EXPECT_EQ(find("sourcePicker.selectionStatus")->accessibleName(), QStringLiteral("可用"));
}

TEST_F(SourcePickerViewTest, EmptyListTakesThePlaceOfTheRows)
{
    model->setCatalogSnapshot(pickerCatalog(0));
    model->setSelectedMode(AudioSourceMode::application);
    int refreshes = 0;
    makeView({.onRefresh = [&] { ++refreshes; }});
    expand();
    ASSERT_NE(find("sourcePicker.emptyList"), nullptr);
    EXPECT_TRUE(rows("audioSource.applicationRow").isEmpty());
    auto* refresh = find<QPushButton>("audioSource.refresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isEnabled());
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(refreshes, 1);

    model->setIsRefreshing(true);
    settle();
    EXPECT_FALSE(find<QPushButton>("audioSource.refresh")->isEnabled());
    EXPECT_EQ(find("audioSource.freshness")->accessibleName(), QStringLiteral("正在更新來源清單…"));

    // Without the callback the hint stays and the button goes.
    makeView();
    expand();
    EXPECT_NE(find("sourcePicker.emptyList"), nullptr);
    EXPECT_EQ(find("audioSource.refresh"), nullptr);
}

TEST_F(SourcePickerViewTest, ConfirmNeedsAConfirmableSwitchAndItsCallbackCancelAlwaysWorks)
{
    const auto app0 = AudioSourceSelection::application({"org.example.App0", std::nullopt});
    const auto app1 = AudioSourceSelection::application({"org.example.App1", std::nullopt});
    struct Case {
        const char* name;
        AudioSourceSelection active;
        bool withCallbacks;
        bool enabled;
    };
    const Case cases[] = {
        {"another source", app1, true, true},
        {"the active source", app0, true, false},
        {"no confirm callback", app1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSelectedMode(AudioSourceMode::application);
        model->setDraftSelection(app0);
        model->setActiveSummary(state::ActiveSourceSummary{c.active, "Active", std::nullopt});
        model->setPendingSummary(state::ActiveSourceSummary{app0, "App 0", std::nullopt});
        int confirms = 0;
        int cancels = 0;
        Callbacks callbacks;
        if (c.withCallbacks)
            callbacks = {.onConfirmSwitch = [&] { ++confirms; }, .onCancelSwitch = [&] { ++cancels; }};
        makeView(std::move(callbacks));
        expand();
        auto* box = find("audioSource.pendingSummary");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->accessibleName(), QStringLiteral("待切換來源：App 0。目前仍在擷取：Active"));
        auto* confirm = find<QPushButton>("audioSource.confirmSwitch");
        auto* cancel = find<QPushButton>("audioSource.cancelSwitch");
        EXPECT_EQ(confirm->isEnabled(), c.enabled);
        EXPECT_TRUE(cancel->isEnabled());
        QTest::mouseClick(confirm, Qt::LeftButton);
        QTest::mouseClick(cancel, Qt::LeftButton);
        EXPECT_EQ(confirms, c.enabled ? 1 : 0);
        EXPECT_EQ(cancels, c.withCallbacks ? 1 : 0);
    }
    model->setPendingSummary(std::nullopt);
    settle();
    EXPECT_EQ(find("audioSource.pendingSummary"), nullptr);
}

// Without callbacks the mode picker and the rows write the model; with them the view only reports.
TEST_F(SourcePickerViewTest, ChoicesWriteTheModelOnlyWithoutCallbacks)
{
    const auto headset = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-headset"));
    makeView();
    expand();
    QTest::mouseClick(find<QRadioButton>("sourcePicker.mode.microphone"), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::microphone);
    EXPECT_EQ(model->draftSelection(), AudioSourceSelection::allSystemAudio());
    auto mics = rows("audioSource.microphoneRow");
    ASSERT_EQ(mics.size(), 2);
    QTest::mouseClick(mics[1], Qt::LeftButton);
    settle();
    EXPECT_EQ(model->draftSelection(), headset);
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::microphone);
    EXPECT_EQ(rows("audioSource.microphoneRow")[1]->accessibleDescription(),
              QStringLiteral("已選取，可用。選擇後仍需按「開始字幕」"));
    // While captions run on the headset, another row asks for a switch.
    model->setActiveSummary(state::ActiveSourceSummary{headset, "USB Headset", std::nullopt});
    settle();
    EXPECT_EQ(rows("audioSource.microphoneRow")[0]->accessibleDescription(),
              QStringLiteral("可用。選擇後仍需按「切換來源」"));
    EXPECT_EQ(rows("audioSource.microphoneRow")[1]->accessibleDescription(),
              QStringLiteral("已選取，可用。目前正在擷取"));
    model->setActiveSummary(std::nullopt);
    QTest::mouseClick(find<QRadioButton>("sourcePicker.mode.allSystemAudio"), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->draftSelection(), AudioSourceSelection::allSystemAudio());
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::allSystemAudio);

    std::vector<AudioSourceMode> modes;
    std::vector<AudioSourceSelection> chosen;
    model->setSelectedMode(AudioSourceMode::microphone);
    makeView({.onSelectMode = [&](AudioSourceMode mode) { modes.push_back(mode); },
              .onSelect = [&](const AudioSourceSelection& selection) { chosen.push_back(selection); }});
    expand();
    QTest::mouseClick(rows("audioSource.microphoneRow")[1], Qt::LeftButton);
    QTest::mouseClick(find<QRadioButton>("sourcePicker.mode.application"), Qt::LeftButton);
    settle();
    EXPECT_EQ(chosen, std::vector{headset});
    EXPECT_EQ(modes, std::vector{AudioSourceMode::application});
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::microphone);
    EXPECT_EQ(model->draftSelection(), AudioSourceSelection::allSystemAudio());
    // The radio group shows the model's mode again.
    EXPECT_TRUE(find<QRadioButton>("sourcePicker.mode.microphone")->isChecked());
}

// Each choice redraws the list, twice in one turn where the model changes as well: the list taken
// out of the view is never shown as a window of its own, which a window manager would frame and
// make active (and the panel beside it hide on the loss of the activation).
TEST_F(SourcePickerViewTest, AChoiceShowsNoWindowOfItsOwn)
{
    struct WindowsShown : QObject {
        bool eventFilter(QObject* object, QEvent* event) override
        {
            if (auto* widget = qobject_cast<QWidget*>(object);
                widget && event->type() == QEvent::Show && widget->isWindow())
                shown.push_back(QStringLiteral("%1 %2x%3")
                                    .arg(QString::fromLatin1(widget->metaObject()->className()))
                                    .arg(widget->width())
                                    .arg(widget->height())
                                    .toStdString());
            return false;
        }
        std::vector<std::string> shown;
    } windows;
    makeView();
    expand();
    qApp->installEventFilter(&windows);
    for (const auto mode : {AudioSourceMode::application, AudioSourceMode::microphone, AudioSourceMode::allSystemAudio,
                            AudioSourceMode::application, AudioSourceMode::microphone}) {
        const auto name = "sourcePicker.mode." + std::string(json::enumToString(mode));
        QTest::mouseClick(find<QRadioButton>(name.c_str()), Qt::LeftButton);
        for (int turn = 0; turn < 4; ++turn)
            settle();
        EXPECT_EQ(model->selectedMode(), mode);
    }
    qApp->removeEventFilter(&windows);
    EXPECT_EQ(windows.shown, std::vector<std::string>{});
}

// A catalog update (a microphone plugged in, a stream started anywhere on the audio server) while
// a row or a mode is held down: the list stays as it is until the release, which chooses what was
// pressed, also where the new list would have put another row under the pointer or no longer lists
// the pressed one; then the new list shows.
enum class Press { mouse, accessible };
struct HeldPress {
    const char* name;
    Press press;
    bool stillListed;
};

// A case each (CTest runs each in a process of its own): a case that loses its press leaves Qt's
// input state so that the next one may pass by chance.
class SourcePickerHeldPressTest : public SourcePickerViewTest, public ::testing::WithParamInterface<HeldPress> { };

TEST_P(SourcePickerHeldPressTest, ChoosesWhatWasPressed)
{
    const auto headset = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-headset"));
    const HeldPress c = GetParam();
    const QString gone = QStringLiteral("上次選擇的麥克風目前未連接。重新接上時會自動回到清單，但不會自動開始。");
    model->setSelectedMode(AudioSourceMode::microphone);
    makeView();
    expand();
    const auto names = [&] {
        QStringList shown;
        for (auto* row : rows("audioSource.microphoneRow"))
            shown << row->accessibleName();
        return shown;
    };
    const QStringList before{QStringLiteral("系統預設麥克風 — Headset"), QStringLiteral("Headset")};
    ASSERT_EQ(names(), before);
    QPointer<QPushButton> pressed = rows("audioSource.microphoneRow")[1];
    // Through the window, as the window system's events come: the release goes where the press went.
    const QPoint at = pressed->mapTo(view.get(), pressed->rect().center());
    if (c.press == Press::mouse) {
        QTest::mousePress(view->windowHandle(), Qt::LeftButton, {}, at);
    } else {
        // A screen reader's press: the button goes down now and clicks a moment later.
        auto* accessible = QAccessible::queryAccessibleInterface(pressed);
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    ASSERT_TRUE(pressed->isDown());
    // The new microphone comes first: redrawn now, its row would stand where the press is.
    auto renewed = pickerCatalog(3);
    renewed.generation = 2;
    capture::MicrophoneCandidate late;
    late.reference = MicrophoneSourceReference::device("late-mic");
    late.displayName = "Late Mic";
    if (c.stillListed)
        renewed.microphones.insert(renewed.microphones.begin(), late);
    else
        renewed.microphones = {late};
    model->setCatalogSnapshot(renewed);
    settle();
    EXPECT_TRUE(pressed && pressed->isDown()) << "the pressed row went with the list";
    EXPECT_EQ(names(), before) << "the list changed under the press";

    if (c.press == Press::mouse)
        QTest::mouseRelease(view->windowHandle(), Qt::LeftButton, {}, at);
    // The accessible press clicks after 100 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->draftSelection() == headset; }, 5000));
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::microphone);
    EXPECT_TRUE(QTest::qWaitFor([&] { return names() != before; }, 5000));
    if (c.stillListed) {
        EXPECT_EQ(names(),
                  (QStringList{QStringLiteral("系統預設麥克風 — Headset"), QStringLiteral("Late Mic"),
                               QStringLiteral("Headset")}));
        EXPECT_EQ(rows("audioSource.microphoneRow")[2]->accessibleDescription(),
                  QStringLiteral("已選取，可用。選擇後仍需按「開始字幕」"));
        EXPECT_EQ(find("audioSource.rememberedUnavailable"), nullptr);
    } else {
        // What was chosen is kept and said to be missing; nothing else is shown chosen.
        EXPECT_EQ(names(), (QStringList{QStringLiteral("系統預設麥克風 — Headset"), QStringLiteral("Late Mic")}));
        for (auto* row : rows("audioSource.microphoneRow"))
            EXPECT_FALSE(row->accessibleDescription().startsWith(QStringLiteral("已選取")))
                << row->accessibleName().toStdString();
        ASSERT_NE(find("audioSource.rememberedUnavailable"), nullptr);
        EXPECT_EQ(find("audioSource.rememberedUnavailable")->accessibleName(), gone);
        EXPECT_EQ(find("sourcePicker.selectionStatus")->accessibleName(), QStringLiteral("請選擇要擷取的來源"));
    }
}

INSTANTIATE_TEST_SUITE_P(, SourcePickerHeldPressTest,
                         ::testing::Values(HeldPress{"AccessibleStillListed", Press::accessible, true},
                                           HeldPress{"AccessibleGone", Press::accessible, false},
                                           HeldPress{"MouseStillListed", Press::mouse, true},
                                           HeldPress{"MouseGone", Press::mouse, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mode held down through an update is kept as well, and a press moved off its button lets the
// waiting update through without choosing anything.
TEST_F(SourcePickerViewTest, AModeHeldThroughACatalogUpdateAndAPressMovedOff)
{
    model->setSelectedMode(AudioSourceMode::microphone);
    makeView();
    expand();
    const auto renewed = [](std::int64_t generation) {
        auto snapshot = pickerCatalog(3);
        snapshot.generation = generation;
        capture::MicrophoneCandidate late;
        late.reference = MicrophoneSourceReference::device("late-mic");
        late.displayName = "Late Mic";
        snapshot.microphones.insert(snapshot.microphones.begin(), late);
        return snapshot;
    };
    QPointer<QRadioButton> application = find<QRadioButton>("sourcePicker.mode.application");
    const QPoint at = application->mapTo(view.get(), QPoint(8, application->height() / 2));
    QTest::mousePress(view->windowHandle(), Qt::LeftButton, {}, at);
    model->setCatalogSnapshot(renewed(2));
    settle();
    EXPECT_TRUE(application && application->isDown()) << "the pressed mode went with the list";
    EXPECT_EQ(rows("audioSource.microphoneRow").size(), 2);
    QTest::mouseRelease(view->windowHandle(), Qt::LeftButton, {}, at);
    settle();
    EXPECT_EQ(model->selectedMode(), AudioSourceMode::application);
    EXPECT_EQ(rows("audioSource.applicationRow").size(), 3);

    // Pressed, moved off while the update waits, released there.
    model->setSelectedMode(AudioSourceMode::microphone);
    settle();
    auto* row = rows("audioSource.microphoneRow")[1];
    const QPoint on = row->mapTo(view.get(), row->rect().center());
    QTest::mousePress(view->windowHandle(), Qt::LeftButton, {}, on);
    model->setCatalogSnapshot(pickerCatalog(3));
    settle();
    EXPECT_EQ(rows("audioSource.microphoneRow").size(), 3);
    QTest::mouseMove(view->windowHandle(), QPoint(on.x(), view->height() - 2));
    settle();
    EXPECT_EQ(rows("audioSource.microphoneRow").size(), 2) << "the update waited past the press";
    QTest::mouseRelease(view->windowHandle(), Qt::LeftButton, {}, QPoint(on.x(), view->height() - 2));
    settle();
    EXPECT_EQ(model->draftSelection(), AudioSourceSelection::allSystemAudio());
}

TEST_F(SourcePickerViewTest, UnusableRowsAndTheMissingPermission)
{
    auto snapshot = pickerCatalog(2);
    snapshot.microphonePermission = SourceAvailability::permissionRequired();
    model->setCatalogSnapshot(snapshot);
    model->setSelectedMode(AudioSourceMode::microphone);
    std::vector<core::PermissionRecoveryAction> actions;
    std::vector<AudioSourceSelection> chosen;
    // The desktop's own settings page names the button.
    std::vector<core::PermissionRecoveryAction> titled;
    const auto desktopTitle = [&](core::PermissionRecoveryAction a) -> std::optional<std::string> {
        titled.push_back(a);
        return "前往「音效」設定";
    };
    makeView({.onSelect = [&](const AudioSourceSelection& s) { chosen.push_back(s); },
              .onRecoveryAction = [&](core::PermissionRecoveryAction a) { actions.push_back(a); },
              .recoveryTitle = desktopTitle});
    expand();
    for (auto* row : rows("audioSource.microphoneRow")) {
        EXPECT_FALSE(row->isEnabled());
        QTest::mouseClick(row, Qt::LeftButton);
    }
    EXPECT_TRUE(chosen.empty());
    auto* recovery = find<QPushButton>("audioSource.recoveryAction");
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->text(), QStringLiteral("前往「音效」設定"));
    QTest::mouseClick(recovery, Qt::LeftButton);
    EXPECT_EQ(actions, std::vector{core::PermissionRecoveryAction::openMicrophonePrivacySettings});
    ASSERT_FALSE(titled.empty());
    EXPECT_EQ(titled.back(), core::PermissionRecoveryAction::openMicrophonePrivacySettings);

    makeView({.recoveryTitle = desktopTitle});
    expand();
    EXPECT_EQ(find("audioSource.recoveryAction"), nullptr);
    EXPECT_EQ(find<QLabel>("sourcePicker.recoveryText")->text(), QStringLiteral("前往「音效」設定"));

    // A desktop without sound settings to open: nothing offers to go anywhere, and no other
    // platform's settings are named.
    for (const Callbacks& callbacks :
         {Callbacks{.onRecoveryAction = [&](core::PermissionRecoveryAction a) { actions.push_back(a); },
         .recoveryTitle = [](core::PermissionRecoveryAction) { return std::optional<std::string>(); }},
          Callbacks{.onRecoveryAction = [&](core::PermissionRecoveryAction a) { actions.push_back(a); }}}) {
        makeView(callbacks);
        expand();
        EXPECT_EQ(find("audioSource.recoveryAction"), nullptr);
        EXPECT_EQ(find("sourcePicker.recoveryText"), nullptr);
        for (const auto* label : view->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(QStringLiteral("隱私權"))) << label->text().toStdString();
    }
}

}  // namespace
}  // namespace velmora::ui
