#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

// Waiters before and after the event, one of them cancelled, one that keeps waiting when cancelled:
// each resumes once, the cancelled one with CancellationError, the others with a copy of the value.
TEST(Event, EveryWaiterEarlierOrLaterGetsTheValueAndACancelledWaiterOnlyLeavesItself)
{
    TestMainThread main;
    Event<std::string> event;
    std::vector<Task<std::string>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(Task<std::string>::spawn(main.executor(), [event] { return event.wait(); }));
    auto cancelled = Task<std::string>::spawn(main.executor(), [event] { return event.wait(); });
    auto stubborn = Task<std::string>::spawn(main.executor(), [event] { return event.waitUncancellable(); });
    main.context().poll();
    cancelled.cancel();
    stubborn.cancel();
    ASSERT_TRUE(main.runUntil([&] { return cancelled.isDone(); }));
    EXPECT_THROW(main.run(cancelled.value()), CancellationError);
    EXPECT_FALSE(stubborn.isDone());
    EXPECT_FALSE(event.isSet());

    std::jthread([event] { EXPECT_TRUE(event.set("ready")); }).join();
    EXPECT_FALSE(event.set("again"));
    EXPECT_FALSE(event.fail(std::make_exception_ptr(std::runtime_error("late"))));
    for (auto& waiter : waiters)
        EXPECT_EQ(main.run(waiter.value()), "ready");
    EXPECT_EQ(main.run(stubborn.value()), "ready");
    EXPECT_EQ(main.run(event.wait()), "ready");  // a set event does not wait
}

TEST(Event, FailureReachesEveryWaiter)
{
    TestMainThread main;
    Event<void> failed;
    auto waiter = Task<void>::spawn(main.executor(), [failed] { return failed.wait(); });
    main.context().poll();
    failed.fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_THROW(main.run(waiter.value()), std::runtime_error);
    EXPECT_THROW(main.run(failed.wait()), std::runtime_error);
    EXPECT_FALSE(failed.set());
}

}  // namespace
}  // namespace velmora::runtime
