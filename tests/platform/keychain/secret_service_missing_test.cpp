// A program of its own: libsecret and GIO keep the first session bus they connect to for the life
// of the process, so this bus must be the only one the process ever sees.
#include "dbus/private_bus.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;

// A desktop whose session bus has no Secret Service and cannot start one: the keys the settings
// hold are listed and deleted as ever, but none can be saved or read.
TEST(SecretServiceMissingTest, NoKeyIsSavedOrReadAndTheSettingsStillList)
{
    TempDir dir;
    testing::PrivateBus bus(dir.path(), false);
    VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const auto keys = makeSealedKeychain(std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json"),
                                         modelProviderService(), 30s);

    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{});
    const auto stored = keys->store("ACCOUNT", SecretBytes::fromText("sk-test"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(failureCause(stored.error()), KeychainFailureCause::unavailable)
        << stored.error().domain << " " << stored.error().code;
    const auto read = keys->read("ACCOUNT");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(failureCause(read.error()), KeychainFailureCause::unavailable);
    EXPECT_EQ(keys->listAccounts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::platform::keychain
