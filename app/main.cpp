// Entry point of the Velmora application: the text-recognition helper when asked, otherwise the
// application with its tray icon, built by the composition root.

#include "app/overlay/overlay_controller.hpp"
#include "app/qt_main_executor.hpp"
#include "app/root/composition_root.hpp"
#include "app/shell/application_shell.hpp"
#include "app/shell/display_check.hpp"
#include "app/shell/lost_display.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/start_watch.hpp"
#include "diagnostics/capture/crash_capture.hpp"
#include "diagnostics/report/build_info.hpp"
#include "platform/log/log.hpp"
#include "runtime/executors.hpp"
#include "screen/ocr/helper_main.hpp"
#include "screen/windows/qt_screen_surfaces.hpp"
#include "screen/windows/region_picker.hpp"
#include "ui/common/paste_guard.hpp"
#include "ui/report/qt_clipboard.hpp"
#include "ui/updates/alert_update_install_confirmer.hpp"
#include "ui/updates/update_window.hpp"

#include <QApplication>
#include <QTimer>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <optional>
#include <unistd.h>
#include <variant>

#include <sys/prctl.h>

namespace {

// The status of a launch that met a running Velmora, and what it says when that one did not
// show its panel.
int metAnother(const velmora::app::AnotherInstance& another, const std::filesystem::path& dataFolder)
{
    using Outcome = velmora::app::AnotherInstance::Outcome;
    const auto process = another.process ? fmt::format(" (process {})", *another.process) : std::string();
    switch (another.outcome) {
    case Outcome::answered: return 0;
    case Outcome::notAnswering:
        fmt::print(stderr, "velmora: Velmora is already running{} but does not answer; not starting another\n",
                   process);
        return 1;
    case Outcome::stillStarting:
        fmt::print(stderr,
                   "velmora: Velmora is already running{} but has not finished starting; not starting another\n",
                   process);
        return 1;
    case Outcome::notEnding:
        fmt::print(stderr, "velmora: Velmora{} is quitting but has not ended; not starting another\n", process);
        return 1;
    case Outcome::otherSession:
        // On a bus, this launch does not find it there: whether it runs in another session or
        // without a bus, the bus cannot tell.
        if (another.onBus) {
            fmt::print(stderr,
                       "velmora: Velmora is already running{} over {}, but not on this session bus (it runs "
                       "without one, or in another session), so this launch cannot reach it; not starting another\n",
                       process, dataFolder.string());
        } else {
            fmt::print(stderr,
                       "velmora: Velmora is already running{} over {}, and without a session bus this launch "
                       "cannot reach it; not starting another\n",
                       process, dataFolder.string());
        }
        return 1;
    case Outcome::busSilent:
        fmt::print(stderr,
                   "velmora: Velmora is already running{}, but the session bus does not answer, so this launch "
                   "cannot reach it; not starting another\n",
                   process);
        return 1;
    case Outcome::heldByAnother:
        fmt::print(stderr, "velmora: {} is held by {}, not by a Velmora that runs; not starting another\n",
                   velmora::app::instanceExclusionFile(dataFolder).string(),
                   another.process ? fmt::format("process {}", *another.process) : std::string("another program"));
        return 1;
    }
    return 1;
}

// `text` as one word for a POSIX shell.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Refuses a folder (or the file `error.where` in it) of another user's that this one may not use:
// starting would make a second Velmora or lose the settings. The command that gives it back names
// the person's own `folder` itself, never one above it, and only where both users are the system's
// (in a user namespace of the person's own, the ids seen are not the ones `sudo` would take).
int refuseForeign(const velmora::app::ClaimError& error, const std::filesystem::path& folder)
{
    using namespace velmora;
    const auto advice = app::runsInFirstUserNamespace()
        ? fmt::format(" (give it back with: sudo chown -R {} {})", ::geteuid(), shellQuoted(folder.string()))
        : std::string();
    fmt::print(stderr, "velmora: {} belongs to {}, not to {}; not starting{}\n", error.where.string(),
               app::describeUser(*error.owner), app::describeUser(::geteuid()), advice);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // First of all: this process holds API keys and captured speech and screen text, and so does the
    // text-recognition helper (this executable too), so the kernel writes no core of either; the
    // crash handler's own dump keeps what a report needs. It also keeps other processes of the user
    // from attaching to read its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    using namespace velmora;
    // Before anything else: started as the text-recognition helper, the process recognises one
    // image and ends without starting the application.
    if (screen::runScreenOCRHelper(argc, argv))
        return 0;
    // A write whose reader went away fails with EPIPE instead of ending the process: libxcb and Xlib
    // write to the X server without MSG_NOSIGNAL, so a display gone mid-write would end Velmora by
    // SIGPIPE rather than as a lost display. Children are started with default dispositions.
    ::signal(SIGPIPE, SIG_IGN);
    // Under Wayland the application runs on XWayland: the overlay and the tray need X11.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform == nullptr || *platform == '\0')
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Before anything reaches the X server: a display that goes away from here on ends the launch
    // with status 1 and a line saying so, never with Qt's exit() beside live threads or its abort.
    app::watchForLostDisplay();
    if (const auto problem = app::displayProblem()) {
        fmt::print(stderr, "velmora: {}\n", *problem);
        return 1;
    }

    // A run as root over another user's folders would leave files there that they cannot use (and a
    // lock that kept their own launches out): it refuses before touching anything. Only real root:
    // a person's root in a user namespace of their own is that person.
    const auto folders = files::AppFolders::fromEnvironment();
    if (app::runsAsRealRoot()) {
        if (const auto foreign = app::folderOfAnotherUser({folders.data, folders.config})) {
            const auto owner = app::describeUser(foreign->second);
            fmt::print(stderr, "velmora: {} belongs to {}; run Velmora as that user, not as root\n",
                       foreign->first.string(), owner);
            return 1;
        }
    }

    // One Velmora per person: a launch while one runs in the session shows its panel and ends
    // before it touches their settings, session journal or inboxes; one while it starts waits until
    // it answers, and one while it quits waits for it to end. The data folder's lock keeps a Velmora
    // of another session (or one without a session bus) from writing the same folder.
    std::optional<app::RunningInstance> instance;
    app::InstanceWaits waits;
    if (const auto signIn = app::signInLimitFrom(std::getenv(app::signInLimitVariable)))
        waits.signIn = *signIn;
    if (auto claimed = app::claimInstance(folders.data, waits); !claimed) {
        return refuseForeign(claimed.error(), folders.data);
    } else if (const auto* another = std::get_if<app::AnotherInstance>(&*claimed)) {
        return metAnother(*another, folders.data);
    } else {
        instance.emplace(std::move(std::get<app::RunningInstance>(*claimed)));
    }
    if (const auto& stranger = instance->nameOwnedBy()) {
        // A program of the person's on Velmora's name (a stuck script, another build) keeps no
        // Velmora from starting: the data folder's lock still keeps a second one off its folder.
        const auto process =
            stranger->process ? fmt::format("process {}", *stranger->process) : std::string("a program");
        const auto command = stranger->command.empty() ? std::string() : fmt::format(" ({})", stranger->command);
        fmt::print(stderr, "velmora: {} on the session bus belongs to {}{}, which {}; starting without it\n",
                   app::instanceBusName, process, command,
                   stranger->silent ? "does not answer as Velmora" : "is not Velmora");
        log::warning(log::Category::recovery, "single instance name owned by another program");
    }
    if (const auto& unheld = instance->dataFolderUnheld()) {
        // Where the data folder cannot be made (no home folder, a file in its place), is read-only,
        // takes no locks (ENOLCK on some network disks), or holds something else at the lock's
        // place: better one Velmora than none.
        if (instance->onBus()) {
            fmt::print(stderr,
                       "velmora: cannot keep a Velmora of another session from the data folder ({}: {}); "
                       "starting anyway\n",
                       unheld->where.string(), unheld->code.message());
        } else {
            fmt::print(stderr, "velmora: cannot make sure that only one Velmora runs ({}: {}); starting anyway\n",
                       unheld->where.string(), unheld->code.message());
        }
        log::warning(log::Category::recovery, "single instance not claimed error={}", unheld->code.value());
    }
    // The settings folder as the data folder: another user's is refused with the command for the
    // folder itself; one that cannot be made is named, and the settings are not kept.
    if (const auto problem = app::settingsFolderProblem(folders.config, folders.defaultsFile())) {
        if (problem->owner)
            return refuseForeign(*problem, folders.config);
        fmt::print(stderr, "velmora: settings will not be saved ({}: {})\n", problem->where.string(),
                   problem->code.message());
    }

    // Before any window can show: a termination signal from now on is a quit request, relayed once
    // the shell exists, never the default action that would skip the quit steps; one the main
    // thread cannot take before its loop runs ends the process (start_watch.hpp).
    app::ApplicationShell::catchTerminationSignals();

    // Qt faults when the display goes away while it sets up its screens: that is a lost display too.
    auto connecting = std::make_optional<app::WhileQtConnects>();
    QApplication application(argc, argv);
    connecting.reset();
    // Until the loop runs, a display that went away while the main thread waits (on a stalled
    // session bus) is taken by the start's watch.
    if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>())
        app::watchTheDisplayWhileStarting(x11->connection());
    QApplication::setApplicationName("Velmora");
    // Before any window can show: a paste with nothing on the clipboard leaves every field as it is.
    ui::guardTextEditorPastes(application);
    QApplication::setQuitOnLastWindowClosed(false);
    auto main = app::bindMainExecutorToQt(application);

