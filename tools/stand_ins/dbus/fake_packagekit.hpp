// A scripted PackageKit on a private bus, for testing the PackageKit client without touching the
// system's packages.
#pragma once

#include "dbus/private_bus.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace velmora::testing {

// Packages by name: "installed-pkg" is installed; "available-pkg" installs with percentages
// 30, unknown, 80; "denied-pkg" fails as not authorised; "slow-pkg" runs until cancelled; any
// other name does not resolve.
// Updates: SearchFiles answers the owners set with setFileOwner(); GetUpdates offers the ids set
// with offerUpdate(); RefreshCache succeeds. UpdatePackages goes by the first id's name: one ending
// in "-error-N" fails with PackageKit's error code N; "stalling-pkg" reports 10 % and then nothing
// until cancelled; "lock-held-pkg" downloads, then its install reports nothing until cancelled (a
// lock held by another tool; the test scripts what it reports next); any other updates with
// percentages 42 and 100 (a simulation reports the ids as updating, without percentages).
// Cancel ends a transaction as cancelled, unless its AllowCancel is off: then it is refused, as
// PackageKit refuses while it changes the system.
class FakePackageKit {
public:
    explicit FakePackageKit(const std::string& busAddress);
    ~FakePackageKit();
    bool ready() const { return ready_; }

    struct Call {
        std::string method;
        std::uint64_t flags = 0;
        std::string argument;
    };
    std::vector<Call> calls() const;
    bool installStarted() const { return installStarted_; }

    // The installed package id that SearchFiles reports for `path`.
    void setFileOwner(std::string path, std::string packageId);
    // A package id GetUpdates reports.
    void offerUpdate(std::string packageId);
    std::string fileOwner(const std::string& path) const;

    // The latest install transaction (UpdatePackages without download-only), at the service's next
    // turn: its Status, AllowCancel and Percentage properties, an ItemProgress signal, its end.
    void setInstallStatus(std::uint32_t status);
    void setInstallAllowCancel(bool allow);
    void setInstallPercentage(std::uint32_t percentage);
    void reportInstallItemProgress(std::uint32_t status, std::uint32_t percentage);
    void finishInstall(std::uint32_t exit);
    // Whether every scripted change has been sent.
    bool scriptDone() const;
    std::vector<std::string> offeredUpdates() const;

    // Used by the bus handlers.
    void record(Call call);
    sd_bus* bus() const { return bus_; }
    std::atomic<bool> installStarted_{false};
    std::atomic<int> nextTransaction{0};
    std::string installPath;  // service thread only

private:
    void serve();
    void script(std::function<void()> change);
    void runScript();

    std::string address_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::string>> owners_;
    std::vector<std::string> updates_;
    std::vector<std::function<void()>> script_;
    std::thread thread_;
};

}  // namespace velmora::testing
