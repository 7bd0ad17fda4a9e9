#include "dbus/packagekit_daemon.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmora::testing {

namespace {

constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* packagekitd = "/usr/libexec/packagekitd";

// A system bus in all but its socket, with the system's policy files; the default policy lets
// every peer own and call anything, so that the test needs none of the users they name.
std::string busConfig(const std::string& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
        socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <includedir>/usr/share/dbus-1/system.d</includedir>\n"
        "  <includedir>/etc/dbus-1/system.d</includedir>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>\n"
        "    <allow send_destination=\"*\"/><allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
}

bool exited(pid_t& pid)
{
    if (pid <= 0)
        return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
    }
    return false;
}

// SIGTERM, then SIGKILL when the program is still there after five seconds.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exited(pid) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// The end of a log, for a failure's reason.
std::string tail(const std::filesystem::path& log)
{
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

}  // namespace

std::string PackageKitDaemon::missingPrograms()
{
    std::string missing;
    for (const char* program : {dbusDaemon, polkitd, packagekitd})
        if (::access(program, X_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + std::string(program);
    return missing.empty() ? missing : "not installed: " + missing + " (packages dbus-daemon, polkitd, packagekit)";
}

PackageKitDaemon::PackageKitDaemon(const std::filesystem::path& dir) : dir_(dir)
{
    // polkitd drops to its own user before it connects: it must reach the socket.
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ignored);
    const auto socket = (dir / "system_bus").string();
    address_ = "unix:path=" + socket;
    const auto config = (dir / "system.conf").string();
    std::ofstream(config) << busConfig(socket);

    const std::string configArgument = "--config-file=" + config;
    const char* busArguments[] = {"dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile", nullptr};
    bus_ = spawn(dbusDaemon, busArguments, "dbus-daemon.log");
    if (!waitForName("org.freedesktop.DBus", bus_)) {
        failure_ = "the private system bus did not start: " + tail(dir / "dbus-daemon.log");
        return;
    }
    const char* polkitArguments[] = {"polkitd", "--no-debug", nullptr};
    polkit_ = spawn(polkitd, polkitArguments, "polkitd.log");
    if (!waitForName("org.freedesktop.PolicyKit1", polkit_)) {
        failure_ = "polkitd did not start on the private bus: " + tail(dir / "polkitd.log");
        return;
    }
    // Without --keep-environment the daemon drops the bus address; without --disable-timer it
    // quits when idle.
    const char* packageKitArguments[] = {"packagekitd", "--backend=dummy", "--keep-environment", "--disable-timer",
                                         nullptr};
    packageKit_ = spawn(packagekitd, packageKitArguments, "packagekitd.log", true);
    if (!waitForName("org.freedesktop.PackageKit", packageKit_))
        failure_ = "packagekitd did not start on the private bus: " + tail(dir / "packagekitd.log");
}

PackageKitDaemon::~PackageKitDaemon()
{
    stop(packageKit_);
    stop(polkit_);
    stop(bus_);
}

pid_t PackageKitDaemon::spawn(const char* program, const char* const* arguments, const std::string& log, bool ownState)
{
    const auto lib = (dir_ / "var-lib-PackageKit").string();
    const auto cache = (dir_ / "var-cache-PackageKit").string();
    if (ownState) {
        std::filesystem::create_directories(lib);
        std::filesystem::create_directories(cache);
    }
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!std::string_view(*variable).starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
            variables.emplace_back(*variable);
    variables.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    std::vector<char*> environment;
    for (auto& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    const auto logPath = (dir_ / log).string();
    const int output = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that dies without its destructor takes the bus with it, and the two daemons end
        // when they lose it. (polkitd changes its user, which clears this for it.)
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        if (ownState) {
            // Never the machine's state: without a namespace of its own the program does not run.
            constexpr char why[] = "velmora test: no private mount namespace for the PackageKit state\n";
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(lib.c_str(), "/var/lib/PackageKit", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(cache.c_str(), "/var/cache/PackageKit", nullptr, MS_BIND, nullptr) != 0) {
                [[maybe_unused]] const auto written = ::write(STDERR_FILENO, why, sizeof why - 1);
                ::_exit(126);
            }
        }
        ::execve(program, const_cast<char* const*>(arguments), environment.data());
        ::_exit(127);
    }
    if (output >= 0)
        ::close(output);
    if (input >= 0)
        ::close(input);
    return pid;
}

bool PackageKitDaemon::canIsolateState()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls the bus until `name` has an owner, for up to fifteen seconds, giving up early when the
// program meant to own it has ended.
bool PackageKitDaemon::waitForName(const char* name, pid_t owner)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (; std::chrono::steady_clock::now() < giveUp; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        pid_t watched = owner;
        if (exited(watched)) {
            // Reaped here: forget it so that the destructor does not signal a reused pid.
            for (pid_t* pid : {&bus_, &polkit_, &packageKit_})
                if (*pid == owner)
                    *pid = -1;
            return false;
        }
        sd_bus* bus = nullptr;
        bool owned = false;
        if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
            sd_bus_message* reply = nullptr;
            int hasOwner = 0;
            if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                sd_bus_message_read(reply, "b", &hasOwner) >= 0)
                owned = hasOwner != 0;
            sd_bus_message_unref(reply);
        }
        sd_bus_flush_close_unref(bus);
        if (owned)
            return true;
    }
    return false;
}

}  // namespace velmora::testing
