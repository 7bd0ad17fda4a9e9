// Installs an offered update through the system's package service: the running executable must
// belong to the item's package; the repositories are refreshed and must offer the package at least
// at the item's version; the download (only trusted, only download) and the install (only trusted,
// authorised by the system) are each cancelled when they make no progress for 60 s, and when the
// awaiting coroutine is cancelled. Any change the service reports (status, a package's progress,
// percentage) is progress; waiting for the person's authorisation is never a stall. A stalled
// install is asked to cancel and still awaited to its end: the service refuses to cancel while it
// replaces files, and an install that ends well is installed.
// Failures come out classified: UpdateInstallError with its code, or CancellationError.
#pragma once

#include "platform/packages/package_transactions.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "updates/feed/update_feed.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::updates {

class UpdateInstallError : public std::exception {
public:
    explicit UpdateInstallError(UpdateFailureCode code) : code_(code) { }
    UpdateFailureCode code() const noexcept { return code_; }
    const char* what() const noexcept override;

private:
    UpdateFailureCode code_;
};

// The code a failed package step gives, or none when it reads as the user's cancellation (the
// authorisation refused, the transaction cancelled).
std::optional<UpdateFailureCode> classifyPackageFailure(const std::exception_ptr& error);

// Whether Debian version `candidate` is at least `required`, by dpkg's own rules (dpkg
// --compare-versions, started without a shell); false when dpkg cannot tell.
runtime::Awaitable<bool> dpkgVersionAtLeast(std::string candidate, std::string required);

// The running executable as the kernel names it (/proc/self/exe); empty when unreadable. Read it at
// start: after an upgrade the link names a deleted file.
std::filesystem::path runningExecutablePath();

class PackageUpdateInstaller {
public:
    static constexpr std::chrono::seconds defaultStallLimit{60};
    // Each report of the service, on `main`.
    using Progress = std::function<void(const platform::packages::TransactionProgress&)>;

    struct Options {
        runtime::Executor main;
        std::shared_ptr<runtime::Clock> clock;  // the stall watch
        std::shared_ptr<platform::packages::PackageTransactions> packages;  // absent: no package service
        std::filesystem::path executable;
        std::function<runtime::Awaitable<bool>(std::string, std::string)> versionAtLeast = dpkgVersionAtLeast;
        runtime::BootClock::duration stallLimit = defaultStallLimit;
    };

    explicit PackageUpdateInstaller(Options options) : options_(std::move(options)) { }

    // The installed package the executable belongs to, when it is the item's.
    runtime::Awaitable<void> checkOwnership(const UpdateFeedItem& item);
    // The repository's id of the package at the item's version or newer.
    runtime::Awaitable<std::string> findUpdate(const UpdateFeedItem& item);
    runtime::Awaitable<void> download(std::string packageId, Progress progress);
    // `cancel` calls the install off when the service allows it; the call still ends only with the
    // transaction (CancellationError when it was called off, outcomeUnknown when it never ends).
    runtime::Awaitable<void> install(std::string packageId, Progress progress,
                                     std::shared_ptr<platform::packages::TransactionCancel> cancel);
    // PackageKit's simulation of the install: the ids it would change.
    runtime::Awaitable<std::vector<std::string>> simulate(std::string packageId);

private:
    // One UpdatePackages transaction under the stall watch; a stall ends it as downloadStalled. With
    // `cancel`, a stall asks the transaction to cancel and awaits its end; without, it abandons it.
    runtime::Awaitable<void> watched(std::uint64_t flags, std::string packageId, Progress progress,
                                     std::shared_ptr<platform::packages::TransactionCancel> cancel);
    // Without a package service nothing can be installed.
    platform::packages::PackageTransactions& packages();

    Options options_;
};

}  // namespace velmora::updates
