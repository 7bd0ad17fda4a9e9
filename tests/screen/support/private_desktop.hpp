#pragma once
// A private X server managed by openbox (or another window manager) for window tests, and the small helpers those tests
// share: running Qt's loop until something holds, asking for the focus, reading a command's output.

#include "platform/files/files.hpp"
#include "screen/support/private_x_server.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace velmora::testing {

// Runs Qt's loop for up to `ms` milliseconds, until `done` holds.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000);
void pumpFor(int ms);

// Asks for the focus again every 200 ms, for up to 10 s: on a loaded machine the window manager
// may not have mapped the window yet when the first request arrives.
bool focusOn(QWidget& widget);

// What a shell command prints on its standard output.
std::string commandOutput(const std::string& command);

// Whether every program named is on the PATH.
bool commandsAvailable(std::initializer_list<const char*> names);

class PrivateDesktop {
public:
    // Xvfb, openbox, xdotool and xprop: what a desktop test drives.
    static bool isAvailable();

    // Starts the server and openbox (or the window manager named, such as icewm; xfwm4 with the
    // session bus and settings daemon it needs), waits until it manages the screen, and points
    // DISPLAY at it. Throws std::runtime_error when Xvfb cannot be
    // started.
    explicit PrivateDesktop(PrivateXServer::Options options = {}, const std::string& windowManager = "openbox");
    ~PrivateDesktop();

    PrivateXServer& server() { return *server_; }

    // Ends the window manager running and starts the one named in its place, unless it is the one
    // running; returns once the new one manages the screen. The windows already mapped stay.
    void useWindowManager(const std::string& windowManager);

private:
    // Whether the window manager took windows in.
    bool startWindowManager(const std::string& windowManager);
    void stopWindowManager();
    // A session bus with xfconfd on it; the environment that reaches them.
    std::vector<std::string> startSettingsSession();

    std::unique_ptr<PrivateXServer> server_;
    std::optional<files::TemporaryFolder> sessionFolder_;
    std::unique_ptr<platform::process::ProcessPipeline> sessionBus_;
    std::unique_ptr<platform::process::ProcessPipeline> settingsDaemon_;
    std::unique_ptr<platform::process::ProcessPipeline> windowManager_;
    std::string windowManagerName_;
};

}  // namespace velmora::testing