    // What Velmora writes in its data folder goes to the folder it opened at the start, wherever the
    // person moves it meanwhile (a removed one takes nothing), so that the quit's end of the session
    // is recorded where its start was.
    auto written = folders;
    if (const auto opened = instance->openedDataFolder())
        written.data = *opened;
    std::filesystem::path crashDump;
    if (auto installed = diagnostics::installCrashCapture(written.diagnostics(), diagnostics::applicationVersionText()))
        crashDump = installed->dumpFile;

    // Everything built here lives until the process ends: once the quit was prepared (capture
    // stopped, the session journal removed) the process ends without tearing the services down,
    // whose worker threads may still hold them.
    runtime::WorkerPool workers(2);
    boost::asio::thread_pool queries(2);
    app::CompositionRoot::Options options;
    options.main = main;
    options.workers = workers.executor();
    options.queries = queries.get_executor();
    options.folders = written;
    auto overlay = std::make_shared<app::DeferredOverlay>();
    options.overlay = overlay;
    options.captionOverlayWindowID = [weak = std::weak_ptr<app::DeferredOverlay>(overlay)] {
        const auto deferred = weak.lock();
        return deferred && deferred->target ? deferred->target->windowNumber() : std::nullopt;
    };
    // Screen translation's first-region picker, over the displays present when it opens.
    options.makeInitialSelectionController = []() -> std::shared_ptr<screen::InitialSelectionPresenting> {
        return std::make_shared<screen::RegionPickerController>(screen::RegionPickerController::currentDisplays());
    };
    options.clipboard = std::make_shared<ui::QtClipboard>();
    options.crashDumpFile = crashDump;
    // The update window and confirmation live as long as the root; the shell opens the window and
    // owns the quit that relaunches after an install.
    auto updateWindows = std::make_shared<ui::QtUpdateWindowPresenter>();
    options.updateWindows = updateWindows;
    options.installConfirmer = std::make_shared<ui::AlertUpdateInstallConfirmer>();
    app::ApplicationShell* shellForRelaunch = nullptr;
    options.relaunch = [&shellForRelaunch](const std::filesystem::path& executable) {
        if (shellForRelaunch)
            shellForRelaunch->quit().requestRelaunch(executable);
    };
    // The screen-translation windows: the overlay, the frame around the region, the displays as Qt
    // sees them and the own windows the capture leaves out.
    screen::QtScreenSurfaces screenSurfaces;
    options.screenSurfaces = screenSurfaces.surfaces();
    options.screenCaptureScale = screenSurfaces.displays()->scaleOf();
    auto root = app::CompositionRoot::build(std::move(options));
    screenSurfaces.attach(root->screenTranslationCoordinator());
    // The root lives until the process ends, and with it the caption store the panel reads.
    overlay->target = std::make_shared<app::OverlayController>(app::OverlayController::Dependencies{
        .store = std::shared_ptr<pipeline::CaptionStore>(std::shared_ptr<void>(), &root->captionStore()),
        .defaults = root->defaults(),
        .log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }});
    overlay->target->attach(root->appState()->modelPointer());

    app::ApplicationShell shell(
        {.root = root.get(), .leaveLoop = [](int code) { QApplication::exit(code); }, .updateWindows = updateWindows});
    shellForRelaunch = &shell;
    shell.relayTerminationSignals();
    if (instance)
        shell.handOverLaterLaunches(*instance);
    // From here a lost display ends the process as after the loop, before anything is torn down,
    // and ends the session as a hurried quit does: an end Velmora chose and named is no abnormal end
    // for the next launch to offer.
    app::endOnLostDisplay([&root, &instance] {
        if (instance)
            instance->stopListening();
        root->errorReportCenter()->endSessionNow(std::chrono::milliseconds(100));
        root->saveSettingsBeforeExit(std::chrono::milliseconds(500));
        app::QuitCoordinator::flushLogAndExit(1);
    });
    QTimer::singleShot(0, &shell, [&shell] {
        // The main thread takes quit requests and a lost display itself from here on.
        app::startIsOver();
        shell.launch();
    });
    const int status = QApplication::exec();
    // After aboutToQuit (the overlay saves its frame there): nothing posted to the loop runs now, so
    // a later launch is handed nothing and waits for the end (the lock goes with the process).
    if (instance)
        instance->stopListening();
    root->saveSettingsBeforeExit(shell.quit().settingsBound());
    app::QuitCoordinator::flushLogAndExit(status);
}
