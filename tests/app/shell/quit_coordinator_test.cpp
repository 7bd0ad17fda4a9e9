// The quit coordinator: the first request prepares in order and then leaves the loop; a further
// request while the preparation runs ends the process at once.

#include "app/shell/quit_coordinator.hpp"

#include "runtime/event.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::app {
namespace {

struct QuitRecorder {
    std::vector<std::string> calls;
    runtime::Event<> stateHold;
    bool holdState = false;

    QuitCoordinator::Steps steps()
    {
        QuitCoordinator::Steps s;
        s.prepareState = [this]() -> runtime::Awaitable<void> {
            calls.push_back("state");
            if (holdState) {
                auto waiting = stateHold.wait();
                co_await std::move(waiting);
            }
            calls.push_back("state done");
        };
        s.prepareCenter = [this]() -> runtime::Awaitable<void> {
            calls.push_back("center");
            co_return;
        };
        s.relaunch = [this](const std::filesystem::path& path) { calls.push_back("relaunch " + path.string()); };
        s.leaveLoop = [this](int status) { calls.push_back("leave " + std::to_string(status)); };
        s.exitNow = [this] { calls.push_back("exit now"); };
        return s;
    }
};

TEST(QuitCoordinatorTest, FirstRequestStopsTheStateThenTheCentreThenLeavesWithZero)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    QuitCoordinator quit(main.executor(), recorder.steps());
    quit.request();
    EXPECT_TRUE(quit.requested());
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 4; }));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "state done", "center", "leave 0"}));
}

TEST(QuitCoordinatorTest, ARelaunchStartsTheGivenExecutableAfterBothPreparationsThenLeavesWithZero)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    recorder.holdState = true;
    QuitCoordinator quit(main.executor(), recorder.steps());
    quit.requestRelaunch("/usr/bin/velmora");
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 1; }));
    recorder.stateHold.set();
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 5; }));
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"state", "state done", "center", "relaunch /usr/bin/velmora", "leave 0"}));
    // A plain quit never relaunches.
    QuitRecorder plain;
    QuitCoordinator other(main.executor(), plain.steps());
    other.request();
    ASSERT_TRUE(main.runUntil([&] { return plain.calls.size() == 4; }));
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"state", "state done", "center", "leave 0"}));
}

TEST(QuitCoordinatorTest, AQuitRequestDuringARelaunchStillEndsTheProcessAtOnce)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    recorder.holdState = true;
    QuitCoordinator quit(main.executor(), recorder.steps());
    quit.requestRelaunch("/usr/bin/velmora");
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 1; }));
    quit.request();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "exit now"}));
}

TEST(QuitCoordinatorTest, SecondRequestDuringASlowStopExitsAtOnce)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    recorder.holdState = true;
    QuitCoordinator quit(main.executor(), recorder.steps());
    quit.request();
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 1; }));
    quit.request();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "exit now"}));
    recorder.stateHold.set();
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 5; }));
}

TEST(QuitCoordinatorTest, AFailingPreparationStillQuits)
{
    runtime::TestMainThread main;
    std::vector<std::string> calls;
    QuitCoordinator::Steps steps;
    steps.prepareState = []() -> runtime::Awaitable<void> {
        throw std::runtime_error("stop failed");
        co_return;
    };
    steps.leaveLoop = [&](int status) { calls.push_back("leave " + std::to_string(status)); };
    steps.exitNow = [&] { calls.push_back("exit now"); };
    QuitCoordinator quit(main.executor(), std::move(steps));
    quit.request();
    ASSERT_TRUE(main.runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
}

}  // namespace
}  // namespace velmora::app
