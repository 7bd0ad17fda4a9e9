#include "app/process/process_support.hpp"

#include "platform/defaults/user_defaults.hpp"
#include "screen/support/private_desktop.hpp"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::process_test {

namespace {

using namespace std::chrono_literals;

std::string shellQuoted(const std::string& text)
{
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'')
            result += "'\\''";
        else
            result += c;
    }
    return result + "'";
}

// Forks and runs `argv` with `set` applied to the environment (an empty value unsets), standard
// error into `log`, and standard output too or nowhere.
pid_t spawn(const std::vector<std::string>& argv, const Environment& set, const std::filesystem::path& log,
            bool outputToLog, const std::filesystem::path& coresIn = {})
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!coresIn.empty()) {
            // As `ulimit -c unlimited` in a shell that works in that folder.
            rlimit limit{};
            ::getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_CORE, &limit) != 0 || ::chdir(coresIn.c_str()) != 0)
                ::_exit(126);
        }
        for (const auto& [name, value] : set) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(out, STDERR_FILENO);
        ::dup2(outputToLog ? out : null, STDOUT_FILENO);
        ::dup2(null, STDIN_FILENO);
        std::vector<char*> args;
        for (const auto& argument : argv)
            args.push_back(const_cast<char*>(argument.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

std::filesystem::path velmoraExecutable()
{
    auto folder = std::filesystem::current_path();
    while (!std::filesystem::exists(folder / "CMakeCache.txt") && folder.parent_path() != folder)
        folder = folder.parent_path();
    return folder / "app" / "velmora";
}

std::filesystem::path velmoraDevExecutable()
{
    return velmoraExecutable().parent_path().parent_path() / "tools" / "velmora-dev" / "velmora-dev";
}

std::string missingForWindows()
{
    if (!std::filesystem::exists(velmoraExecutable()))
        return "velmora is not built";
    if (!testing::PrivateDesktop::isAvailable())
        return "Xvfb, openbox, xdotool or xprop is missing";
    return AccessibilityBus::missing();
}

std::string missingForSpeakingWindows(bool withDev, const std::vector<std::string>& commands)
{
    if (auto missing = missingForWindows(); !missing.empty())
        return missing;
    if (withDev && !std::filesystem::exists(velmoraDevExecutable()))
        return "velmora-dev is not built";
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0')
        return "no audio server to play speech into: run through scripts/test.sh";
    std::vector<std::string> needed{"paplay"};
    needed.insert(needed.end(), commands.begin(), commands.end());
    for (const auto& command : needed)
        if (output("command -v " + command).empty())
            return command + " is missing";
    return {};
}

std::optional<std::string> servedValue(const std::filesystem::path& log, const std::string& what)
{
    const auto text = readText(log);
    const auto at = text.find(what + ": ");
    if (at == std::string::npos || text.find("serving until interrupted") == std::string::npos)
        return std::nullopt;
    const auto from = at + what.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

Launched launch(const std::vector<std::string>& arguments, const Environment& set,
                const std::filesystem::path& stderrFile)
{
    std::vector<std::string> argv{velmoraExecutable().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return {spawn(argv, set, stderrFile, false), stderrFile};
}

Launched launchThrough(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
                       const Environment& set, const std::filesystem::path& stderrFile)
{
    auto argv = wrapper;
    argv.push_back(velmoraExecutable().string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return {spawn(argv, set, stderrFile, false), stderrFile};
}

Launched launchKeepingCores(const std::vector<std::string>& argv, const Environment& set,
                            const std::filesystem::path& stderrFile, const std::filesystem::path& folder)
{
    return {spawn(argv, set, stderrFile, false, folder), stderrFile};
}

void storeEnglishToSpanish(const std::filesystem::path& home)
{
    std::filesystem::create_directories(home / "config" / "velmora");
    std::ofstream(home / "config" / "velmora" / "defaults.json")
        << R"({"languageDirection.v1":{"type":"data","value":)"
           R"("eyJzY2hlbWFWZXJzaW9uIjoxLCJzb3VyY2VMYW5ndWFnZSI6ImVuIiwidGFyZ2V0TGFuZ3VhZ2UiOiJlcyJ9"}})";
}

Environment isolatedIn(std::string display, const std::filesystem::path& home)
{
    return {{"DISPLAY", std::move(display)},
            {"QT_QPA_PLATFORM", ""},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()}};
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> endedWithin(pid_t pid, std::chrono::seconds limit)
{
    const auto status = waitFor(pid, limit);
    if (!status) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGKILL);
        (void)waitFor(pid, 30s);
    }
    return status;
}

std::optional<int> quitWith(pid_t pid, int signal)
{
    ::kill(pid, signal);
    return endedWithin(pid, 30s);
}

UnmountAtEnd::~UnmountAtEnd()
{
    const auto quoted = shellQuoted(at.string());
    (void)std::system(("umount " + quoted + " || umount -l " + quoted).c_str());
}

bool stillRuns(pid_t pid)
{
    // A child that ended stays a zombie until it is collected, and kill(2) still reaches a zombie.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
        return false;
    return ::kill(pid, 0) == 0;
}

bool waitUntil(const std::function<bool()>& done, pid_t alive, std::chrono::seconds guard)
{
    const auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
        if (done())
            return true;
        if (!stillRuns(alive) || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void signalTaken(pid_t pid, int signal)
{
    ::kill(pid, signal);
    const auto status = "/proc/" + std::to_string(pid) + "/status";
    const unsigned long long bit = 1ULL << (signal - 1);
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in(status);
        std::string line;
        bool pending = false;
        bool found = false;
        while (std::getline(in, line)) {
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
                found = true;
                pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
            }
        }
        // A process that ended (or became a zombie) has taken it one way or another.
        if (!found || !pending)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, read);
        ::pclose(pipe);
    }
    return text;
}

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitForText(const std::filesystem::path& file, const std::string& text, pid_t alive)
{
    for (int i = 0; i < 3000; ++i) {
        if (readText(file).find(text) != std::string::npos)
            return true;
        if (!stillRuns(alive))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<XWindow> viewableVelmoraWindows(const std::string& display)
{
    const std::string on = display.empty() ? std::string() : "DISPLAY=" + shellQuoted(display) + " ";
    std::vector<XWindow> windows;
    std::istringstream ids(output(on + "xdotool search --classname velmora 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        const auto info = output(on + "xwininfo -id " + id + " 2>/dev/null");
        if (info.find("Map State: IsViewable") == std::string::npos)
            continue;
        const auto number = [&info](const std::string& label) {
            const auto at = info.find(label);
            return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
        };
        windows.push_back({id, number("Absolute upper-left X: "), number("Absolute upper-left Y: "), number("Width: "),
                           number("Height: ")});
    }
    return windows;
}

std::optional<XWindow> shownPanel(const std::string& display)
{
    for (const auto& window : viewableVelmoraWindows(display))
        if (window.width > 48)
            return window;
    return std::nullopt;
}

std::string wmState(const std::string& display, const std::string& window)
{
    const auto text =
        output("DISPLAY=" + shellQuoted(display) + " xprop -id " + shellQuoted(window) + " WM_STATE 2>/dev/null");
    for (const char* state : {"Normal", "Iconic"})
        if (text.find(std::string("window state: ") + state) != std::string::npos)
            return state;
    return {};
}

namespace {

// A client message to the window manager, as EWMH asks clients to send them.
void tellWindowManager(const std::string& display, xcb_window_t window, const char* type,
                       std::array<std::uint32_t, 2> data)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(type)), type), nullptr);
        if (atom != nullptr) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window == XCB_NONE ? root : window;
            event.type = atom->atom;
            event.data.data32[0] = data[0];
            event.data.data32[1] = data[1];
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
            // A round trip: the request has reached the server when this returns.
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
            std::free(atom);
        }
    }
    xcb_disconnect(connection);
}

}  // namespace

