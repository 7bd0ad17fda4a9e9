// Package installs through PackageKit on the system bus: resolve the package name, install it as
// a trusted package, and pass the transaction's percentage on as progress. PackageKit asks the
// user for authorisation through the desktop's polkit agent.
#pragma once

#include "platform/packages/package_installer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::packages {

class PackageKitInstaller final : public PackageInstaller {
public:
    struct Options {
        // A bus to use instead of the system bus (tests run a private one).
        std::optional<std::string> busAddress;
        // How long a cancelled transaction may take to end before it is given up.
        std::chrono::milliseconds cancelGrace{10000};
        // How long a transaction asked to cancel through a TransactionCancel is awaited: PackageKit
        // refuses to cancel while it changes the system, and the change may take minutes.
        std::chrono::milliseconds outcomeDeadline{std::chrono::minutes(15)};
    };

    PackageKitInstaller();
    explicit PackageKitInstaller(Options options);
    // Cancels running installs and waits for their threads.
    ~PackageKitInstaller() override;

    // Each install talks to the bus on a thread of its own.
    runtime::Awaitable<void> install(std::string package, Progress progress) override;

    struct Job;
    // Starts jobs on threads of their own and joins them.
    class Runner;

private:
    std::shared_ptr<Runner> runner_;
};

}  // namespace velmora::platform::packages
