// PackageKit's transactions on the system bus, each run on a thread of its own that follows the
// transaction's signals until it finishes. PackageKit asks the user for authorisation through the
// desktop's polkit agent.
#pragma once

#include "platform/packages/packagekit_installer.hpp"
#include "platform/packages/package_transactions.hpp"

namespace velmora::platform::packages {

class PackageKitTransactions final : public PackageTransactions {
public:
    using Options = PackageKitInstaller::Options;

    PackageKitTransactions();
    explicit PackageKitTransactions(Options options);
    // Cancels running transactions and waits for their threads.
    ~PackageKitTransactions() override;

    runtime::Awaitable<std::vector<PackageRecord>> searchFiles(PackageFilter filter, std::string path) override;
    runtime::Awaitable<void> refreshCache(bool force) override;
    runtime::Awaitable<std::vector<PackageRecord>> getUpdates(PackageFilter filter) override;
    runtime::Awaitable<std::vector<PackageRecord>> updatePackages(std::uint64_t flags,
                                                                  std::vector<std::string> packageIds,
                                                                  Progress progress,
                                                                  std::shared_ptr<TransactionCancel> cancel) override;

private:
    std::shared_ptr<PackageKitInstaller::Runner> runner_;
};

}  // namespace velmora::platform::packages