void showDesktop(const std::string& display, bool on)
{
    tellWindowManager(display, XCB_NONE, "_NET_SHOWING_DESKTOP", {on ? 1u : 0u, 0u});
}

bool iconify(const std::string& display, const std::string& window, std::chrono::seconds guard)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const auto id = static_cast<xcb_window_t>(std::stoul(window, nullptr, 0));
    bool iconic = false;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const auto atom = [connection](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                nullptr);
            const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_NONE;
            std::free(reply);
            return value;
        };
        const xcb_atom_t wmState = atom("WM_STATE");
        const xcb_atom_t changeState = atom("WM_CHANGE_STATE");
        // This connection's own interest in the window: Qt's is another client's.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, id, XCB_CW_EVENT_MASK, &mask);
        const auto isIconic = [&] {
            auto* reply = xcb_get_property_reply(connection,
                                                 xcb_get_property(connection, 0, id, wmState, wmState, 0, 2), nullptr);
            const bool result = reply != nullptr && xcb_get_property_value_length(reply) >= 4 &&
                *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == 3;
            std::free(reply);
            return result;
        };
        const auto end = std::chrono::steady_clock::now() + guard;
        auto nextRequest = std::chrono::steady_clock::now();
        while (!iconic && std::chrono::steady_clock::now() < end && xcb_connection_has_error(connection) == 0) {
            if (std::chrono::steady_clock::now() >= nextRequest) {
                // Asked again now and then: a window manager may take a request while the window is
                // still being mapped and drop it.
                xcb_client_message_event_t event{};
                event.response_type = XCB_CLIENT_MESSAGE;
                event.format = 32;
                event.window = id;
                event.type = changeState;
                event.data.data32[0] = 3;  // IconicState
                xcb_send_event(connection, 0, root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&event));
                xcb_flush(connection);
                nextRequest = std::chrono::steady_clock::now() + 500ms;
            }
            // The window manager unmaps the window it iconifies; the application may map it again
            // right after, so the unmap is the sign, or the state read at its change.
            while (auto* event = xcb_poll_for_event(connection)) {
                const auto type = event->response_type & 0x7f;
                const bool unmapped =
                    type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == id;
                const bool stateChanged = type == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == wmState;
                std::free(event);
                if (unmapped || (stateChanged && isIconic()))
                    iconic = true;
            }
            if (!iconic)
                std::this_thread::sleep_for(10ms);
        }
    }
    xcb_disconnect(connection);
    return iconic;
}

