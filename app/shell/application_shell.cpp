#include "app/shell/application_shell.hpp"

#include "app/shell/start_watch.hpp"
#include "app/shell/tray_icon_art.hpp"
#include "app/shell/tray_watch.hpp"
#include "app/shell/update_controls.hpp"
#include "platform/log/log.hpp"
#include "platform/system/status_notifier.hpp"
#include "platform/x11/floating_window.hpp"
#include "state/presentation/windows/help_content.hpp"
#include "state/presentation/windows/release_catalog.hpp"
#include "ui/model_settings/model_settings_window.hpp"
#include "ui/panel/control_panel.hpp"
#include "ui/profile_editor/profile_editor_sheet.hpp"
#include "ui/report/error_report_view.hpp"
#include "ui/settings/settings_window.hpp"
#include "ui/windows/about_window.hpp"
#include "ui/windows/help_window.hpp"
#include "ui/windows/history_window.hpp"
#include "ui/windows/release_notes_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::app {

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    // Async-signal-safe; a full pipe already holds a request.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

xcb_connection_t* xcbConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t frameExtentsAtom()
{
    auto* connection = xcbConnection();
    if (!connection)
        return XCB_ATOM_NONE;
    constexpr std::string_view name = "_NET_FRAME_EXTENTS";
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// The panel as an ordinary window while no tray host exists; closing it then quits.
class PanelWindow final : public QWidget {
public:
    PanelWindow(QWidget* content, std::function<void()> closed)
        : content_(content), closed_(std::move(closed)), frameExtents_(frameExtentsAtom())
    {
        setObjectName("panelWindow");
        setWindowTitle(QStringLiteral("Velmora"));
        ui::fitWindowToContent(this, content);
    }

    // Hands the panel over to the caller, who owns it from then on.
    QWidget* takeContent()
    {
        QWidget* content = content_.data();
        if (content)
            content->setParent(nullptr);
        content_ = nullptr;
        return content;
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        closed_();
    }

    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override
    {
        // A window manager takes the window in: it puts it in its frame, says how large that is
        // and places it. One that started after the window was shown (Velmora started first at
        // login, a window manager restarting) may leave the window where it was and the frame
        // above the screen. Those steps come in any order, some of them late, so each one looks
        // again until the frame is seen on screen.
        if (type == "xcb_generic_event_t") {
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            const auto kind = event->response_type & 0x7f;
            const bool takenIn = kind == XCB_REPARENT_NOTIFY ||
                (kind == XCB_PROPERTY_NOTIFY && frameExtents_ != XCB_ATOM_NONE &&
                 reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == frameExtents_);
            if (takenIn) {
                placing_ = true;
                moves_ = 0;
            }
            if (placing_ && (takenIn || kind == XCB_CONFIGURE_NOTIFY) && !lookPending_) {
                lookPending_ = true;
                QTimer::singleShot(0, this, [this] { keepFrameOnScreen(); });
            }
        }
        return QWidget::nativeEvent(type, message, result);
    }

private:
    // The title bar and its close button within the screen's available area. Where the frame is
    // comes from the server: Qt's own idea of the frame is updated only on its next move, and so
    // lags behind a frame that was given its size after its last move.
    void keepFrameOnScreen()
    {
        lookPending_ = false;
        QWindow* window = windowHandle();
        if (!placing_ || !isVisible() || !window || !window->screen())
            return;
        const auto frame = platform::x11::framePlace(xcbConnection(), static_cast<std::uint32_t>(winId()));
        if (!frame)
            return;
        const qreal ratio = window->devicePixelRatio();
        const QRect logical = window->screen()->availableGeometry();
        const QRect area(QPoint(qRound(logical.left() * ratio), qRound(logical.top() * ratio)),
                         QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
        if (frame->x >= area.left() && frame->y >= area.top()) {
            placing_ = false;
            return;
        }
        // A window manager that puts the window back each time is let be after a few tries.
        constexpr int mostMoves = 3;
        if (++moves_ > mostMoves) {
            placing_ = false;
            return;
        }
        // Asked for as the window's own place: a window manager keeps the window there and builds
        // the frame around it, whatever it knows of its frame by then.
        const QPoint place(std::max(frame->x, area.left()) + frame->left, std::max(frame->y, area.top()) + frame->top);
        window->setPosition(QPoint(qRound(place.x() / ratio), qRound(place.y() / ratio)));
    }

    QPointer<QWidget> content_;
    std::function<void()> closed_;
    xcb_atom_t frameExtents_ = XCB_ATOM_NONE;
    // From the window manager taking the window in until its frame is seen on screen.
    bool placing_ = false;
    bool lookPending_ = false;
    int moves_ = 0;
};

}  // namespace

ApplicationShell::ApplicationShell(Options options) : options_(std::move(options))
{
    auto& root = *options_.root;
    auto state = root.appState();
    auto center = root.errorReportCenter();
    QuitCoordinator::Steps steps;
    std::weak_ptr<state::AppState> weakState = state;
    std::weak_ptr<diagnostics::ErrorReportCenter> weakCenter = center;
    steps.prepareState = [weakState]() -> runtime::Awaitable<void> {
        if (auto live = weakState.lock()) {
            auto quitting = live->capture().prepareForQuit();
            (void)co_await std::move(quitting);
        }
    };
    steps.prepareCenter = [weakCenter]() -> runtime::Awaitable<void> {
        if (auto live = weakCenter.lock()) {
            auto preparing = live->prepareForTermination();
            co_await std::move(preparing);
        }
    };
    steps.endCenterNow = [weakCenter] {
        if (auto live = weakCenter.lock())
            live->endSessionNow(std::chrono::milliseconds(100));
    };
    steps.requested = [this] {
        if (instance_) {
            instance_->stopListening();
            followBus();
        }
    };
    steps.leaveLoop = options_.leaveLoop;
    quit_ = std::make_unique<QuitCoordinator>(state->model().mainExecutor(), std::move(steps));

    auto* captionStore = &root.captionStore();
    windows_.setFactory("history", [captionStore] { return new ui::HistoryWindow(*captionStore); });
    windows_.setFactory("about", [] { return new ui::AboutWindow(); });
    // Read once: whether the build names a feed does not change while it runs.
    const bool updateFeedConfigured = root.updateCoordinator() && root.updateCoordinator()->driver() &&
        root.updateCoordinator()->driver()->isConfigured();
    windows_.setFactory("help", [updateFeedConfigured] {
        return new ui::HelpWindow(presentation::helpSections(updateFeedConfigured));
    });
    // The installed version is read each time the window is built.
    windows_.setFactory("release-notes", [] {
        return new ui::ReleaseNotesWindow(presentation::releaseCatalog(), presentation::ReleaseVersion::installed());
    });
    windows_.setFactory("report-issue", [center] { return new ui::ErrorReportView(center); });
    windows_.setFactory("model-settings", [state] {
        return new ui::ModelSettingsWindow(
            {.appState = state, .makeEditor = [state](QWidget* window, const models::ProfileDraft& draft) -> QDialog* {
                 return ui::ProfileEditorSheet::make(window, state, draft);
             }});
    });
    if (const auto& presenter = options_.updateWindows) {
        std::weak_ptr<ui::QtUpdateWindowPresenter> weak = presenter;
        windows_.setFactory("update", [weak]() -> QWidget* {
            const auto presenter = weak.lock();
            return presenter ? new ui::UpdateWindow(presenter->act()) : nullptr;
        });
        presenter->setOpenWindow([this] { return static_cast<ui::UpdateWindow*>(windows_.open("update")); });
    }
    windows_.setFactory("settings", [this, state] {
        const auto& root = *options_.root;
        return new ui::SettingsWindow(
            {.appState = state,
             .language = {.installPair = ui::packageTranslationPairInstall(root.packageInstaller()),
                          .assetPreparation = root.assetPreparation(),
                          .readiness = root.readiness()},
             // Each window holds its own subscription to the coordinator.
             .updates = root.updateCoordinator() ? makeSettingsUpdateControl(root.updateCoordinator()) : nullptr,
             .selection = settingsTab_,
             .selectionChanged = [this](SettingsTab tab) { settingsTab_ = tab; }});
    });

    QWidget* content = options_.makePanel ? options_.makePanel() : makeControlView();
    // Asked as Qt asks it when it first looks for a tray, once per process as Qt does: its icon then
    // lives on D-Bus, with no place on screen to wait for.
    iconOnBus_ = platform::system::statusNotifierHostRegistered();
    if (trayAvailableNow())
        showTray(content);
    else
        showPanelWindow(content);
    // Owned as a child: it follows the tray for as long as the shell lives.
    new TrayWatch([this] { trayChanged(); }, this);

    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { quit_->request(); });
    if (const auto& updates = root.updates())
        updates->setOnChange([this] { refreshLabelFromUpdates(); });
    refreshLabelFromUpdates();
}

