// A private dbus-daemon for the D-Bus stand-ins: tests never touch the system bus.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace velmora::testing {

// dbus-daemon --session on a socket in `dir`; stopped when destroyed. A stand-in may own any name
// on it (login1, PackageKit) without policy files.
class PrivateBus {
public:
    // A session bus listening in `dir`. Without `activatable`, it starts no service on demand: a name
    // nobody owns stays unowned, as on a desktop that lacks the service.
    explicit PrivateBus(const std::filesystem::path& dir, bool activatable = true);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool started() const { return pid_ > 0 && ready_; }
    const std::string& address() const { return address_; }
    // The daemon's process, for a test that stops it.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string address_;
};

}  // namespace velmora::testing