void askToClose(const std::string& display, const std::string& window)
{
    // The current time, from a pager (a desktop's own control).
    tellWindowManager(display, static_cast<xcb_window_t>(std::stoul(window, nullptr, 0)), "_NET_CLOSE_WINDOW",
                      {XCB_CURRENT_TIME, 2u});
}

Program::Program(const std::vector<std::string>& argv, const std::string& display, const std::filesystem::path& log)
    : pid(spawn(argv, {{"DISPLAY", display}}, log, true))
{
}

Program::Program(const std::vector<std::string>& argv, const Environment& set, const std::filesystem::path& log)
    : pid(spawn(argv, set, log, true))
{
}

KilledAtExit::~KilledAtExit()
{
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        (void)endedWithin(pid, std::chrono::seconds(30));
    }
}

Program::~Program()
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        (void)endedWithin(pid, 30s);
    }
}

std::filesystem::path journalIn(const std::filesystem::path& home)
{
    return home / "data" / "Velmora" / "Diagnostics" / "session-v1.json";
}

std::filesystem::path abnormalInboxIn(const std::filesystem::path& home)
{
    return home / "data" / "Velmora" / "Diagnostics" / "pending-abnormal-session-v1.json";
}

std::string journalLaunchId(const std::filesystem::path& home)
{
    const std::string marker = "\"code\":\"appLaunched\",\"id\":\"";
    const auto text = readText(journalIn(home));
    const auto at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size(), 36);
}

