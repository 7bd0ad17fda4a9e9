// The chain of a controller's operations: strict order, errors contained, and the break that lets
// the next operation wait only for a teardown's stop.

#include "runtime/clock.hpp"
#include "runtime/operation_chain.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::runtime {
namespace {

TEST(OperationChain, RunsInOrderWhateverEachOperationDoes)
{
    TestMainThread main;
    ManualClock clock;
    std::vector<std::string> log;
    int failures = 0;
    OperationChain chain(main.executor(), [&](std::exception_ptr) { ++failures; });
    EXPECT_FALSE(chain.tail());
    chain.enqueue([&]() -> Awaitable<void> {
        log.push_back("slow begins");
        co_await clock.sleepFor(std::chrono::seconds(5));
        log.push_back("slow ends");
    });
    chain.enqueue([&]() -> Awaitable<void> {
        log.push_back("failing");
        throw std::runtime_error("x");
        co_return;
    });
    auto last = chain.enqueue([&]() -> Awaitable<void> {
        log.push_back("last");
        co_return;
    });
    main.runUntil([&] { return clock.sleeperCount() == 1; });
    EXPECT_EQ(log, (std::vector<std::string>{"slow begins"}));
    clock.advance(std::chrono::seconds(5));
    main.runUntil([&] { return last.isDone(); });
    EXPECT_EQ(log, (std::vector<std::string>{"slow begins", "slow ends", "failing", "last"}));
    EXPECT_EQ(failures, 1);
}

TEST(OperationChain, ABreakCancelsTheTailAndTheNextWaitsOnlyForTheGivenTask)
{
    TestMainThread main;
    ManualClock clock;
    int failures = 0;
    OperationChain chain(main.executor(), [&](std::exception_ptr) { ++failures; });
    bool hungEnded = false;
    chain.enqueue([&]() -> Awaitable<void> {
        co_await clock.sleepFor(std::chrono::hours(1));
        hungEnded = true;
    });
    main.runUntil([&] { return clock.sleeperCount() == 1; });
    bool stopWaits = false;
    auto stop = Task<void>::spawn(main.executor(), [&]() -> Awaitable<void> {
        stopWaits = true;
        co_await clock.sleepFor(std::chrono::seconds(2));
    });
    chain.breakWith(stop);
    bool nextRan = false;
    auto next = chain.enqueue([&]() -> Awaitable<void> {
        nextRan = true;
        co_return;
    });
    main.runUntil([&] { return stopWaits && clock.sleeperCount() == 1; });
    EXPECT_FALSE(nextRan);
    clock.advance(std::chrono::seconds(2));
    main.runUntil([&] { return next.isDone(); });
    EXPECT_TRUE(nextRan);
    EXPECT_FALSE(hungEnded) << "the cancelled operation never finished its wait";
    EXPECT_EQ(failures, 0) << "a cancelled operation is no failure";
}

}  // namespace
}  // namespace velmora::runtime
