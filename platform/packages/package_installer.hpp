// Installs Debian packages on request (the on-device language data the catalog offers), reporting
// progress as a fraction. The system's package service does the work and asks the user for
// authorisation; nothing is fetched from anywhere else.
#pragma once

#include "runtime/cancellation.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::platform::packages {

enum class PackageInstallErrorCode {
    serviceUnavailable,  // no package service on the system bus
    packageNotFound,  // no repository offers the package
    notAuthorized,  // the user or the policy refused
    transactionFailed,  // the service reported an error
    outcomeUnknown,  // a cancelled transaction did not end in time: it may still be running
};

std::string_view toString(PackageInstallErrorCode code);

// Carries codes only; the service's own text may hold paths and is not kept.
class PackageInstallError : public std::runtime_error {
public:
    explicit PackageInstallError(PackageInstallErrorCode code, std::optional<std::uint32_t> serviceError = {});
    PackageInstallErrorCode code() const { return code_; }
    // PackageKit's own error code, when the service sent one (see packageKitErrorName()).
    std::optional<std::uint32_t> serviceError() const { return serviceError_; }

private:
    PackageInstallErrorCode code_;
    std::optional<std::uint32_t> serviceError_;
};

class PackageInstaller {
public:
    // Called with fractions from 0 to 1, from any thread.
    using Progress = std::function<void(double)>;

    virtual ~PackageInstaller() = default;
    // Installs the package with what it depends on; an installed package completes at once.
    // Throws PackageInstallError; cancelling the awaiting coroutine cancels the installation and
    // ends with CancellationError.
    virtual runtime::Awaitable<void> install(std::string package, Progress progress) = 0;
};

}  // namespace velmora::platform::packages
