#include "screen/support/private_desktop.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velmora::testing {

bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done && done())
            return true;
    }
    return done && done();
}

void pumpFor(int ms) { (void)pumpUntil({}, ms); }

bool focusOn(QWidget& widget)
{
    int turns = 0;
    return pumpUntil(
        [&] {
            if (QGuiApplication::focusWindow() == widget.windowHandle())
                return true;
            if (turns++ % 10 == 0)
                widget.activateWindow();
            return false;
        },
        10000);
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe))
            output += buffer.data();
        ::pclose(pipe);
    }
    return output;
}

bool commandsAvailable(std::initializer_list<const char*> names)
{
    // `command -v a b` answers for the last name only: each is asked on its own.
    for (const char* name : names)
        if (std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

namespace {

// Whether the window manager takes in a window mapped now: it marks each window it manages with
// WM_STATE. The probe is destroyed again either way.
bool managesANewWindow(xcb_connection_t* connection, const xcb_screen_t& screen, xcb_atom_t wmState,
                       std::chrono::milliseconds limit)
{
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen.root, 0, 0, 8, 8, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual, 0, nullptr);
    xcb_map_window(connection, probe);
    xcb_flush(connection);
    bool managed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, probe, wmState, XCB_ATOM_ANY, 0, 2), nullptr);
        managed = reply != nullptr && reply->type != XCB_NONE;
        std::free(reply);
        if (!managed)
            ::usleep(10000);
    }
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
    return managed;
}

}  // namespace

bool PrivateDesktop::isAvailable()
{
    return PrivateXServer::isAvailable() && commandsAvailable({"openbox", "xdotool", "xprop"});
}

PrivateDesktop::PrivateDesktop(PrivateXServer::Options options, const std::string& windowManager)
    : server_(std::make_unique<PrivateXServer>(options))
{
    ::setenv("DISPLAY", server_->displayName().c_str(), 1);
    (void)startWindowManager(windowManager);
}

void PrivateDesktop::useWindowManager(const std::string& windowManager)
{
    if (windowManager == windowManagerName_)
        return;
    stopWindowManager();
    if (!startWindowManager(windowManager))
        throw std::runtime_error(windowManager + " did not take windows in");
}

void PrivateDesktop::stopWindowManager()
{
    windowManager_.reset();
    settingsDaemon_.reset();
    sessionBus_.reset();
    sessionFolder_.reset();
    windowManagerName_.clear();
}

namespace {

std::string programPath(const std::string& name)
{
    const std::string path = commandOutput("command -v " + name);
    return path.substr(0, path.find('\n'));
}

// Whether `name` has an owner on the bus at `address`.
bool owned(const std::string& address, const std::string& name)
{
    return commandOutput("dbus-send --bus='" + address +
                         "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                         "org.freedesktop.DBus.NameHasOwner string:" +
                         name + " 2>/dev/null")
               .find("boolean true") != std::string::npos;
}

bool ownedWithin(const std::string& address, const std::string& name, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!owned(address, name)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::usleep(20000);
    }
    return true;
}

}  // namespace

std::vector<std::string> PrivateDesktop::startSettingsSession()
{
    // xfwm4 reads its settings from xfconfd over the session bus and does not start without it:
    // it gets a bus and an xfconfd of its own, with folders in a temporary one, as on xfce.
    auto folder = files::TemporaryFolder::make("velmora-test-desktop");
    if (!folder)
        throw std::runtime_error("no temporary folder for the desktop's session");
    sessionFolder_.emplace(std::move(*folder));
    const auto& path = sessionFolder_->path();
    const std::string address = "unix:path=" + (path / "bus").string();
    {
        // Nothing is started on demand: every program on the bus is this desktop's own.
        std::ofstream(path / "session.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + address,
                                            "HOME=" + path.string(),
                                            "XDG_CONFIG_HOME=" + (path / "config").string(),
                                            "XDG_DATA_HOME=" + (path / "data").string(),
                                            "XDG_CACHE_HOME=" + (path / "cache").string(),
                                            "XDG_RUNTIME_DIR=" + path.string(),
                                            "GSETTINGS_BACKEND=memory",
                                            "NO_AT_BRIDGE=1"};
    const platform::process::ProcessCommand bus{
        programPath("dbus-daemon"), {"--config-file=" + (path / "session.conf").string(), "--nofork", "--nopidfile"}};
    sessionBus_ = std::make_unique<platform::process::ProcessPipeline>(std::span(&bus, 1), std::span(environment));
    if (!ownedWithin(address, "org.freedesktop.DBus", std::chrono::seconds(30)))
        throw std::runtime_error("the desktop's session bus did not start");
    const std::string daemon = commandOutput("ls /usr/lib/*/xfce4/xfconf/xfconfd 2>/dev/null");
    const platform::process::ProcessCommand settings{daemon.substr(0, daemon.find('\n')), {}};
    settingsDaemon_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&settings, 1), std::span(environment));
    if (!ownedWithin(address, "org.xfce.Xfconf", std::chrono::seconds(30)))
        throw std::runtime_error("xfconfd did not come on the desktop's session bus");
    return environment;
}

bool PrivateDesktop::startWindowManager(const std::string& windowManager)
{
    windowManagerName_ = windowManager;
    std::vector<std::string> environment;
    if (windowManager == "xfwm4")
        environment = startSettingsSession();
    environment.push_back("DISPLAY=" + server_->displayName());
    const platform::process::ProcessCommand manager{programPath(windowManager), {}};
    windowManager_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&manager, 1), std::span(environment));
    // openbox announces itself on the root window before it has finished starting, and a window a
    // test mapped in that time was seen never taken in. Ready is when it takes in a window of its
    // own mapped now, asked again with a new window in case the first went the same way.
    bool managed = false;
    xcb_connection_t* connection = xcb_connect(server_->displayName().c_str(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t& screen = *xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 8, "WM_STATE"), nullptr);
        const xcb_atom_t wmState = atom != nullptr ? atom->atom : XCB_NONE;
        std::free(atom);
        for (int i = 0; i < 10 && wmState != XCB_NONE && !managed; ++i)
            managed = managesANewWindow(connection, screen, wmState, std::chrono::seconds(3));
    }
    xcb_disconnect(connection);
    return managed;
}

// The window manager leaves before its server.
PrivateDesktop::~PrivateDesktop() { stopWindowManager(); }

}  // namespace velmora::testing
