// The package service's transactions that updating the application needs: which package owns a
// file, refreshing the repositories, the updates on offer and updating packages, with PackageKit's
// transaction flags and progress. A failed transaction carries PackageKit's own error code.
#pragma once

#include "platform/packages/package_installer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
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

// PackageKit's status enumeration, the values this client tells apart.
namespace transaction_status {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t waitingForLock = 30;
inline constexpr std::uint32_t waitingForAuth = 31;
}  // namespace transaction_status

enum class PackageFilter { none, installed, notInstalled };

// What a running transaction tells about itself, sent on each change of its Status, ItemProgress
// or Percentage (PackageKit reports Percentage 101 whenever it cannot count: no fraction then).
struct TransactionProgress {
    std::optional<double> fraction;
    std::uint32_t status = transaction_status::unknown;
    bool allowCancel = true;  // PackageKit turns it off while it changes the system
    friend bool operator==(const TransactionProgress&, const TransactionProgress&) = default;
};

// Asks a running transaction to cancel without giving up on it: PackageKit may refuse or not answer
// (while it changes the system), so only the transaction's end tells what happened.
class TransactionCancel {
public:
    void request() { requested_ = true; }
    bool requested() const { return requested_; }

private:
    std::atomic<bool> requested_{false};
};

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
    // Called from the service's thread.
    using Progress = std::function<void(const TransactionProgress&)>;

    virtual ~PackageTransactions() = default;
    // Every call throws PackageInstallError (with PackageKit's error code when the service sent
    // one); cancelling the awaiting coroutine cancels the transaction and ends with
    // CancellationError, as does a transaction the service reports cancelled.
    virtual runtime::Awaitable<std::vector<PackageRecord>> searchFiles(PackageFilter filter, std::string path) = 0;
    virtual runtime::Awaitable<void> refreshCache(bool force) = 0;
    virtual runtime::Awaitable<std::vector<PackageRecord>> getUpdates(PackageFilter filter) = 0;
    // The packages the service reports while it works (with `simulate`: what would change).
    // `cancel`, when requested, sends Cancel and awaits the transaction's end: a cancelled end throws
    // CancellationError, a successful one returns; with no end within the service's outcome
    // deadline the call throws PackageInstallError outcomeUnknown.
    virtual runtime::Awaitable<std::vector<PackageRecord>>
    updatePackages(std::uint64_t flags, std::vector<std::string> packageIds, Progress progress,
                   std::shared_ptr<TransactionCancel> cancel) = 0;
};

}  // namespace velmora::platform::packages
