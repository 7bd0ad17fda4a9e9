// The observer over the Linux sources, with the logind stand-in on a private bus: a lock told twice
// reaches the coordinator once.

#include "screen/system_state/system_sources.hpp"
#include "dbus/fake_logind.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

TEST(ScreenSystemStateThroughLogind, ALockToldTwiceSuspendsOnceAndItsEndResumes)
{
    TempDir dir;
    velmora::testing::PrivateBus bus(dir.path());
    VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the logind stand-in");
    velmora::testing::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    runtime::TestMainThread main;
    platform::system::SystemStateSources::Options options;
    options.systemBusAddress = bus.address();
    options.sessionBusAddress = bus.address();
    options.displaysAsleep = [] { return std::optional<bool>(); };
    ScreenSystemStateObserver observer(systemStateSources(main.executor(), options));
    std::vector<std::string> calls;
    observer.onSuspend = [&](ScreenSystemSuspensionCause c) { calls.push_back("+" + std::string(rawValue(c))); };
    observer.onResume = [&](ScreenSystemSuspensionCause c) { calls.push_back("-" + std::string(rawValue(c))); };
    observer.start();
    // The sources listen once every match is set up; lock signals sent before then are lost.
    for (int attempt = 0; attempt < 30 && calls.empty(); ++attempt) {
        logind.setLockedHint(true);
        main.runUntil([&] { return !calls.empty(); }, std::chrono::milliseconds(300));
    }
    logind.setLockedHint(true);
    main.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(calls, std::vector<std::string>{"+screenLocked"});
    logind.setLockedHint(false);
    ASSERT_TRUE(main.runUntil([&] { return calls.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls.back(), "-screenLocked");
    EXPECT_TRUE(observer.activeCauses().empty());
}

}  // namespace
}  // namespace velmora::screen
