// The installer against the real PackageKit daemon (dummy backend) and polkit on a private
// system-type bus: the signals, enumerations and filters as the service really sends and reads them.
#include "platform/packages/packagekit_installer.hpp"
#include "platform/packages/packagekit_transactions.hpp"

#include "dbus/packagekit_daemon.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace velmora::platform::packages {
namespace {

using velmora::testing::PackageKitDaemon;

class PackageKitDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            VELMORA_REQUIRE_SERVICE("packagekitd runs only as root");
        if (!PackageKitDaemon::canIsolateState())
            VELMORA_REQUIRE_SERVICE("no private mount namespace for PackageKit's state here");
        VELMORA_REQUIRE_SERVICE(PackageKitDaemon::missingPrograms());
        daemon = std::make_unique<PackageKitDaemon>(dir.path());
        VELMORA_REQUIRE_SERVICE(daemon->failure());
    }

    struct Outcome {
        std::optional<PackageInstallErrorCode> error;
        std::vector<double> progress;
    };

    Outcome install(const std::string& package)
    {
        PackageKitInstaller installer({daemon->address()});
        // Reported from the installer's thread.
        auto progress = std::make_shared<std::pair<std::mutex, std::vector<double>>>();
        Outcome outcome;
        try {
            main.run(installer.install(package, [progress](double fraction) {
                std::lock_guard lock(progress->first);
                progress->second.push_back(fraction);
            }));
        } catch (const PackageInstallError& e) {
            outcome.error = e.code();
        } catch (const std::exception& e) {
            ADD_FAILURE() << package << ": " << e.what();
        }
        std::lock_guard lock(progress->first);
        outcome.progress = progress->second;
        return outcome;
    }

    TempDir dir;
    std::unique_ptr<PackageKitDaemon> daemon;
    runtime::TestMainThread main;
};

TEST_F(PackageKitDaemonTest, OutcomesAsTheServiceReportsThem)
{
    struct Case {
        const char* package;
        std::optional<PackageInstallErrorCode> error;
        std::vector<double> progress;
    };
    const Case cases[] = {
        // Resolved as installed: complete at once, without an install transaction.
        {"glib2", std::nullopt, {1.0}},
        {"no-such-package-here", PackageInstallErrorCode::packageNotFound, {}},
        // The backend's one available package comes from an unsigned repository: a trusted-only
        // install is refused, and the installer does not retry it untrusted.
        {"vips-doc", PackageInstallErrorCode::transactionFailed, {}},
    };
    for (const auto& c : cases) {
        const auto outcome = install(c.package);
        EXPECT_EQ(outcome.error, c.error) << c.package;
        EXPECT_EQ(outcome.progress, c.progress) << c.package;
    }
}

}  // namespace
}  // namespace velmora::platform::packages

namespace velmora::platform::packages {
namespace {

// The dummy backend names one installed owner for any file and offers a fixed list of updates.
TEST_F(PackageKitDaemonTest, OwnerAndUpdatesAsTheServiceReportsThem)
{
    PackageKitTransactions transactions({daemon->address()});
    const auto owners = main.run(transactions.searchFiles(PackageFilter::installed, "/usr/bin/velmora"));
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].info, 1u);  // installed
    EXPECT_EQ(owners[0].name(), "vips-doc");
    main.run(transactions.refreshCache(false));
    const auto updates = main.run(transactions.getUpdates(PackageFilter::none));
    const auto powertop =
        std::find_if(updates.begin(), updates.end(), [](const PackageRecord& u) { return u.name() == "powertop"; });
    ASSERT_NE(powertop, updates.end());
    EXPECT_EQ(powertop->version(), "1.8-1.fc8");
}

}  // namespace
}  // namespace velmora::platform::packages
