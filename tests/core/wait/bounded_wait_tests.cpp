#include "core/wait/bounded_wait.hpp"

#include "core/pump.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using testing::pumpIdle;
using testing::pumpUntil;

// One bounded wait on a manual clock, with its work completed by hand.
class BoundedWaitTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    runtime::ManualClock clock;
    std::shared_ptr<runtime::OneShot<int>> work = std::make_shared<runtime::OneShot<int>>();
    int timeouts = 0;
    int resumptions = 0;
    std::optional<int> result;

    void start(double seconds)
    {
        boost::asio::co_spawn(
            io,
            [this, seconds]() -> runtime::Awaitable<void> {
                std::function<void()> onTimeout = [this] { ++timeouts; };
                result = co_await BoundedWait::value<int>(clock, seconds, std::move(onTimeout), work->wait());
                ++resumptions;
            },
            boost::asio::detached);
        pumpIdle(io);
    }
};

TEST_F(BoundedWaitTest, WorkThatFinishesFirstGivesItsValue)
{
    start(1.0);
    EXPECT_EQ(resumptions, 0);
    work->complete(7);
    ASSERT_TRUE(pumpUntil(io, [&] { return resumptions == 1; }));
    EXPECT_EQ(result, 7);
    // The timer that lost sleeps out its time and then does nothing.
    clock.advance(2s);
    pumpIdle(io);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(resumptions, 1);
}

TEST_F(BoundedWaitTest, ATimerThatFinishesFirstRunsOnTimeoutOnceAndDropsTheLateValue)
{
    start(1.0);
    clock.advance(999ms);
    pumpIdle(io);
    EXPECT_EQ(resumptions, 0);
    clock.advance(1ms);
    ASSERT_TRUE(pumpUntil(io, [&] { return resumptions == 1; }));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(timeouts, 1);
    // The work was not cancelled: it still completes, and its value goes nowhere.
    EXPECT_TRUE(work->complete(7));
    pumpIdle(io);
    EXPECT_EQ(resumptions, 1);
    EXPECT_EQ(timeouts, 1);
}

TEST_F(BoundedWaitTest, NoLimitTimesOutAtOnce)
{
    for (double seconds : {0.0, -3.0, std::nan("")}) {
        work = std::make_shared<runtime::OneShot<int>>();
        resumptions = 0;
        result = 1;
        start(seconds);
        ASSERT_TRUE(pumpUntil(io, [&] { return resumptions == 1; })) << seconds;
        EXPECT_EQ(result, std::nullopt) << seconds;
    }
}

TEST_F(BoundedWaitTest, CancellingTheCallerDoesNotShortenTheWait)
{
    std::optional<std::optional<int>> outcome;
    auto caller = runtime::Task<void>::spawn(io.get_executor(), [&]() -> runtime::Awaitable<void> {
        std::function<void()> onTimeout = [this] { ++timeouts; };
        outcome = co_await BoundedWait::value<int>(clock, 1.0, std::move(onTimeout), work->wait());
    });
    pumpIdle(io);
    caller.cancel();
    pumpIdle(io);
    EXPECT_FALSE(outcome);
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil(io, [&] { return caller.isDone(); }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(timeouts, 1);
}

TEST(BoundedWaitRace, ConcurrentCompletionsResumeEachWaiterOnceOnItsOwnExecutor)
{
    constexpr int calls = 200;
    runtime::WorkerPool pool(4);
    runtime::ManualClock clock;
    std::vector<std::shared_ptr<runtime::OneShot<int>>> works;
    std::atomic<int> resumed{0}, values{0}, timeouts{0}, offStrand{0}, doubleOutcome{0};
    std::vector<std::atomic<int>> perCall(calls);
    for (int i = 0; i < calls; ++i)
        works.push_back(std::make_shared<runtime::OneShot<int>>());
    for (int i = 0; i < calls; ++i) {
        auto strand = runtime::makeStrand(pool.executor());
        auto timedOut = std::make_shared<std::atomic<bool>>(false);
        boost::asio::co_spawn(
            strand,
            [&, i, strand, timedOut]() -> runtime::Awaitable<void> {
                std::function<void()> onTimeout = [&, timedOut] {
                    timedOut->store(true);
                    ++timeouts;
                };
                auto value = co_await BoundedWait::value<int>(clock, 1.0, std::move(onTimeout), works[i]->wait());
                if (!runtime::runningOn(strand))
                    ++offStrand;
                if (value.has_value() == timedOut->load())
                    ++doubleOutcome;
                if (value)
                    ++values;
                ++perCall[i];
                ++resumed;
            },
            boost::asio::detached);
    }
    while (clock.sleeperCount() < calls)
        std::this_thread::yield();

    // Every work completes from one thread while the clock passes the limit on another.
    std::thread completer([&] {
        for (auto& work : works)
            work->complete(1);
    });
    std::thread timer([&] { clock.advance(1s); });
    completer.join();
    timer.join();

    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (resumed < calls && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms); // room for a wrong second resumption to show
    pool.stop();
    pool.join();

    EXPECT_EQ(resumed, calls);
    for (int i = 0; i < calls; ++i)
        EXPECT_EQ(perCall[i], 1) << i;
    EXPECT_EQ(values + timeouts, calls);
    EXPECT_EQ(offStrand, 0);
    EXPECT_EQ(doubleOutcome, 0);
}

} // namespace
} // namespace velmora::core
