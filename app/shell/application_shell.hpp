// The application around the composition root: the tray icon and its panel host (or, without a
// tray, the panel as a window of its own), the window registry, and the quit coordinator fed by
// the panel, the termination signals and the session manager. The tray is followed while the
// application runs: one that comes later gets the icon (the panel window, once closed, hands the
// panel to it rather than quit), and when it goes the panel opens as a window again, so that
// something of the application is always within reach.
#pragma once

#include "app/root/composition_root.hpp"
#include "app/shell/menu_bar_label.hpp"
#include "app/shell/panel_host.hpp"
#include "app/shell/quit_coordinator.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/window_registry.hpp"
#include "ui/updates/update_window.hpp"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace velmora::app {

class ApplicationShell final : public QObject {
public:
    struct Options {
        CompositionRoot* root = nullptr;
        // Leaves Qt's event loop with the status.
        std::function<void(int)> leaveLoop;
        // The panel's content; absent: the control panel over the root's services.
        std::function<QWidget*()> makePanel;
        // Whether a tray host exists now (asked again when the tray comes or goes); absent: Qt's
        // answer.
        std::function<bool()> trayAvailable;
        // The update driver's window presenter the root was given; the shell opens its window
        // as "update".
        std::shared_ptr<ui::QtUpdateWindowPresenter> updateWindows;
    };

    explicit ApplicationShell(Options options);
    ~ApplicationShell() override;

    // Once Qt's loop runs: the report centre starts, then the one-time launch preparation.
    void launch();
    // SIGTERM, SIGINT and SIGHUP are caught from here on and held until relayed: called before
    // any window can show, so that a signal never ends the process past the quit steps. One that
    // the main thread does not take within a moment before its loop runs ends the process
    // (start_watch.hpp).
    static void catchTerminationSignals();
    // SIGTERM, SIGINT and SIGHUP become quit requests on `main`, those caught before included.
    void relayTerminationSignals();

    QuitCoordinator& quit() { return *quit_; }
    // Later launches of the session ask `instance` for the panel: shown as a tray click shows it,
    // once the loop runs (until then they wait for the start-up). From the first quit request on
    // nothing is handed over, and they wait for this process to end. `instance` outlives the shell.
    void handOverLaterLaunches(RunningInstance& instance);
    // Shows the control panel, un-minimized (as a window or dropped from the icon), and brings it
    // forward, as a click on the tray icon shows it; the subtitle card, while shown, comes back
    // with it. Before an X11 tray has placed the icon, the panel waits for that place a moment
    // rather than open at the screen's corner; an icon on D-Bus (a StatusNotifier tray) has no
    // place, and the panel opens at once by the edge of the screen the desktop's panel holds. A
    // later launch is answered once the panel is on screen.
    void showPanel();
    // The tray came or went (the watch calls it; tests that fake the tray call it themselves).
    void trayChanged();
    WindowRegistry& windows() { return windows_; }
    SettingsTab settingsTab() const { return settingsTab_; }
    // Also shows the tab in an open settings window.
    void setSettingsTab(SettingsTab tab);
    // The tray icon, or nothing without a tray host.
    QSystemTrayIcon* tray() const { return tray_.get(); }
    PanelHost* panelHost() const { return host_.data(); }
    // The panel as a window of its own: while there is no tray host, and after a tray came until
    // the window is closed.
    QWidget* panelWindow() const { return panelWindow_.data(); }

    void setLabel(const MenuBarLabel& label);
    const MenuBarLabel& label() const { return label_; }

private:
    QWidget* makeControlView();
    bool trayAvailableNow() const;
    void showTray(QWidget* content);
    void makeTrayIcon();
    void showPanelWindow(QWidget* content);
    // The panel window's content goes to a panel host under the tray icon; the window goes.
    void moveToTray();
    bool iconPlaceKnown();
    void lookForIcon();
    void presentHost();
    // Mapped, not minimized and exposed.
    bool panelOnScreen() const;
    // The launch's request waits, unanswered, until the panel is on screen (or a second and a half
    // passed, within the time a launch waits for an answer).
    void answerOnceShown();
    // Reads what came on the bus and shows the panel to the launches that wait for it.
    void takeLaunchRequests();
    // Watches the instance's connection as it asks: its socket (another once it was made anew),
    // for what comes and, while something waits to be written, for room; and its next time-out.
    void followBus();
    void answerWaitingLaunch();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void cardComesBack();
    void refreshLabelFromUpdates();

    Options options_;
    std::unique_ptr<QuitCoordinator> quit_;
    WindowRegistry windows_;
    SettingsTab settingsTab_ = SettingsTab::display;
    MenuBarLabel label_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QPointer<PanelHost> host_;
    QPointer<QWidget> panelWindow_;
    QSocketNotifier* signalNotifier_ = nullptr;
    RunningInstance* instance_ = nullptr;
    // The panel waits for the tray icon's place.
    bool waitingForIcon_ = false;
    bool iconPlaceKnown_ = false;
    int iconLooks_ = 0;
    // A later launch's requests, not taken meanwhile, while the panel is on its way to the screen.
    bool waitingLaunch_ = false;
    QSocketNotifier* busReads_ = nullptr;
    QSocketNotifier* busWrites_ = nullptr;
    QTimer* busWake_ = nullptr;
    int busSocket_ = -1;
    QTimer* launchGuard_ = nullptr;
    // Whether Qt's tray icon lives on D-Bus (a StatusNotifier tray).
    bool iconOnBus_ = false;
};

}  // namespace velmora::app
