#include "platform/packages/packagekit_transactions.hpp"

#include "dbus/fake_packagekit.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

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
    main.run(transactions.updatePackages(
        transaction_flags::onlyTrusted | transaction_flags::onlyDownload, {updates[0].id},
        [progress](const TransactionProgress& report) {
            std::lock_guard lock(progress->first);
            if (report.fraction)
                progress->second.push_back(*report.fraction);
        },
        nullptr));
    {
        std::lock_guard lock(progress->first);
        EXPECT_EQ(progress->second, (std::vector<double>{0.42, 1.0}));
    }
    const auto simulated = main.run(transactions.updatePackages(
        transaction_flags::onlyTrusted | transaction_flags::simulate, {updates[0].id}, {}, nullptr));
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
        const auto error = failureOf(transactions.updatePackages(transaction_flags::onlyTrusted, {id}, {}, nullptr));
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
    EXPECT_TRUE(runtime::isCancellation(
        failureOf(transactions.updatePackages(0, {"pkg-error-17;2.0;amd64;repo"}, {}, nullptr))));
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

// Another program on the bus sends signals for the running transaction, whose path any program can
// learn: a Package and a successful Finished.
TEST_F(PackageKitTransactionsTest, SignalsForTheTransactionFromAnotherSenderAreIgnored)
{
    PackageKitTransactions transactions({bus.address()});
    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    std::vector<PackageRecord> reported;
    bool ended = false;
    auto updating = [&]() -> runtime::Awaitable<void> {
        auto call =
            transactions.updatePackages(transaction_flags::onlyTrusted, {"stalling-pkg;2.0;amd64;repo"}, {}, nullptr);
        reported = co_await std::move(call);
    };
    boost::asio::co_spawn(main.executor(), updating(),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                              error = e;
                              ended = true;
                          }));
    ASSERT_TRUE(main.runUntil([&] { return service->installStarted(); }));

    sd_bus* forger = nullptr;
    ASSERT_GE(sd_bus_new(&forger), 0);
    ASSERT_GE(sd_bus_set_address(forger, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(forger, 1), 0);
    ASSERT_GE(sd_bus_start(forger), 0);
    const std::string path = "/org/freedesktop/PackageKit/t" + std::to_string(service->nextTransaction.load());
    const char* interface = "org.freedesktop.PackageKit.Transaction";
    EXPECT_GE(sd_bus_emit_signal(forger, path.c_str(), interface, "Package", "uss", 11u, "forged;6.6.6;amd64;evil", ""),
              0);
    EXPECT_GE(sd_bus_emit_signal(forger, path.c_str(), interface, "Finished", "uu", 1u, 0u), 0);
    // A call answered by the bus daemon returns once it has routed the two signals before it.
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", &callError, nullptr, ""),
              0);
    sd_bus_error_free(&callError);
    sd_bus_flush_close_unref(forger);

    // The transaction's thread reads them at once; a second later it is still waiting for the service.
    EXPECT_FALSE(main.runUntil([&] { return ended; }, std::chrono::seconds(1)));
    EXPECT_TRUE(reported.empty());
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    EXPECT_TRUE(runtime::isCancellation(error));
}

TEST_F(PackageKitTransactionsTest, ATransactionReportingPackagesWithoutEndFails)
{
    for (int i = 0; i <= 20000; ++i)
        service->offerUpdate("pkg" + std::to_string(i) + ";1.0;amd64;repo");
    PackageKitTransactions transactions({bus.address()});
    try {
        main.run(transactions.getUpdates(PackageFilter::none));
        ADD_FAILURE() << "no error";
    } catch (const PackageInstallError& e) {
        EXPECT_EQ(e.code(), PackageInstallErrorCode::transactionFailed);
    }
}

}  // namespace
}  // namespace velmora::platform::packages
