#include "platform/system/logind_power_events.hpp"

#include "runtime/one_shot.hpp"
#include "dbus/fake_logind.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace velmora::platform::system {
namespace {

using velmora::testing::FakeLogind;
using velmora::testing::PrivateBus;

class LogindPowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(bus.started() ? "" : "no dbus-daemon for the logind stand-in"); }

    // Records what reached `main`, in order.
    LogindPowerEvents::Handlers recordingHandlers(std::function<std::optional<runtime::Task<void>>()> willSleep = {})
    {
        return {
            [this, willSleep] {
                events.push_back("will-sleep");
                return willSleep ? willSleep() : std::nullopt;
            },
            [this] { events.push_back("did-wake"); },
            [this](bool held) { events.push_back(held ? "taken" : "released"); },
        };
    }

    bool settle(const std::function<bool()>& done) { return main.runUntil(done, std::chrono::seconds(10)); }

    TempDir dir;
    PrivateBus bus{dir.path()};
    runtime::TestMainThread main;
    std::vector<std::string> events;
};

TEST_F(LogindPowerEventsTest, HoldsADelayInhibitorWhileAwakeAndTakesANewOneOnWake)
{
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    LogindPowerEvents power(main.executor(), recordingHandlers(), {bus.address()});

    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 1 && events.size() == 1; }));
    const auto first = logind.inhibitions().at(0);
    EXPECT_EQ(first.what, "sleep");
    EXPECT_EQ(first.who, "Velmora");
    EXPECT_EQ(first.mode, "delay");

    // Idle: nothing to stop, so the sleep is let go at once.
    logind.prepareForSleep(true);
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 0 && events.size() == 3; }));
    logind.prepareForSleep(false);
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 1 && events.size() == 5; }));
    EXPECT_EQ(events, (std::vector<std::string>{"taken", "will-sleep", "released", "did-wake", "taken"}));
    EXPECT_EQ(logind.inhibitions().size(), 2u);
    EXPECT_TRUE(logind.inhibitions().at(0).released);
}

TEST_F(LogindPowerEventsTest, SleepWaitsForTheStopTaskToEnd)
{
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    runtime::OneShot<void> stopped;
    LogindPowerEvents power(main.executor(), recordingHandlers([&] {
                                return runtime::Task<void>::spawn(
                                    main.executor(),
                                    [stopped]() -> runtime::Awaitable<void> { co_await stopped.wait(); });
                            }),
                            {bus.address()});
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 1; }));

    logind.prepareForSleep(true);
    ASSERT_TRUE(settle([&] { return events.size() == 2; }));
    // Long enough for a wrong early release to reach the stand-in (its default delay limit is 5 s).
    main.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(logind.heldInhibitors(), 1);

    stopped.complete();
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 0 && events.size() == 3; }));
    EXPECT_EQ(events.back(), "released");
}

TEST_F(LogindPowerEventsTest, AStopThatNeverEndsIsGivenUpAtTheDelayLimit)
{
    FakeLogind logind(bus.address(), {.inhibitDelayMaxUSec = 200'000});
    ASSERT_TRUE(logind.ready());
    runtime::OneShot<void> never;
    LogindPowerEvents power(main.executor(), recordingHandlers([&] {
                                return runtime::Task<void>::spawn(
                                    main.executor(), [never]() -> runtime::Awaitable<void> { co_await never.wait(); });
                            }),
                            {bus.address()});
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 1; }));

    logind.prepareForSleep(true);
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 0 && events.size() == 3; }));
    // The wake after it takes a fresh inhibitor; the stale stop ending later releases nothing.
    logind.prepareForSleep(false);
    ASSERT_TRUE(settle([&] { return logind.heldInhibitors() == 1 && events.size() == 5; }));
    never.complete();
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(logind.heldInhibitors(), 1);
}

TEST_F(LogindPowerEventsTest, WithoutLogindOrABusOneLineOneFailureAndNoEvents)
{
    using Failure = LogindPowerEvents::Failure;
    struct Case {
        const char* name;
        std::string address;
        const char* logged;
        Failure failure;
        int code;
    };
    const Case cases[] = {
        {"bus without logind", bus.address(), "reason=no_logind", Failure::noLogind, 0},
        {"no bus", "unix:path=" + (dir.path() / "missing").string(), "reason=no_system_bus", Failure::noBus, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        LogCapture log;
        std::vector<std::pair<Failure, int>> failures;
        {
            auto handlers = recordingHandlers();
            handlers.failed = [&](Failure failure, int code) { failures.emplace_back(failure, code); };
            LogindPowerEvents power(main.executor(), std::move(handlers), {c.address});
            ASSERT_TRUE(settle([&] { return !failures.empty(); }));
        }
        EXPECT_TRUE(events.empty());
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].first, c.failure);
        if (c.code != 0) {
            EXPECT_EQ(failures[0].second, c.code);
        }
        const auto text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_EQ(text.find("event=power_events_unavailable"), text.rfind("event=power_events_unavailable"));
    }
}

}  // namespace
}  // namespace velmora::platform::system
