#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// A blocking call that returns only when the test releases it.
struct HeldCall {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::shared_future<void> started = entered.get_future().share();

    std::function<int()> call(int value)
    {
        return [this, value] {
            entered.set_value();
            released.wait();
            return value;
        };
    }
};

struct BlockingRace : testing::Test {
    TestMainThread main;
    ManualClock clock;
    BlockingPool pool{2};
    std::promise<int> late;

    // A call's thread may still be posting into the main context just after its waiter resumed.
    ~BlockingRace() override
    {
        main.runUntil([&] { return pool.outstanding() == 0; });
    }

    Task<std::optional<int>> start(std::function<int()> call)
    {
        std::function<void(int)> onLate = [this](int value) { late.set_value(value); };
        return Task<std::optional<int>>::spawn(main.executor(), [this, call = std::move(call), onLate]() mutable {
            return raceBlocking<int>(pool, clock, 1s, std::move(call), std::move(onLate));
        });
    }
};

TEST_F(BlockingRace, ACallThatEndsFirstGivesItsResult)
{
    auto race = start([] { return 7; });
    EXPECT_EQ(main.run(race.value()), 7);
    // The deadline that lost was withdrawn.
    EXPECT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 0; }));
}

TEST_F(BlockingRace, TheDeadlineWinsAgainstAHungCallWhichHandsItsLateResultOn)
{
    HeldCall held;
    auto race = start(held.call(5));
    ASSERT_TRUE(main.runUntil(
        [&] { return held.started.wait_for(0s) == std::future_status::ready && clock.sleeperCount() == 1; }));
    clock.advance(1s);
    EXPECT_EQ(main.run(race.value()), std::nullopt);
    EXPECT_EQ(pool.outstanding(), 1u);

    // The pool still serves other calls while one hangs.
    auto other = start([] { return 9; });
    EXPECT_EQ(main.run(other.value()), 9);

    held.release.set_value();
    EXPECT_EQ(late.get_future().get(), 5);
    ASSERT_TRUE(main.runUntil([&] { return pool.outstanding() == 0; }));
}

TEST(BlockingPool, DestroyingItNeverWaitsForAHungCallAndDropsQueuedOnes)
{
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    auto hungEnded = std::make_shared<std::promise<void>>();
    {
        BlockingPool pool(1);
        pool.post([entered, released = release->get_future().share(), hungEnded] {
            entered->set_value();
            released.wait();
            hungEnded->set_value();
        });
        entered->get_future().wait();
        pool.post([queuedRan] { *queuedRan = true; });
        EXPECT_EQ(pool.outstanding(), 2u);
    }  // returns while the first call still hangs
    release->set_value();
    hungEnded->get_future().wait();
    EXPECT_FALSE(*queuedRan);
}

}  // namespace
}  // namespace velmora::runtime
