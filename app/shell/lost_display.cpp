#include "app/shell/lost_display.hpp"

#include "app/shell/display_check.hpp"
#include "app/shell/quit_coordinator.hpp"

#include <QString>
#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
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

// The line for a display that went away, said once whichever thread ends the process.
void sayTheDisplayWentAway()
{
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "velmora: the X display %s went away\n", display != nullptr ? display : "");
}

// Ends the process for a display that went away; from the main thread once the application is
// built, as a quit ends.
[[noreturn]] void endForLostDisplay(bool quitAsAfterTheLoop)
{
    auto& state = ending();
    state.ending = true;
    sayTheDisplayWentAway();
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

// What the fault handler needs, made before it is installed: it may only make system calls.
struct FaultCheck {
    sockaddr_un abstractAddress{};
    socklen_t abstractLength = 0;
    sockaddr_un pathAddress{};
    socklen_t pathLength = 0;
    std::string line;
    struct sigaction previous { };
    bool installed = false;
};
FaultCheck& faultCheck()
{
    static auto* check = new FaultCheck;
    return *check;
}

// The display number of a local display (":N", ":N.S", "unix:N"); nothing for any other.
std::optional<std::string_view> localDisplayNumber(std::string_view display)
{
    if (display.starts_with("unix:"))
        display.remove_prefix(4);
    if (!display.starts_with(':'))
        return std::nullopt;
    display.remove_prefix(1);
    const auto number = display.substr(0, display.find('.'));
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return number;
}

// Refused or absent; a server whose backlog is full, or a socket we could not make, is not gone.
bool refuses(const sockaddr_un& address, socklen_t length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return refused;
}

void onFaultWhileQtConnects(int signal)
{
    const int saved = errno;
    auto& check = faultCheck();
    // Xlib and xcb reach a local server at either address: gone when neither takes a connection.
    if (refuses(check.abstractAddress, check.abstractLength) && refuses(check.pathAddress, check.pathLength)) {
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, check.line.data(), check.line.size());
        ::_exit(1);
    }
    // Not a lost display: the instruction faults again under the action that was there before.
    ::sigaction(signal, &check.previous, nullptr);
    errno = saved;
}

}  // namespace

WhileQtConnects::WhileQtConnects()
{
    auto& check = faultCheck();
    const char* display = std::getenv("DISPLAY");
    const auto number = localDisplayNumber(display != nullptr ? display : "");
    if (!number)
        return;
    const std::string path = "/tmp/.X11-unix/X" + std::string(*number);
    check.pathAddress.sun_family = AF_UNIX;
    std::memcpy(check.pathAddress.sun_path, path.data(), path.size());
    check.pathLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    check.abstractAddress.sun_family = AF_UNIX;
    std::memcpy(check.abstractAddress.sun_path + 1, path.data(), path.size());
    check.abstractLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    check.line = "velmora: the X display " + std::string(display) + " went away\n";
    struct sigaction action { };
    action.sa_handler = onFaultWhileQtConnects;
    ::sigemptyset(&action.sa_mask);
    check.installed = ::sigaction(SIGSEGV, &action, &check.previous) == 0;
}

WhileQtConnects::~WhileQtConnects()
{
    auto& check = faultCheck();
    if (check.installed)
        ::sigaction(SIGSEGV, &check.previous, nullptr);
    check.installed = false;
}

void watchForLostDisplay()
{
    auto& state = ending();
    state.mainThread = std::this_thread::get_id();
    state.previous = qInstallMessageHandler(handle);
    XSetIOErrorHandler(onXlibConnectionLost);
}

void endForLostDisplayNow()
{
    sayTheDisplayWentAway();
    QuitCoordinator::flushLogAndExit(1);
}

void endOnLostDisplay(std::function<void()> end) { ending().end = std::move(end); }

}  // namespace velmora::app
