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
    const std::string path = commandOutput("command -v " + windowManager);
    const platform::process::ProcessCommand manager{path.substr(0, path.find('\n')), {}};
    const std::string environment[] = {"DISPLAY=" + server_->displayName()};
    windowManager_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&manager, 1), std::span(environment));
    // openbox announces itself on the root window before it has finished starting, and a window a
    // test mapped in that time was seen never taken in. Ready is when it takes in a window of its
    // own mapped now, asked again with a new window in case the first went the same way.
    xcb_connection_t* connection = xcb_connect(server_->displayName().c_str(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t& screen = *xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 8, "WM_STATE"), nullptr);
        const xcb_atom_t wmState = atom != nullptr ? atom->atom : XCB_NONE;
        std::free(atom);
        for (int i = 0; i < 10 && wmState != XCB_NONE; ++i) {
            if (managesANewWindow(connection, screen, wmState, std::chrono::seconds(3)))
                break;
        }
    }
    xcb_disconnect(connection);
}

// The window manager leaves before its server.
PrivateDesktop::~PrivateDesktop() { windowManager_.reset(); }

}  // namespace velmora::testing
