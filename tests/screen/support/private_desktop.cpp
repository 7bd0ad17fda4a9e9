#include "screen/support/private_desktop.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include <array>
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

bool PrivateDesktop::isAvailable()
{
    return PrivateXServer::isAvailable() && commandsAvailable({"openbox", "xdotool", "xprop"});
}

PrivateDesktop::PrivateDesktop(PrivateXServer::Options options) : server_(std::make_unique<PrivateXServer>(options))
{
    ::setenv("DISPLAY", server_->displayName().c_str(), 1);
    const std::string openboxPath = commandOutput("command -v openbox");
    const platform::process::ProcessCommand openbox{openboxPath.substr(0, openboxPath.find('\n')), {}};
    const std::string environment[] = {"DISPLAY=" + server_->displayName()};
    windowManager_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&openbox, 1), std::span(environment));
    // openbox announces itself on the root window once it manages the screen.
    for (int i = 0; i < 200; ++i) {
        if (commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos)
            break;
        ::usleep(25000);
    }
}

// The window manager leaves before its server.
PrivateDesktop::~PrivateDesktop() { windowManager_.reset(); }

}  // namespace velmora::testing