ApplicationShell::~ApplicationShell()
{
    if (auto* window = panelWindow_.data())
        delete window;
    if (auto* host = host_.data())
        delete host;
}

QWidget* ApplicationShell::makeControlView()
{
    auto& root = *options_.root;
    ui::ControlView::Services services;
    services.appState = root.appState();
    services.errorReportCenter = root.errorReportCenter();
    services.sources = root.sources();
    services.screenTranslation = root.screenTranslationPanel();
    services.settingsNotice = root.settingsNotice();
    services.captions = &root.captionStore();
    if (root.updateCoordinator())
        services.updates = makePanelUpdateControl(root.updateCoordinator());
    services.setSettingsTab = [this](SettingsTab tab) { setSettingsTab(tab); };
    services.openWindow = [this](const std::string& id) { return windows_.open(id); };
    services.dismiss = [this] {
        if (host_)
            host_->hide();
    };
    services.quit = [this] { quit_->request(); };
    return ui::makeControlPanel(std::move(services));
}

bool ApplicationShell::trayAvailableNow() const
{
    return options_.trayAvailable ? options_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void ApplicationShell::showTray(QWidget* content)
{
    host_ = new PanelHost(content);
    makeTrayIcon();
}

void ApplicationShell::makeTrayIcon()
{
    if (tray_)
        return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    iconPlaceKnown_ = false;
    tray_->setObjectName(QString::fromUtf8(menuBarLabelIdentifier.data(), menuBarLabelIdentifier.size()));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger)
            return;
        // The panel still open as a window from before the tray came: the icon brings it forward.
        if (panelWindow_) {
            showPanel();
        } else if (host_) {
            host_->toggle(tray_->geometry(), QCursor::pos());
            if (host_->shown())
                cardComesBack();
        }
    });
    setLabel(label_);
    tray_->show();
}

