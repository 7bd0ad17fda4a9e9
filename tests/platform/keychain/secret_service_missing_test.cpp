// A program of its own: libsecret and GIO keep the first session bus they connect to for the life
// of the process, so this bus must be the only one the process ever sees.
#include "dbus/private_bus.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/libsecret_keychain_backend.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;

// A desktop whose session bus has no Secret Service and cannot start one.
TEST(SecretServiceMissingTest, EveryCallFailsAsUnavailable)
{
    TempDir dir;
    testing::PrivateBus bus(dir.path(), false);
    VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    DeadlineKeychainBackend backend(std::make_shared<LibsecretKeychainBackend>(modelProviderService(), "test"), 30s);

    const auto listed = backend.listAccounts();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(failureCause(listed.error()), KeychainFailureCause::unavailable)
        << listed.error().domain << " " << listed.error().code;
    const auto stored = backend.store("account", SecretBytes::fromText("sk-test"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(failureCause(stored.error()), KeychainFailureCause::unavailable);
}

}  // namespace
}  // namespace velmora::platform::keychain
