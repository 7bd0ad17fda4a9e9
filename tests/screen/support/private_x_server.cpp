#include "screen/support/private_x_server.hpp"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace {

std::filesystem::path findProgram(const char* name)
{
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const auto path = std::filesystem::path(folder) / name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Xvfb writes its display number and a newline to the descriptor it was given.
std::string readDisplayNumber(int fd)
{
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, 1000);
        char buffer[32];
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0)
            break;
    }
    const auto end = text.find('\n');
    if (end == std::string::npos || end == 0)
        throw std::runtime_error("Xvfb did not report its display");
    return text.substr(0, end);
}

// X servers that start or end at the same moment can take the same display number and remove
// each other's socket and lock files, so starts and ends of test servers go one at a time.
class ServerStartLock {
public:
    ServerStartLock() : fd_(::open("/tmp/velmora-test-xserver.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~ServerStartLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ServerStartLock(const ServerStartLock&) = delete;
    ServerStartLock& operator=(const ServerStartLock&) = delete;

private:
    int fd_;
};

}  // namespace

bool PrivateXServer::isAvailable() { return !findProgram("Xvfb").empty(); }

PrivateXServer::PrivateXServer() : PrivateXServer(Options{}) { }

PrivateXServer::PrivateXServer(Options options)
{
    const auto xvfb = findProgram("Xvfb");
    if (xvfb.empty())
        throw std::runtime_error("Xvfb is not installed");
    std::vector<std::string> arguments = {"-displayfd", "1", "-screen", "0",
                                          std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                          "+extension", "RANDR", "-nolisten", "tcp",
                                          // Without it the server resets when its last client leaves,
                                          // and a connection made at that moment fails.
                                          "-noreset"};
    arguments.insert(arguments.end(), {options.composite ? "+extension" : "-extension", "Composite"});
    const platform::process::ProcessCommand command{xvfb, arguments};
    const ServerStartLock lock;
    server_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&command, 1), std::span<const std::string>{});
    displayName_ = ":" + readDisplayNumber(server_->output());
}

PrivateXServer::~PrivateXServer()
{
    // Asked to end, so that the server removes its socket and lock file.
    const ServerStartLock lock;
    for (auto* process : {compositor_.get(), server_.get()}) {
        if (process == nullptr || process->exitStatus())
            continue;
        for (const pid_t pid : process->processIds())
            ::kill(pid, SIGTERM);
        process->waitForExit();
    }
    compositor_.reset();
    server_.reset();
}

void PrivateXServer::kill()
{
    const ServerStartLock lock;
    compositor_.reset();
    if (server_)
        server_->terminate();
}

void PrivateXServer::startCompositingManager()
{
    const auto program = findProgram("xcompmgr");
    if (program.empty())
        throw std::runtime_error("xcompmgr is not installed");
    const platform::process::ProcessCommand command{program, {}};
    const std::string environment[] = {"DISPLAY=" + displayName_};
    compositor_ = std::make_unique<platform::process::ProcessPipeline>(std::span(&command, 1), std::span(environment));
    // A compositing manager owns the _NET_WM_CM_S0 selection once it has redirected the screen.
    int screen = 0;
    xcb_connection_t* c = xcb_connect(displayName_.c_str(), &screen);
    const auto* cookie = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, cookie), nullptr);
    const xcb_atom_t selection = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < limit) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        managed = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        if (!managed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
    if (!managed)
        throw std::runtime_error("xcompmgr did not take the screen");
}

void PrivateXServer::stopCompositingManager()
{
    if (!compositor_)
        return;
    compositor_->terminate();
    compositor_.reset();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(displayName_.c_str(), &screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    const xcb_atom_t selection = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool owned = true; owned && std::chrono::steady_clock::now() < limit;) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        owned = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        if (owned)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
}

}  // namespace velmora::testing