void ApplicationShell::showPanelWindow(QWidget* content)
{
    panelWindow_ = new PanelWindow(content, [this] {
        // With a tray, even one that appeared after the start, the panel goes to the tray's icon;
        // otherwise the window was the last way to reach the application, and closing it quits.
        if (trayAvailableNow())
            moveToTray();
        else
            quit_->request();
    });
    panelWindow_->show();
}

void ApplicationShell::trayChanged()
{
    if (quit_->requested())
        return;
    if (trayAvailableNow()) {
        // A tray that came after the start (a desktop's panel starts after its autostarted
        // programs): the icon goes into it at once. A panel window on screen stays until it is
        // closed; one that is not (minimized) hands the panel over now.
        makeTrayIcon();
        if (auto* window = panelWindow_.data(); window && (!window->isVisible() || window->isMinimized()))
            moveToTray();
        return;
    }
    // The tray went away with the icon: the panel opens as a window again.
    waitingForIcon_ = false;
    tray_.reset();
    if (auto* host = host_.data()) {
        QWidget* content = host->takeContent();
        host_ = nullptr;
        host->deleteLater();
        if (content)
            showPanelWindow(content);
    }
}

void ApplicationShell::moveToTray()
{
    auto* window = static_cast<PanelWindow*>(panelWindow_.data());
    if (!window)
        return;
    makeTrayIcon();
    panelWindow_ = nullptr;
    window->hide();
    QWidget* content = window->takeContent();
    // Possibly inside the window's own close event.
    window->deleteLater();
    if (content)
        host_ = new PanelHost(content);
}

