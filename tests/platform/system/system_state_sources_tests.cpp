// The system-state sources against the logind stand-in on a private bus, which also stands in as
// the session bus for the screen savers' signals, and a fake DPMS reader.

#include "platform/system/system_state_sources.hpp"

#include "dbus/fake_logind.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <string>
#include <vector>

namespace velmora::platform::system {
namespace {

using velmora::testing::FakeLogind;
using velmora::testing::PrivateBus;

std::string name(SystemStateCause cause)
{
    switch (cause) {
    case SystemStateCause::screenLocked: return "lock";
    case SystemStateCause::screenSaver: return "saver";
    case SystemStateCause::displaysAsleep: return "displays";
    case SystemStateCause::systemSleep: return "sleep";
    }
    return "?";
}

// Emits ActiveChanged(active) of `interface` from a connection of its own.
void emitScreenSaver(const std::string& address, const char* interface, const char* path, bool active)
{
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    ASSERT_GE(sd_bus_emit_signal(bus, path, interface, "ActiveChanged", "b", static_cast<int>(active)), 0);
    sd_bus_flush_close_unref(bus);
}

class SystemStateSourcesTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the logind stand-in"); }

    SystemStateSources::Handler recorder()
    {
        return [this](SystemStateCause cause, bool active) { events.push_back((active ? "+" : "-") + name(cause)); };
    }
    bool settle(std::size_t count)
    {
        return main.runUntil([&] { return events.size() >= count; }, std::chrono::seconds(10));
    }

    TempDir dir;
    PrivateBus bus{dir.path()};
    runtime::TestMainThread main;
    std::vector<std::string> events;
};

TEST_F(SystemStateSourcesTest, LockScreenSaverAndSleepReachMainInOrder)
{
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    SystemStateSources::Options options;
    options.systemBusAddress = bus.address();
    options.sessionBusAddress = bus.address();
    options.displaysAsleep = [] { return std::optional<bool>(); };
    SystemStateSources sources(main.executor(), recorder(), options);
    // Every match is in place once a sleep signal arrives (the sources listen only after all are
    // set up); the signals sent before then are lost, and late repeats are drained.
    for (int attempt = 0; attempt < 30 && events.empty(); ++attempt) {
        logind.prepareForSleep(true);
        main.runUntil([&] { return !events.empty(); }, std::chrono::milliseconds(300));
    }
    ASSERT_FALSE(events.empty());
    main.runUntil([] { return false; }, std::chrono::milliseconds(300));
    events.clear();

    // Through the real method, as a screen locker calls it.
    sd_bus* client = nullptr;
    ASSERT_GE(sd_bus_new(&client), 0);
    ASSERT_GE(sd_bus_set_address(client, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
    ASSERT_GE(sd_bus_start(client), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(sd_bus_call_method(client, "org.freedesktop.login1", FakeLogind::sessionPath,
                                 "org.freedesktop.login1.Session", "SetLockedHint", &error, nullptr, "b", 1),
              0);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(client);
    ASSERT_TRUE(settle(1));
    emitScreenSaver(bus.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", true);
    ASSERT_TRUE(settle(2));
    emitScreenSaver(bus.address(), "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", false);
    ASSERT_TRUE(settle(3));
    logind.setLockedHint(false);
    ASSERT_TRUE(settle(4));
    logind.prepareForSleep(false);
    ASSERT_TRUE(settle(5));
    EXPECT_EQ(events, (std::vector<std::string>{"+lock", "+saver", "-saver", "-lock", "-sleep"}));
}

TEST_F(SystemStateSourcesTest, DisplaysAreReportedOnChangeOnlyAndNotAtLaunch)
{
    std::atomic<int> reads{0};
    // Asleep at launch (not reported), then awake, awake, asleep.
    const std::vector<bool> readings{true, false, false, true};
    SystemStateSources::Options options;
    options.systemBusAddress = "unix:path=" + (dir.path() / "none").string();
    options.sessionBusAddress = options.systemBusAddress;
    options.displaysInterval = std::chrono::milliseconds(10);
    options.displaysAsleep = [&]() -> std::optional<bool> {
        const auto i = static_cast<std::size_t>(reads++);
        return readings[std::min(i, readings.size() - 1)];
    };
    SystemStateSources sources(main.executor(), recorder(), options);
    ASSERT_TRUE(settle(2));
    main.runUntil([&] { return reads > 6; });
    EXPECT_EQ(events, (std::vector<std::string>{"-displays", "+displays"}));
}

TEST_F(SystemStateSourcesTest, WithoutBusesOrDpmsNothingFires)
{
    SystemStateSources::Options options;
    options.systemBusAddress = "unix:path=" + (dir.path() / "none").string();
    options.sessionBusAddress = options.systemBusAddress;
    options.displaysAsleep = [] { return std::optional<bool>(); };
    {
        SystemStateSources sources(main.executor(), recorder(), options);
        main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmora::platform::system
