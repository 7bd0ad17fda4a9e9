#include "platform/packages/packagekit_transactions.hpp"

#include "dbus/fake_packagekit.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora::platform::packages {
namespace {

using velmora::testing::FakePackageKit;
using velmora::testing::PrivateBus;

class PackageKitTransactionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the PackageKit stand-in");
        service = std::make_unique<FakePackageKit>(bus.address());
        ASSERT_TRUE(service->ready());
    }

    template <class T>
    std::exception_ptr failureOf(runtime::Awaitable<T> call)
    {
        try {
            main.run(std::move(call));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    TempDir dir;
    PrivateBus bus{dir.path()};
    std::unique_ptr<FakePackageKit> service;
    runtime::TestMainThread main;
};

TEST_F(PackageKitTransactionsTest, FindsTheOwnerRefreshesListsUpdatesAndDownloadsWithFlagsAndProgress)
{
    service->setFileOwner("/usr/bin/velmora", "velmora;1.2.0;amd64;installed");
    service->offerUpdate("velmora;1.3.0;amd64;velmora-stable");
    PackageKitTransactions transactions({bus.address()});

    const auto owners = main.run(transactions.searchFiles(PackageFilter::installed, "/usr/bin/velmora"));
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].info, 1u);
    EXPECT_EQ(owners[0].name(), "velmora");
    EXPECT_EQ(owners[0].version(), "1.2.0");
    EXPECT_TRUE(main.run(transactions.searchFiles(PackageFilter::installed, "/usr/bin/other")).empty());

    main.run(transactions.refreshCache(false));
    const auto updates = main.run(transactions.getUpdates(PackageFilter::none));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].id, "velmora;1.3.0;amd64;velmora-stable");
    EXPECT_EQ(updates[0].version(), "1.3.0");

    auto progress = std::make_shared<std::pair<std::mutex, std::vector<double>>>();
    main.run(transactions.updatePackages(transaction_flags::onlyTrusted | transaction_flags::onlyDownload,
                                         {updates[0].id}, [progress](double fraction) {
                                             std::lock_guard lock(progress->first);
                                             progress->second.push_back(fraction);
                                         }));
    {
        std::lock_guard lock(progress->first);
        EXPECT_EQ(progress->second, (std::vector<double>{0.42, 1.0}));
    }
    const auto simulated = main.run(
        transactions.updatePackages(transaction_flags::onlyTrusted | transaction_flags::simulate, {updates[0].id}, {}));
    ASSERT_EQ(simulated.size(), 1u);
    EXPECT_EQ(simulated[0].id, updates[0].id);

    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].method, "SearchFiles");
    EXPECT_EQ(calls[0].flags, 1u << 2);  // the installed filter
    EXPECT_EQ(calls[0].argument, "/usr/bin/velmora");
    EXPECT_EQ(calls[2].method, "RefreshCache");
    EXPECT_EQ(calls[2].flags, 0u);  // not forced
    EXPECT_EQ(calls[3].method, "GetUpdates");
    EXPECT_EQ(calls[3].flags, 1u << 1);  // no filter
    EXPECT_EQ(calls[4].method, "UpdatePackages");
    EXPECT_EQ(calls[4].flags, 2u | 8u);  // only trusted, only download
    EXPECT_EQ(calls[4].argument, updates[0].id);
    EXPECT_EQ(calls[5].flags, 2u | 4u);  // only trusted, simulate
}

TEST_F(PackageKitTransactionsTest, AFailedTransactionCarriesThePackageServicesOwnCode)
{
    PackageKitTransactions transactions({bus.address()});
    struct Case {
        std::uint32_t code;
        const char* name;
        PackageInstallErrorCode folded;
    };
    const Case cases[] = {
        {2, "no-network", PackageInstallErrorCode::transactionFailed},
        {30, "bad-gpg-signature", PackageInstallErrorCode::transactionFailed},
        {40, "package-corrupt", PackageInstallErrorCode::transactionFailed},
        {64, "cannot-fetch-sources", PackageInstallErrorCode::transactionFailed},
        {48, "not-authorized", PackageInstallErrorCode::notAuthorized},
    };
    for (const auto& c : cases) {
        const std::string id = "pkg-error-" + std::to_string(c.code) + ";2.0;amd64;repo";
        const auto error = failureOf(transactions.updatePackages(transaction_flags::onlyTrusted, {id}, {}));
        try {
            std::rethrow_exception(error);
        } catch (const PackageInstallError& e) {
            EXPECT_EQ(e.code(), c.folded) << c.name;
            ASSERT_TRUE(e.serviceError()) << c.name;
            EXPECT_EQ(packageKitErrorName(*e.serviceError()), c.name);
        } catch (...) {
            ADD_FAILURE() << c.name << ": not a package error";
        }
    }
    // The service's own cancellation reads as cancellation.
    EXPECT_TRUE(
        runtime::isCancellation(failureOf(transactions.updatePackages(0, {"pkg-error-17;2.0;amd64;repo"}, {}))));
    EXPECT_EQ(packageKitErrorName(999), "unknown");
}

TEST_F(PackageKitTransactionsTest, WithoutAServiceEveryCallIsUnavailable)
{
    service.reset();
    PackageKitTransactions transactions({bus.address()});
    try {
        main.run(transactions.searchFiles(PackageFilter::installed, "/usr/bin/velmora"));
        ADD_FAILURE() << "no error";
    } catch (const PackageInstallError& e) {
        EXPECT_EQ(e.code(), PackageInstallErrorCode::serviceUnavailable);
        EXPECT_FALSE(e.serviceError());
    }
}

}  // namespace
}  // namespace velmora::platform::packages
