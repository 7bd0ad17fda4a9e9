// The system's own PackageKit daemon, with its dummy backend, and polkit, on a private bus that
// stands in for the system bus: tests talk to the real service without touching the machine's
// packages. The dummy backend resolves `vips-doc` as available (from an unsigned repository, so
// it refuses to install it as trusted), `glib2` and `powertop` as installed, and any other name to
// nothing.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace velmora::testing {

class PackageKitDaemon {
public:
    // A system-type dbus-daemon on a socket in `dir`, then polkitd and packagekitd on it, each
    // started once the one before owns its name. Their output goes to log files in `dir`.
    // packagekitd keeps its transaction database and download cache in `dir` too: the system's
    // own daemon, or another test's, may hold those of the machine.
    explicit PackageKitDaemon(const std::filesystem::path& dir);
    // Stops the three and waits for them.
    ~PackageKitDaemon();
    PackageKitDaemon(const PackageKitDaemon&) = delete;
    PackageKitDaemon& operator=(const PackageKitDaemon&) = delete;

    // The programs this needs that are not installed, as a reason; empty when all are.
    static std::string missingPrograms();
    // Whether this process may give a child a mount namespace of its own (root alone is not
    // enough in a container without CAP_SYS_ADMIN): a privilege, not a service, so callers skip.
    static bool canIsolateState();

    // Empty once PackageKit answers on the bus; otherwise what went wrong.
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }

private:
    // `ownState`: the program sees folders of `dir` as /var/lib/PackageKit and
    // /var/cache/PackageKit, in a mount namespace of its own.
    pid_t spawn(const char* program, const char* const* arguments, const std::string& log, bool ownState = false);
    bool waitForName(const char* name, pid_t owner);

    std::filesystem::path dir_;
    std::string address_;
    std::string failure_;
    pid_t bus_ = -1;
    pid_t polkit_ = -1;
    pid_t packageKit_ = -1;
};

}  // namespace velmora::testing
