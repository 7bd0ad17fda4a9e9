#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Thousands of one-shots, each awaited on one of several strands over a pool while three threads
// race to complete it; optionally each waiter is also cancelled (on its strand) at the same time.
// Every waiter must resume exactly once, on its own strand, with the winning completion.
struct StressCase {
    const char* name;
    bool cancelWaiters;
};

class OneShotStress : public testing::TestWithParam<StressCase> { };

TEST_P(OneShotStress, EveryWaiterResumesExactlyOnceOnItsStrand)
{
    constexpr int count = 4000;
    constexpr int completers = 3;
    WorkerPool pool(4);
    std::vector<Strand> strands;
    for (int i = 0; i < 8; ++i)
        strands.push_back(makeStrand(pool.executor()));

    struct Slot {
        OneShot<int> shot;
        std::atomic<int> wins{0};
        int winner = -1;  // written only by the single winner
        std::atomic<int> resumes{0};
        std::atomic<bool> onStrand{false};
        int received = -1;
        bool cancelled = false;
        asio::cancellation_signal signal;  // used on the waiter's strand only
    };
    std::vector<Slot> slots(count);
    std::atomic<int> finished{0};
    std::promise<void> allFinished;

    for (int i = 0; i < count; ++i) {
        auto& strand = strands[i % strands.size()];
        asio::co_spawn(
            strand,
            [&, i, strand]() -> Awaitable<void> {
                auto& s = slots[i];
                try {
                    s.received = co_await s.shot.wait();
                } catch (...) {
                    // Before the wait parks, Asio itself reports the cancellation as operation_aborted.
                    if (!isCancellation(std::current_exception()))
                        throw;
                    s.cancelled = true;
                }
                s.onStrand = runningOn(strand);
                if (s.resumes.fetch_add(1) == 0 && finished.fetch_add(1) + 1 == count) {
                    allFinished.set_value();
                }
            },
            asio::bind_cancellation_slot(slots[i].signal.slot(), asio::detached));
    }

    std::vector<std::jthread> threads;
    for (int t = 0; t < completers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) {
                auto& s = slots[(i + t * 997) % count];
                const int index = &s - slots.data();
                const int value = t * count + index;
                if (s.shot.complete(value)) {
                    s.winner = value;
                    s.wins.fetch_add(1);
                }
            }
        });
    }
    if (GetParam().cancelWaiters) {
        for (int i = 0; i < count; ++i) {
            asio::post(strands[i % strands.size()],
                       [&s = slots[i]] { s.signal.emit(asio::cancellation_type::terminal); });
        }
    }
    threads.clear();
    ASSERT_EQ(allFinished.get_future().wait_for(60s), std::future_status::ready);
    pool.join();

    int cancelled = 0;
    for (int i = 0; i < count; ++i) {
        auto& s = slots[i];
        ASSERT_EQ(s.wins.load(), 1) << i;
        ASSERT_EQ(s.resumes.load(), 1) << i;
        ASSERT_TRUE(s.onStrand.load()) << i;
        if (s.cancelled) {
            ++cancelled;
        } else {
            ASSERT_EQ(s.received, s.winner) << i;
        }
    }
    if (!GetParam().cancelWaiters) {
        EXPECT_EQ(cancelled, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, OneShotStress,
                         testing::Values(StressCase{"completions", false},
                                         StressCase{"completionsRacingCancellation", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneShot, CompletionBeforeTheWaitIsKeptAndLaterCompletionsAreRefused)
{
    TestMainThread main;
    OneShot<std::unique_ptr<int>> shot;  // move-only values work
    EXPECT_FALSE(shot.isCompleted());
    EXPECT_TRUE(shot.complete(std::make_unique<int>(1)));
    EXPECT_FALSE(shot.complete(std::make_unique<int>(2)));
    EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_TRUE(shot.isCompleted());
    EXPECT_EQ(*main.run(shot.wait()), 1);
}

TEST(OneShot, FailureReachesTheWaiter)
{
    TestMainThread main;
    OneShot<void> shot;
    EXPECT_TRUE(shot.fail(std::make_exception_ptr(std::runtime_error("broken"))));
    EXPECT_FALSE(shot.complete());
    EXPECT_THROW(main.run(shot.wait()), std::runtime_error);
}

TEST(OneShot, WaiterIsNeverResumedInsideComplete)
{
    TestMainThread main;
    OneShot<int> shot;
    std::optional<int> got;
    asio::co_spawn(
        main.context(), [&]() -> Awaitable<void> { got = co_await shot.wait(); }, asio::detached);
    main.context().poll();
    ASSERT_FALSE(got);
    // Completing from a handler on the waiter's own executor, where dispatch would run it inline.
    bool resumedInside = true;
    asio::post(main.context(), [&] {
        EXPECT_TRUE(shot.complete(5));
        resumedInside = got.has_value();
    });
    ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(resumedInside);
    EXPECT_EQ(*got, 5);
}

TEST(OneShot, CancelledWaiterLeavesTheShotOpen)
{
    TestMainThread main;
    OneShot<int> shot;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(main.context(), shot.wait(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                       error = e;
                       done = true;
                   }));
    main.context().poll();
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);

    EXPECT_TRUE(shot.complete(9));
    EXPECT_EQ(main.run(shot.wait()), 9);
}

TEST(OneShot, UncancellableWaitIgnoresTheWaitersCancellation)
{
    TestMainThread main;
    OneShot<int> shot;
    asio::cancellation_signal signal;
    std::optional<int> got;
    asio::co_spawn(main.context(), shot.waitUncancellable(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, int v) { got = v; }));
    main.context().poll();
    signal.emit(asio::cancellation_type::terminal);
    main.context().poll();
    EXPECT_FALSE(got);
    shot.complete(3);
    ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 3);
}

TEST(OneShot, SecondConcurrentWaiterIsRefused)
{
    TestMainThread main;
    OneShot<int> shot;
    asio::co_spawn(main.context(), shot.wait(), asio::detached);
    main.context().poll();
    EXPECT_THROW(main.run(shot.wait()), std::logic_error);
    shot.complete(1);
    main.context().poll();
}

}  // namespace
}  // namespace velmora::runtime
