// The quit coordinator: the first request prepares in order and then leaves the loop; a further
// request while the preparation runs no longer waits for capture, but still ends the report centre
// at once and leaves the loop, once.

#include "app/shell/quit_coordinator.hpp"

#include "runtime/event.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
        s.endCenterNow = [this] { calls.push_back("center now"); };
        s.relaunch = [this](const std::filesystem::path& path) { calls.push_back("relaunch " + path.string()); };
        s.leaveLoop = [this](int status) { calls.push_back("leave " + std::to_string(status)); };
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

// Ctrl+C pressed twice, a session that repeats its request: the capture stop is not waited for,
// but the session journal still goes (the centre, at once) and the loop is left, so that the steps
// after it run; whatever the stop does later changes nothing, and neither does a third request.
TEST(QuitCoordinatorTest, AFurtherRequestSkipsTheCaptureStopButStillEndsTheCentreAndLeavesOnce)
{
    runtime::TestMainThread main;
    for (const bool relaunch : {false, true}) {
        SCOPED_TRACE(relaunch ? "during a relaunch" : "during a quit");
        QuitRecorder recorder;
        recorder.holdState = true;
        QuitCoordinator quit(main.executor(), recorder.steps());
        if (relaunch)
            quit.requestRelaunch("/usr/bin/velmora");
        else
            quit.request();
        ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 1; }));
        EXPECT_EQ(quit.settingsBound(), std::chrono::milliseconds(500));
        quit.request();
        EXPECT_TRUE(quit.hurried());
        EXPECT_LT(quit.settingsBound(), std::chrono::milliseconds(500));
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "center now", "leave 0"}));
        recorder.stateHold.set();
        quit.request();
        ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 4; }));
        main.context().poll();
        // A hurried relaunch starts nothing again: the person asked to quit.
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "center now", "leave 0", "state done"}));
    }
}

// What ends with the first request (the hand-over to later launches) ends before any step awaits,
// and once.
TEST(QuitCoordinatorTest, TheFirstRequestsImmediateStepRunsAtOnceAndOnce)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    auto steps = recorder.steps();
    int requested = 0;
    steps.requested = [&] { ++requested; };
    QuitCoordinator quit(main.executor(), std::move(steps));
    quit.request();
    EXPECT_EQ(requested, 1);
    EXPECT_TRUE(recorder.calls.empty());
    quit.request();
    ASSERT_TRUE(main.runUntil([&] { return !recorder.calls.empty() && recorder.calls.back() == "leave 0"; }));
    EXPECT_EQ(requested, 1);
}

// Once the loop is left, a further request adds nothing: the end is under way.
TEST(QuitCoordinatorTest, ARequestAfterTheLoopWasLeftChangesNothing)
{
    runtime::TestMainThread main;
    QuitRecorder recorder;
    QuitCoordinator quit(main.executor(), recorder.steps());
    quit.request();
    ASSERT_TRUE(main.runUntil([&] { return recorder.calls.size() == 4; }));
    quit.request();
    quit.requestRelaunch("/usr/bin/velmora");
    main.context().poll();
    EXPECT_FALSE(quit.hurried());
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state", "state done", "center", "leave 0"}));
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
    QuitCoordinator quit(main.executor(), std::move(steps));
    quit.request();
    ASSERT_TRUE(main.runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
}

}  // namespace
}  // namespace velmora::app