void ApplicationShell::handOverLaterLaunches(RunningInstance& instance)
{
    instance_ = &instance;
    if (quit_->requested()) {
        instance.stopListening();
        return;
    }
    // Once the loop runs, requests are answered as they come: later launches learn it.
    QTimer::singleShot(0, this, [this] {
        if (!quit_->requested())
            instance_->loopRuns();
        // Also what came before the loop ran, a bus that ended meanwhile among it.
        takeLaunchRequests();
    });
    busWake_ = new QTimer(this);
    busWake_->setSingleShot(true);
    connect(busWake_, &QTimer::timeout, this, [this] { takeLaunchRequests(); });
    followBus();
}

void ApplicationShell::followBus()
{
    if (!instance_ || !busWake_)
        return;
    // The connection is made anew when it did not sign in in time: its socket is another.
    const int socket = instance_->requests();
    if (socket != busSocket_) {
        for (QSocketNotifier* notifier : {std::exchange(busReads_, nullptr), std::exchange(busWrites_, nullptr)}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        busSocket_ = socket;
        if (socket >= 0) {
            busReads_ = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            connect(busReads_, &QSocketNotifier::activated, this, [this] { takeLaunchRequests(); });
            busWrites_ = new QSocketNotifier(socket, QSocketNotifier::Write, this);
            connect(busWrites_, &QSocketNotifier::activated, this, [this] { takeLaunchRequests(); });
        }
    }
    // A bus that went away leaves its socket readable for good.
    const bool onBus = instance_->onBus();
    if (busReads_)
        busReads_->setEnabled(onBus);
    if (busWrites_)
        busWrites_->setEnabled(onBus && instance_->wantsToWrite());
    // Also off the bus: a connection that went before it signed in is made anew at its wake.
    if (const auto wake = instance_->nextWake())
        busWake_->start(*wake);
    else
        busWake_->stop();
}

void ApplicationShell::takeLaunchRequests()
{
    // While the panel is on its way to the screen for a launch, the requests that come meanwhile
    // wait with it.
    const bool waiting = instance_->receive() && !waitingLaunch_;
    if (instance_->busEnded() && !quit_->requested()) {
        // The session is over: an application of the session ends with its bus, through its quit.
        log::info(log::Category::recovery, "session bus ended; quitting");
        quit_->request();
    }
    if (quit_->requested()) {
        instance_->stopListening();
        followBus();
        return;
    }
    if (waiting) {
        // A launch ends once the panel is on screen: until then its request waits unanswered.
        showPanel();
        if (panelOnScreen())
            instance_->answer([this] { showPanel(); });
        else
            answerOnceShown();
    }
    followBus();
}

void ApplicationShell::answerOnceShown()
{
    // The panel's window shows and is exposed once the window manager maps it (after the tray
    // placed the icon, with an X11 tray). A launch still waiting after a second and a half is
    // answered as it stands: before the two seconds a later launch gives a running one to answer.
    waitingLaunch_ = true;
    for (QWidget* panel : {static_cast<QWidget*>(host_.data()), panelWindow_.data()}) {
        if (!panel)
            continue;
        panel->installEventFilter(this);
        if (panel->windowHandle())
            panel->windowHandle()->installEventFilter(this);
    }
    if (!launchGuard_) {
        launchGuard_ = new QTimer(this);
        launchGuard_->setSingleShot(true);
        connect(launchGuard_, &QTimer::timeout, this, [this] { answerWaitingLaunch(); });
    }
    launchGuard_->start(std::chrono::milliseconds(1500));
}

bool ApplicationShell::eventFilter(QObject* watched, QEvent* event)
{
    if (!waitingLaunch_)
        return false;
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        // Its window exists from its first show on.
        if (QWindow* window = static_cast<QWidget*>(watched)->windowHandle())
            window->installEventFilter(this);
    } else if (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange) {
        // Looked at once Qt has taken the change in.
        QTimer::singleShot(0, this, [this] {
            if (panelOnScreen())
                answerWaitingLaunch();
        });
    }
    return false;
}

void ApplicationShell::answerWaitingLaunch()
{
    if (!std::exchange(waitingLaunch_, false))
        return;
    launchGuard_->stop();
    for (QWidget* panel : {static_cast<QWidget*>(host_.data()), panelWindow_.data()}) {
        if (!panel)
            continue;
        panel->removeEventFilter(this);
        if (panel->windowHandle())
            panel->windowHandle()->removeEventFilter(this);
    }
    if (quit_->requested())
        return;
    instance_->answer([this] { showPanel(); });
    followBus();
    // Requests read from the bus meanwhile wait for no further sign on its socket.
    QTimer::singleShot(0, this, [this] { takeLaunchRequests(); });
}

