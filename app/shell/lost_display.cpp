#include "app/shell/lost_display.hpp"

#include "app/shell/display_check.hpp"
#include "app/shell/quit_coordinator.hpp"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

// Xlib's handler for a connection that failed, declared here rather than through its header, whose
// macros (None, Bool, Status) would reach the files built together with this one.
extern "C" {
struct _XDisplay;
using XIOErrorHandler = int (*)(_XDisplay*);
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace velmora::app {

namespace {

// Never destroyed: exit() may run while the handler is installed.
struct Ending {
    std::function<void()> end;
    QtMessageHandler previous = nullptr;
    std::thread::id mainThread;
    bool ending = false;
};
Ending& ending()
{
    static auto* state = new Ending;
    return *state;
}

bool startsWith(const QString& message, std::string_view text)
{
    return message.startsWith(QLatin1String(text.data(), static_cast<qsizetype>(text.size())));
}

// Ends the process for a display that went away; from the main thread once the application is
// built, as a quit ends.
[[noreturn]] void endForLostDisplay(bool quitAsAfterTheLoop)
{
    auto& state = ending();
    state.ending = true;
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "velmora: the X display %s went away\n", display != nullptr ? display : "");
    if (quitAsAfterTheLoop && state.end)
        state.end();
    QuitCoordinator::flushLogAndExit(1);
}

// Xlib's own connection (Qt opens the display through it) failing before Qt put its handler in
// place: Xlib would print its line and exit().
int onXlibConnectionLost(_XDisplay*)
{
    if (ending().ending)
        QuitCoordinator::flushLogAndExit(1);
    endForLostDisplay(std::this_thread::get_id() == ending().mainThread);
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    auto& state = ending();
    // A display gone while Qt set up its connection (its keymap, say) fails the platform plugin:
    // Qt would abort with a hint to reinstall. Whether the display is gone is asked anew.
    if (type == QtFatalMsg && !state.ending && std::this_thread::get_id() == state.mainThread &&
        message.contains(QLatin1String("no Qt platform plugin could be initialized")) && displayProblem())
        endForLostDisplay(false);
    // Qt hands back its own default handler when none was installed before.
    if (state.previous)
        state.previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type != QtWarningMsg || state.ending || std::this_thread::get_id() != state.mainThread)
        return;
    // Qt 6.4's xcb messages for a connection that broke, and for a display gone before Qt reached
    // it (a fatal error with a hint to reinstall follows that one).
    const bool broke = startsWith(message, "The X11 connection broke");
    if (!broke && !startsWith(message, "could not connect to display"))
        return;
    endForLostDisplay(broke);
}

}  // namespace

void watchForLostDisplay()
{
    auto& state = ending();
    state.mainThread = std::this_thread::get_id();
    state.previous = qInstallMessageHandler(handle);
    XSetIOErrorHandler(onXlibConnectionLost);
}

void endOnLostDisplay(std::function<void()> end) { ending().end = std::move(end); }

}  // namespace velmora::app