bool sessionStarted(const std::filesystem::path& home, pid_t alive, const std::string& left)
{
    for (int i = 0; i < 3000; ++i) {
        if (const auto id = journalLaunchId(home); !id.empty() && id != left)
            return true;
        if (!stillRuns(alive))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Settled settle(const Launched& later, const std::filesystem::path& home, const std::string& session)
{
    Settled settled;
    (void)waitUntil(
        [&] {
            if ((settled.status = waitFor(later.pid, 0ms)))
                return true;
            const auto now = journalLaunchId(home);
            settled.ranBeside = !now.empty() && now != session;
            return settled.ranBeside;
        },
        later.pid);
    // One that ended just after the last look is collected here; one still running is ended.
    if (!settled.status && !settled.ranBeside)
        settled.status = endedWithin(later.pid, 0s);
    else if (!settled.status)
        (void)endedWithin(later.pid, 0s);
    return settled;
}

SettingsLockHolder::SettingsLockHolder(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    fd = ::open(defaults::settingsLockFile(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
}

SettingsLockHolder::~SettingsLockHolder() { release(); }

void SettingsLockHolder::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string SessionBus::missing()
{
    for (const char* program : {"dbus-daemon", "dbus-send", "setpriv"})
        if (output(std::string("command -v ") + program).empty())
            return std::string(program) + " is missing";
    return {};
}

SessionBus::SessionBus(const std::filesystem::path& folder, std::optional<uid_t> user) : folder_(folder), user_(user)
{
    // As a desktop's runtime folder: no other user reaches the socket.
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    // The daemon runs as this process (a user without a name, as the tests' person is, cannot run
    // one); a person's bus admits that person, through a folder only they may enter.
    const std::string admitted = user_ ? "<allow user=\"" + std::to_string(*user_) + "\"/>" : std::string();
    {
        std::ofstream config(folder_ / "session.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path="
               << socket().string() << "</listen><auth>EXTERNAL</auth><policy context=\"default\">" << admitted
               << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                  // The limits of a desktop's session bus on connections not yet authenticated.
                  "<limit name=\"max_incomplete_connections\">10000</limit>"
                  "<limit name=\"max_connections_per_user\">100000</limit>"
                  "<limit name=\"auth_timeout\">240000</limit>"
                  "</busconfig>\n";
    }
    if (user_ && (::chown(folder_.c_str(), *user_, *user_) != 0 || ::chmod(folder_.c_str(), 0700) != 0))
        throw std::runtime_error("the session bus's folder cannot be given to its user");
    daemon_ = spawn({"dbus-daemon", "--config-file=" + (folder_ / "session.conf").string(), "--nofork", "--nopidfile"},
                    {}, folder_ / "daemon.log", true);
    // Until the daemon answers on its socket (a guard of a minute).
    for (int i = 0; i < 3000 && !owner("org.freedesktop.DBus"); ++i) {
        if (waitFor(daemon_, 0ms))
            throw std::runtime_error("the test's session bus ended: " + readText(folder_ / "daemon.log"));
        std::this_thread::sleep_for(20ms);
    }
    if (!owner("org.freedesktop.DBus"))
        throw std::runtime_error("the test's session bus did not start: " + readText(folder_ / "daemon.log"));
}

SessionBus::~SessionBus()
{
    if (daemon_ > 0)
        (void)quitWith(daemon_);
}

std::optional<std::string> SessionBus::owner(const std::string& name) const
{
    std::string command;
    command += "dbus-send --bus=" + shellQuoted(address()) +
        " --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "
        "string:" +
        shellQuoted(name) + " 2>/dev/null";
    auto text = output(command);
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<pid_t> SessionBus::ownerProcess(const std::string& name) const
{
    auto text = output("dbus-send --bus=" + shellQuoted(address()) +
                       " --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID string:" +
                       shellQuoted(name) + " 2>/dev/null");
    // "   uint32 1234"
    std::istringstream words(text);
    std::string type;
    long process = 0;
    if (!(words >> type >> process) || type != "uint32" || process <= 0)
        return std::nullopt;
    return static_cast<pid_t>(process);
}

std::size_t SessionBus::socketsAtPath() const
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::size_t count = 0;
    const auto path = socket().string();
    while (std::getline(table, line))
        if (line.size() > path.size() && line.ends_with(" " + path))
            ++count;
    return count;
}

void SessionBus::end()
{
    if (daemon_ > 0)
        (void)quitWith(std::exchange(daemon_, -1));
}

bool logsOnStandardError()
{
    struct stat journald { };
    return ::stat("/run/systemd/journal/socket", &journald) != 0;
}

namespace {

// The Python with GLib's bindings: Debian's own, not one a version manager put first on the PATH.
const char* const accessibilityPython = "/usr/bin/python3";

std::filesystem::path findScript()
{
    const char* fixtures = std::getenv("VELMORA_FIXTURES_DIR");
    return fixtures == nullptr
        ? std::filesystem::path()
        : std::filesystem::path(fixtures).parent_path().parent_path() / "scripts" / "a11y-find.py";
}

std::filesystem::path busLauncher()
{
    for (const char* candidate : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

}  // namespace

std::string AccessibilityBus::missing()
{
    for (const char* program : {"dbus-daemon", "gdbus", "xdotool"})
        if (output(std::string("command -v ") + program).empty())
            return std::string(program) + " is missing";
    if (busLauncher().empty())
        return "at-spi-bus-launcher (at-spi2-core) is missing";
    if (output(std::string(accessibilityPython) + " -c 'from gi.repository import Gio' 2>&1 && echo ok") != "ok\n")
        return "Python's GLib bindings (python3-gi) are missing";
    if (!std::filesystem::exists(findScript()))
        return "scripts/a11y-find.py is not found through VELMORA_FIXTURES_DIR";
    return {};
}

AccessibilityBus::AccessibilityBus(const std::filesystem::path& folder) : folder_(folder)
{
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    {
        std::ofstream config(folder_ / "session.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path="
               << (folder_ / "session-bus").string()
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                  "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    std::istringstream started(output("dbus-daemon --config-file=" + shellQuoted((folder_ / "session.conf").string()) +
                                      " --fork --nopidfile --print-address=1 --print-pid=1 </dev/null"));
    std::string pid;
    std::getline(started, sessionBus_);
    std::getline(started, pid);
    if (sessionBus_.empty() || pid.empty())
        throw std::runtime_error("the test's session bus did not start");
    daemon_ = static_cast<pid_t>(std::stol(pid));
    launcher_ = spawn({busLauncher().string(), "--launch-immediately"},
                      {{"XDG_RUNTIME_DIR", folder_.string()}, {"DBUS_SESSION_BUS_ADDRESS", sessionBus_}},
                      folder_ / "launcher.log", true);
    // Asked until the launcher is on the bus (a guard of a minute).
    for (int i = 0; i < 600 && accessibilityBus_.empty(); ++i) {
        auto answer = output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(sessionBus_) +
                             " gdbus call --session --timeout 2 --dest org.a11y.Bus --object-path /org/a11y/bus"
                             " --method org.a11y.Bus.GetAddress 2>/dev/null");
        // ('unix:path=...',)
        const auto start = answer.find("('");
        const auto end = answer.rfind("',)");
        if (start != std::string::npos && end != std::string::npos && end > start + 2)
            accessibilityBus_ = answer.substr(start + 2, end - start - 2);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (accessibilityBus_.empty())
        throw std::runtime_error("the accessibility bus did not start: " + readText(folder_ / "launcher.log"));
}

AccessibilityBus::~AccessibilityBus()
{
    if (launcher_ > 0) {
        ::kill(launcher_, SIGTERM);
        (void)endedWithin(launcher_, 30s);
    }
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        for (int i = 0; i < 1500 && ::kill(daemon_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Environment AccessibilityBus::environment() const
{
    return {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

bool AccessibilityBus::shows(const std::string& role, const std::string& name, bool checked) const
{
    const auto find = std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) +
        (checked ? " --checked " : " ") + shellQuoted(accessibilityBus_) + " " + shellQuoted(role) + " " +
        shellQuoted(name) + " 2>/dev/null";
    int x = 0;
    int y = 0;
    return static_cast<bool>(std::istringstream(output(find)) >> x >> y);
}

bool AccessibilityBus::showsPressed(const std::string& role, const std::string& name) const
{
    const auto find = std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) + " --pressed " +
        shellQuoted(accessibilityBus_) + " " + shellQuoted(role) + " " + shellQuoted(name) + " 2>/dev/null";
    int x = 0;
    int y = 0;
    return static_cast<bool>(std::istringstream(output(find)) >> x >> y);
}

std::optional<std::string> AccessibilityBus::text(const std::string& role, const std::string& name) const
{
    // The script's line, and a mark that it found the widget.
    const auto found = output(std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) + " --text " +
                              shellQuoted(accessibilityBus_) + " " + shellQuoted(role) + " " + shellQuoted(name) +
                              " 2>/dev/null && printf x");
    if (!found.ends_with("\nx"))
        return std::nullopt;
    return found.substr(0, found.size() - 2);
}

std::optional<std::string> AccessibilityBus::description(const std::string& role, const std::string& name) const
{
    const auto found = output(std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) +
                              " --description " + shellQuoted(accessibilityBus_) + " " + shellQuoted(role) + " " +
                              shellQuoted(name) + " 2>/dev/null && printf x");
    if (!found.ends_with("\nx"))
        return std::nullopt;
    return found.substr(0, found.size() - 2);
}

std::optional<std::pair<int, int>> AccessibilityBus::where(const std::string& role, const std::string& name,
                                                           const std::string& within, bool atStart) const
{
    const auto find = std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) +
        (atStart ? " --start " : " ") + (within.empty() ? std::string() : "--in " + shellQuoted(within) + " ") +
        shellQuoted(accessibilityBus_) + " " + shellQuoted(role) + " " + shellQuoted(name) + " 2>/dev/null";
    int x = 0;
    int y = 0;
    if (std::istringstream(output(find)) >> x >> y)
        return std::pair{x, y};
    return std::nullopt;
}

bool AccessibilityBus::click(const std::string& display, const std::string& role, const std::string& name, pid_t alive,
                             const std::string& within, bool atStart) const
{
    for (int i = 0; i < 600 && stillRuns(alive); ++i) {
        if (const auto centre = where(role, name, within, atStart)) {
            (void)output("DISPLAY=" + shellQuoted(display) + " xdotool mousemove " + std::to_string(centre->first) +
                         " " + std::to_string(centre->second) + " click 1");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool AccessibilityBus::press(const std::string& role, const std::string& name, pid_t alive,
                             const std::string& within) const
{
    const auto find = std::string(accessibilityPython) + " " + shellQuoted(findScript().string()) + " --press " +
        (within.empty() ? std::string() : "--in " + shellQuoted(within) + " ") + shellQuoted(accessibilityBus_) + " " +
        shellQuoted(role) + " " + shellQuoted(name) + " 2>/dev/null";
    for (int i = 0; i < 600 && stillRuns(alive); ++i) {
        if (output(find).starts_with("pressed"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string PrivateKeyring::missing()
{
    for (const char* program : {"gnome-keyring-daemon", "gdbus", "secret-tool"})
        if (output(std::string("command -v ") + program).empty())
            return std::string(program) + " is missing";
    return {};
}

PrivateKeyring::PrivateKeyring(const std::filesystem::path& folder, std::string sessionBus, bool withLoginKeyring)
    : bus_(std::move(sessionBus))
{
    for (const char* sub : {"home", "data", "config", "run"})
        std::filesystem::create_directories(folder / sub);
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    // The keyring's password, made for this keyring only, read from a file of the test's own.
    const auto password = folder / "password";
    {
        std::ofstream out(password);
        out << "velmora-" << ::getpid() << "-" << std::chrono::steady_clock::now().time_since_epoch().count();
    }
    std::filesystem::permissions(password, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    password_ = readText(password);
    // Without a login keyring: no password on its input, nothing unlocked, no keyring made.
    const std::string command = withLoginKeyring
        ? "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\""
        : "exec gnome-keyring-daemon --foreground --components=secrets </dev/null";
    daemon_ = spawn({"sh", "-c", command, password.string()},
                    {{"HOME", (folder / "home").string()},
                     {"XDG_DATA_HOME", (folder / "data").string()},
                     {"XDG_CONFIG_HOME", (folder / "config").string()},
                     {"XDG_RUNTIME_DIR", (folder / "run").string()},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_}},
                    folder / "keyring.log", true);
    // Items go to the "default" alias, which names the login keyring once the daemon made and
    // unlocked it (a guard of a minute); without one, the alias answers that it names nothing.
    for (int i = 0; i < 600; ++i) {
        const auto alias =
            output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
                   " gdbus call --session --timeout 2 --dest org.freedesktop.secrets --object-path"
                   " /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null");
        if (alias.find(withLoginKeyring ? "/org/freedesktop/secrets/collection/" : "(objectpath '/',)") !=
            std::string::npos)
            return;
        if (!stillRuns(daemon_))
            break;
        std::this_thread::sleep_for(100ms);
    }
    const auto log = readText(folder / "keyring.log");
    if (stillRuns(daemon_)) {
        ::kill(daemon_, SIGTERM);
        (void)endedWithin(daemon_, 30s);
    }
    daemon_ = -1;
    throw std::runtime_error("gnome-keyring-daemon did not come up: " + log);
}

PrivateKeyring::~PrivateKeyring()
{
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        (void)endedWithin(daemon_, 30s);
    }
}

std::size_t PrivateKeyring::items(const std::string& attribute, const std::string& value) const
{
    // Each item found starts with a line of its path in the keyring, "[/1]".
    std::istringstream found(output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) + " secret-tool search --all " +
                                    shellQuoted(attribute) + " " + shellQuoted(value) + " 2>/dev/null"));
    std::size_t count = 0;
    for (std::string line; std::getline(found, line);)
        if (line.starts_with("[/") && line.ends_with("]"))
            ++count;
    return count;
}

void PrivateKeyring::clear(const std::string& attribute, const std::string& value) const
{
    (void)output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) + " secret-tool clear " + shellQuoted(attribute) +
                 " " + shellQuoted(value) + " 2>/dev/null");
}

bool PrivateKeyring::lock() const
{
    return output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
                  " gdbus call --session --timeout 10 --dest org.freedesktop.secrets --object-path"
                  " /org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock"
                  " \"['/org/freedesktop/secrets/collection/login']\" 2>/dev/null")
               .find("collection/login") != std::string::npos;
}

namespace {

constexpr const char* gcrPrompter = "/usr/libexec/gcr-prompter";

}  // namespace

std::string KeyringPrompter::missing()
{
    if (::access(gcrPrompter, X_OK) != 0)
        return "gcr-prompter (gcr) is missing";
    if (output("command -v xdotool").empty())
        return "xdotool is missing";
    return {};
}

KeyringPrompter::KeyringPrompter(std::string display, std::string sessionBus, std::filesystem::path log)
    : display_(std::move(display)), bus_(std::move(sessionBus)), log_(std::move(log))
{
}

bool KeyringPrompter::ready()
{
    const auto owned = [&] {
        return output(
                   "DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
                   " gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                   " --method org.freedesktop.DBus.NameHasOwner org.gnome.keyring.SystemPrompter 2>/dev/null")
                   .find("true") != std::string::npos;
    };
    if (!program_ || !stillRuns(program_->pid)) {
        program_.reset();
        // GCR_PERSIST: it stays until the test ends it. Left to itself it quits after 10 s without
        // a prompt, and a private bus has no service file to start it again when the keyring asks.
        program_.emplace(std::vector<std::string>{gcrPrompter},
                         Environment{{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"GCR_PERSIST", "1"}},
                         log_);
    }
    return waitUntil(owned, program_->pid);
}

std::optional<std::string> KeyringPrompter::window() const
{
    if (!program_)
        return std::nullopt;
    // The prompter's dialog: a shown window of its process with a title other than its own name
    // (its main window is never shown). The dialog that makes a keyring has no title at all.
    const auto on = "DISPLAY=" + shellQuoted(display_) + " xdotool ";
    std::istringstream ids(output(on + "search --onlyvisible --class '^gcr-prompter$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        if (id.empty() || std::atoi(output(on + "getwindowpid " + id + " 2>/dev/null").c_str()) != program_->pid)
            continue;
        if (output(on + "getwindowname " + id + " 2>/dev/null") != "gcr-prompter\n")
            return id;
    }
    return std::nullopt;
}

std::optional<std::string> KeyringPrompter::dialog() const
{
    const auto id = window();
    if (!id)
        return std::nullopt;
    auto title = output("DISPLAY=" + shellQuoted(display_) + " xdotool getwindowname " + *id + " 2>/dev/null");
    while (!title.empty() && title.back() == '\n')
        title.pop_back();
    return title;
}

bool KeyringPrompter::waitForDialog(const std::string& title, pid_t alive) const
{
    return waitUntil(
        [&] {
            const auto shown = dialog();
            return shown && shown->find(title) != std::string::npos;
        },
        alive);
}

bool KeyringPrompter::press(const std::vector<std::string>& keystrokes) const
{
    const auto id = window();
    if (!id)
        return false;
    // As a person does: the dialog given the focus, then the keys typed into it.
    const auto on = "DISPLAY=" + shellQuoted(display_) + " xdotool ";
    (void)output(on + "windowactivate --sync " + *id + " 2>/dev/null");
    (void)output(on + "windowfocus --sync " + *id + " 2>/dev/null");
    for (const auto& keystroke : keystrokes)
        (void)output(on + keystroke + " 2>/dev/null");
    return true;
}

bool KeyringPrompter::answer(const std::string& text) const
{
    return press({"type --delay 20 " + shellQuoted(text), "key Return"});
}

bool KeyringPrompter::answerNewKeyring(const std::string& password) const
{
    return press({"type --delay 20 " + shellQuoted(password), "key Tab", "type --delay 20 " + shellQuoted(password),
                  "key Return"});
}

bool KeyringPrompter::cancel() const { return press({"key Escape"}); }

}  // namespace velmora::process_test
