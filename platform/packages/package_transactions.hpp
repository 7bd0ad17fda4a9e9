// The package service's transactions that updating the application needs: which package owns a
// file, refreshing the repositories, the updates on offer and updating packages, with PackageKit's
// transaction flags and progress. A failed transaction carries PackageKit's own error code.
#pragma once

#include "platform/packages/package_installer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::packages {

// PackageKit's transaction flags, as the bitfield its bus interface takes.
namespace transaction_flags {
inline constexpr std::uint64_t none = 0;
inline constexpr std::uint64_t onlyTrusted = 1u << 1;
inline constexpr std::uint64_t simulate = 1u << 2;
inline constexpr std::uint64_t onlyDownload = 1u << 3;
}  // namespace transaction_flags

enum class PackageFilter { none, installed, notInstalled };

// One Package signal: PackageKit's info enumeration (installed 1, available 2, the update
// severities...) and the package id "name;version;arch;data".
struct PackageRecord {
    std::uint32_t info = 0;
    std::string id;

    std::string_view name() const;
    std::string_view version() const;
    friend bool operator==(const PackageRecord&, const PackageRecord&) = default;
};

// PackageKit's name of one of its error codes ("no-network", "gpg-failure", ...); "unknown" for a
// number it does not define.
std::string_view packageKitErrorName(std::uint32_t code);

class PackageTransactions {
public:
    using Progress = PackageInstaller::Progress;

    virtual ~PackageTransactions() = default;
    // Every call throws PackageInstallError (with PackageKit's error code when the service sent
    // one); cancelling the awaiting coroutine cancels the transaction and ends with
    // CancellationError, as does a transaction the service reports cancelled.
    virtual runtime::Awaitable<std::vector<PackageRecord>> searchFiles(PackageFilter filter, std::string path) = 0;
    virtual runtime::Awaitable<void> refreshCache(bool force) = 0;
    virtual runtime::Awaitable<std::vector<PackageRecord>> getUpdates(PackageFilter filter) = 0;
    // The packages the service reports while it works (with `simulate`: what would change).
    virtual runtime::Awaitable<std::vector<PackageRecord>>
    updatePackages(std::uint64_t flags, std::vector<std::string> packageIds, Progress progress) = 0;
};

}  // namespace velmora::platform::packages
