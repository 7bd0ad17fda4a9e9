#include "dbus/private_bus.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmora::testing {

namespace {

bool canConnect(const std::filesystem::path& socketPath)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir, bool activatable)
{
    const auto socketPath = dir / "bus";
    address_ = "unix:path=" + socketPath.string();
    std::string addressArgument = "--address=" + address_;
    std::string configArgument = "--session";
    if (!activatable) {
        // The session configuration without its service folders.
        const auto config = dir / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>"
                              << address_
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        configArgument = "--config-file=" + config.string();
    }
    const char* argv[] = {"dbus-daemon", configArgument.c_str(),  "--nofork",
                          "--nopidfile", addressArgument.c_str(), nullptr};
    // The daemon starts with no signal blocked and every one at its default, whatever its starter
    // blocks or ignores (velmora-dev blocks its stop signals): the stop below must end it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", nullptr, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    for (int i = 0; i < 100 && !ready_; ++i) {
        ready_ = canConnect(socketPath);
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace velmora::testing
