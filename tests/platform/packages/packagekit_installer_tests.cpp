#include "platform/packages/packagekit_installer.hpp"

#include "dbus/fake_packagekit.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace velmora::platform::packages {
namespace {

using velmora::testing::FakePackageKit;
using velmora::testing::PrivateBus;

class PackageKitInstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the PackageKit stand-in");
    }

    std::exception_ptr install(PackageKitInstaller& installer, const std::string& package)
    {
        try {
            main.run(installer.install(package, [this](double fraction) {
                std::lock_guard lock(mutex);
                progress.push_back(fraction);
            }));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    static std::optional<PackageInstallErrorCode> codeOf(std::exception_ptr error)
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const PackageInstallError& e) {
            return e.code();
        } catch (...) {
        }
        return std::nullopt;
    }

    TempDir dir;
    PrivateBus bus{dir.path()};
    runtime::TestMainThread main;
    std::mutex mutex;
    std::vector<double> progress;
};

TEST_F(PackageKitInstallerTest, InstallsTheResolvedPackageAsTrustedWithItsPercentage)
{
    FakePackageKit service(bus.address());
    ASSERT_TRUE(service.ready());
    PackageKitInstaller installer({bus.address()});

    EXPECT_FALSE(install(installer, "available-pkg"));
    EXPECT_EQ(progress, (std::vector<double>{0.3, 0.8}));
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "Resolve");
    EXPECT_EQ(calls[0].argument, "available-pkg");
    EXPECT_EQ(calls[1].method, "InstallPackages");
    EXPECT_EQ(calls[1].argument, "available-pkg;1.0;all;debian");
    EXPECT_EQ(calls[1].flags, 2u);  // only trusted
}

TEST_F(PackageKitInstallerTest, Outcomes)
{
    FakePackageKit service(bus.address());
    ASSERT_TRUE(service.ready());
    PackageKitInstaller installer({bus.address()});
    struct Case {
        const char* package;
        std::optional<PackageInstallErrorCode> error;
    };
    const Case cases[] = {
        {"installed-pkg", std::nullopt},
        {"no-such-pkg", PackageInstallErrorCode::packageNotFound},
        {"denied-pkg", PackageInstallErrorCode::notAuthorized},
    };
    for (const auto& c : cases) {
        auto error = install(installer, c.package);
        EXPECT_EQ(error != nullptr, c.error.has_value()) << c.package;
        EXPECT_EQ(codeOf(error), c.error) << c.package;
    }
    // An installed package needs no install transaction.
    for (const auto& call : service.calls())
        EXPECT_FALSE(call.method == "InstallPackages" && call.argument.starts_with("installed-pkg"));
}

TEST_F(PackageKitInstallerTest, WithoutAServiceTheInstallIsUnavailable)
{
    PackageKitInstaller installer({bus.address()});
    EXPECT_EQ(codeOf(install(installer, "available-pkg")), PackageInstallErrorCode::serviceUnavailable);
}

TEST_F(PackageKitInstallerTest, CancellingTheCallerCancelsTheTransaction)
{
    FakePackageKit service(bus.address());
    ASSERT_TRUE(service.ready());
    PackageKitInstaller installer({bus.address()});

    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool ended = false;
    boost::asio::co_spawn(main.executor(), installer.install("slow-pkg", {}),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                              error = e;
                              ended = true;
                          }));
    ASSERT_TRUE(main.runUntil([&] { return service.installStarted(); }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    EXPECT_TRUE(runtime::isCancellation(error));

    bool cancelled = false;
    for (int i = 0; i < 100 && !cancelled; ++i) {
        for (const auto& call : service.calls())
            cancelled = cancelled || call.method == "Cancel";
        if (!cancelled)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace velmora::platform::packages