bool ApplicationShell::panelOnScreen() const
{
    QWidget* panel = panelWindow_ ? panelWindow_.data() : static_cast<QWidget*>(host_.data());
    return panel && panel->isVisible() && !panel->isMinimized() && panel->windowHandle() &&
        panel->windowHandle()->isExposed();
}

void ApplicationShell::cardComesBack()
{
    if (const auto state = options_.root->appState())
        state->model().bringBackOverlay();
}

void ApplicationShell::showPanel()
{
    // The subtitle card comes back with the panel, whatever left it minimized.
    cardComesBack();
    if (auto* window = panelWindow_.data()) {
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    if (!host_ || waitingForIcon_)
        return;
    if (!host_->shown() && !iconPlaceKnown()) {
        waitingForIcon_ = true;
        iconLooks_ = 0;
        lookForIcon();
        return;
    }
    presentHost();
}

bool ApplicationShell::iconPlaceKnown()
{
    // An icon on D-Bus has no place on screen: the panel goes by the tray's edge at once.
    if (iconOnBus_)
        return true;
    // Until the tray takes the icon, Qt gives it no place or the screen's origin.
    if (!iconPlaceKnown_ && tray_) {
        const auto icon = tray_->geometry();
        iconPlaceKnown_ = !icon.isEmpty() && icon.topLeft() != QPoint(0, 0);
    }
    return iconPlaceKnown_ || !tray_;
}

void ApplicationShell::lookForIcon()
{
    // The tray places the icon a moment after it shows; after a second the place is taken as it is
    // (a tray at the origin itself), within the time a later launch waits for the panel.
    constexpr int mostLooks = 20;
    if (!iconPlaceKnown() && ++iconLooks_ < mostLooks) {
        QTimer::singleShot(std::chrono::milliseconds(50), this, [this] { lookForIcon(); });
        return;
    }
    iconPlaceKnown_ = true;
    waitingForIcon_ = false;
    presentHost();
}

void ApplicationShell::presentHost()
{
    if (!host_)
        return;
    if (!host_->shown())
        host_->showAgainst(tray_ && !iconOnBus_ ? tray_->geometry() : QRect());
    host_->raise();
    host_->activateWindow();
}

void ApplicationShell::setSettingsTab(SettingsTab tab)
{
    settingsTab_ = tab;
    if (auto* settings = dynamic_cast<ui::SettingsWindow*>(windows_.window("settings")))
        settings->setSelection(tab);
}

void ApplicationShell::setLabel(const MenuBarLabel& label)
{
    label_ = label;
    if (!tray_)
        return;
    tray_->setIcon(captionsBubbleIcon(label.hasUpdate));
    tray_->setToolTip(QString::fromStdString(menuBarLabelText(label)));
}

void ApplicationShell::refreshLabelFromUpdates()
{
    MenuBarLabel label;
    if (const auto& updates = options_.root->updates())
        if (const auto unhandled = updates->unhandledUpdate()) {
            label.hasUpdate = true;
            label.updateVersionDescription = unhandled->marketingVersion;
        }
    setLabel(label);
}

void ApplicationShell::launch()
{
    // A quit asked for before the loop ran (a signal during start-up) has already removed what
    // the report centre would open now.
    if (quit_->requested())
        return;
    auto& root = *options_.root;
    root.errorReportCenter()->start();
    if (const auto& language = root.appState()->language())
        language->performLaunchPreparationIfNeeded();
}

void ApplicationShell::catchTerminationSignals()
{
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    struct sigaction action { };
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    // Until the loop runs, a quit the main thread cannot take (it waits on a stalled bus) is
    // taken there.
    watchTheStart(signalPipe[0]);
}

void ApplicationShell::relayTerminationSignals()
{
    if (signalNotifier_)
        return;
    catchTerminationSignals();
    if (signalPipe[0] < 0)
        return;
    // A signal caught before this point waits in the pipe: the notifier reports it at once.
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        // Taken here from now on, with the quit's steps.
        startIsOver();
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1)
            quit_->request();
    });
}

}  // namespace velmora::app
