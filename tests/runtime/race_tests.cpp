#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A side that waits for its gate whatever happens and then reports whether it had been cancelled:
// the kind of loser that would hold the caller up if the race waited for it.
struct Stubborn {
    OneShot<int> gate;
    bool finished = false;
    bool sawCancellation = false;

    Awaitable<int> run()
    {
        const int v = co_await gate.waitUncancellable();
        sawCancellation = isCancelled(co_await asio::this_coro::cancellation_state);
        finished = true;
        co_return v;
    }
};

// A side that stops when cancelled.
struct Obedient {
    OneShot<int> gate;
    bool cancelled = false;

    Awaitable<int> run()
    {
        try {
            co_return co_await gate.wait();
        } catch (const CancellationError&) {
            cancelled = true;
            throw;
        }
    }
};

const char* name(LoserPolicy p) { return p == LoserPolicy::cancel ? "cancel" : "leaveRunning"; }

class Race : public testing::TestWithParam<LoserPolicy> {
protected:
    TestMainThread main;
};

TEST_P(Race, CallerResumesWithTheWinnerWhileTheLoserStillRuns)
{
    for (int winner : {0, 1}) {
        SCOPED_TRACE(winner);
        Stubborn a, b;
        auto caller = Task<std::variant<int, int>>::spawn(
            main.executor(), [&] { return race(main.executor(), GetParam(), a.run(), b.run()); });
        main.context().poll();
        auto& win = winner == 0 ? a : b;
        auto& lose = winner == 0 ? b : a;
        std::jthread([&] { win.gate.complete(10 + winner); }).join();

        const auto result = main.run(caller.value());
        EXPECT_EQ(result.index(), std::size_t(winner));
        EXPECT_EQ(winner == 0 ? std::get<0>(result) : std::get<1>(result), 10 + winner);
        EXPECT_FALSE(lose.finished);

        lose.gate.complete(99);
        ASSERT_TRUE(main.runUntil([&] { return lose.finished; }));
        EXPECT_EQ(lose.sawCancellation, GetParam() == LoserPolicy::cancel);
        EXPECT_FALSE(win.sawCancellation);
    }
}

TEST_P(Race, WinnersErrorReachesTheCaller)
{
    Stubborn loser;
    auto failing = []() -> Awaitable<int> {
        throw std::runtime_error("side failed");
        co_return 0;
    };
    EXPECT_THROW(main.run(race(main.executor(), GetParam(), failing(), loser.run())), std::runtime_error);
    EXPECT_FALSE(loser.finished);
    loser.gate.complete(0);
    ASSERT_TRUE(main.runUntil([&] { return loser.finished; }));
}

TEST_P(Race, VoidSidesAreReportedAsMonostate)
{
    auto quick = []() -> Awaitable<void> { co_return; };
    Stubborn slow;
    const auto result = main.run(race(main.executor(), GetParam(), quick(), slow.run()));
    EXPECT_EQ(result.index(), 0u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    slow.gate.complete(0);
    ASSERT_TRUE(main.runUntil([&] { return slow.finished; }));
}

TEST_P(Race, CallerCancellationFollowsThePolicy)
{
    Obedient a;
    Stubborn b;
    auto caller = Task<std::variant<int, int>>::spawn(
        main.executor(), [&] { return race(main.executor(), GetParam(), a.run(), b.run()); });
    main.context().poll();
    std::jthread([caller] { caller.cancel(); }).join();

    if (GetParam() == LoserPolicy::cancel) {
        // At once: neither side has finished, and the stubborn one is still waiting.
        EXPECT_THROW(main.run(caller.value()), CancellationError);
        EXPECT_FALSE(b.finished);
        EXPECT_TRUE(main.runUntil([&] { return a.cancelled; }));
        b.gate.complete(0);
        ASSERT_TRUE(main.runUntil([&] { return b.finished; }));
        EXPECT_TRUE(b.sawCancellation);
    } else {
        main.context().poll();
        EXPECT_FALSE(caller.isDone());
        a.gate.complete(5);
        const auto result = main.run(caller.value());
        EXPECT_EQ(result.index(), 0u);
        EXPECT_EQ(std::get<0>(result), 5);
        EXPECT_FALSE(a.cancelled);
        b.gate.complete(0);
        ASSERT_TRUE(main.runUntil([&] { return b.finished; }));
        EXPECT_FALSE(b.sawCancellation);
    }
}

TEST_P(Race, ManySidesTheFirstFinisherWins)
{
    Stubborn a, b, c;
    auto caller = Task<std::variant<int, int, int>>::spawn(
        main.executor(), [&] { return race(main.executor(), GetParam(), a.run(), b.run(), c.run()); });
    main.context().poll();
    std::jthread([&] { c.gate.complete(3); }).join();
    const auto result = main.run(caller.value());
    EXPECT_EQ(result.index(), 2u);
    EXPECT_EQ(std::get<2>(result), 3);
    a.gate.complete(0);
    b.gate.complete(0);
    ASSERT_TRUE(main.runUntil([&] { return a.finished && b.finished; }));
    EXPECT_EQ(a.sawCancellation, GetParam() == LoserPolicy::cancel);
}

// A caller that switched throw_if_cancelled off and is already cancelled: Asio does not throw at
// its co_await, so the race itself must see the cancellation (when the policy honours it) and
// start nothing.
TEST_P(Race, ACallerCancelledBeforeTheRaceStartsNothingWhenThePolicyCancels)
{
    bool started = false;
    auto side = [&]() -> Awaitable<int> {
        started = true;
        co_return 1;
    };
    OneShot<void> hold;
    auto caller = Task<int>::spawn(main.executor(), [&]() -> Awaitable<int> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await hold.waitUncancellable();
        auto racing = race(main.executor(), GetParam(), side(), side());
        const auto result = co_await std::move(racing);
        co_return static_cast<int>(result.index());
    });
    main.context().poll();
    caller.cancel();
    main.context().poll();
    hold.complete();
    if (GetParam() == LoserPolicy::cancel) {
        EXPECT_THROW(main.run(caller.value()), CancellationError);
        main.context().poll();
        EXPECT_FALSE(started);
    } else {
        EXPECT_NO_THROW(main.run(caller.value()));
        EXPECT_TRUE(started);
    }
}

TEST_P(Race, DeadlineWinsAgainstOverrunningWork)
{
    ManualClock clock(BootClock::time_point(100s));
    Stubborn work;
    auto caller = Task<std::optional<int>>::spawn(main.executor(), [&] {
        return withDeadline(main.executor(), clock, clock.now() + 5s, work.run(), GetParam());
    });
    ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 1; }));
    clock.advance(4s);
    main.context().poll();
    EXPECT_FALSE(caller.isDone());
    clock.advance(1s);  // exactly the deadline
    EXPECT_EQ(main.run(caller.value()), std::nullopt);
    EXPECT_FALSE(work.finished);

    work.gate.complete(1);
    ASSERT_TRUE(main.runUntil([&] { return work.finished; }));
    EXPECT_EQ(work.sawCancellation, GetParam() == LoserPolicy::cancel);
}

TEST_P(Race, WorkBeforeTheDeadlineWinsAndTheTimerIsCancelled)
{
    ManualClock clock;
    OneShot<int> gate;
    auto caller = Task<std::optional<int>>::spawn(main.executor(), [&] {
        return withDeadline(main.executor(), clock, clock.now() + 5s, gate.wait(), GetParam());
    });
    ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 1; }));
    gate.complete(3);
    EXPECT_EQ(main.run(caller.value()), 3);
    EXPECT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 0; }));
}

TEST_P(Race, PassedDeadlineTimesOutWithoutStartingTheWork)
{
    ManualClock clock(BootClock::time_point(10s));
    bool started = false;
    auto work = [&]() -> Awaitable<void> {
        started = true;
        co_return;
    };
    const auto result = main.run(withDeadline(main.executor(), clock, clock.now(), work(), GetParam()));
    EXPECT_FALSE(result.has_value());
    main.context().poll();
    EXPECT_FALSE(started);
}

// Ended from outside while the work runs: the caller gets the interruption's error at once, and the
// work is a loser like any other.
TEST_P(Race, AnInterruptionEndsTheRaceWithItsError)
{
    ManualClock clock;
    Stubborn work;
    RaceInterruption interruption;
    auto caller = Task<std::optional<int>>::spawn(main.executor(), [&] {
        return withDeadline(main.executor(), clock, clock.now() + 5s, work.run(), GetParam(), interruption);
    });
    ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 1; }));
    std::jthread([&] { interruption.interrupt(std::make_exception_ptr(std::runtime_error("decided"))); }).join();
    EXPECT_THROW(main.run(caller.value()), std::runtime_error);
    EXPECT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 0; }));
    EXPECT_FALSE(work.finished);

    work.gate.complete(1);
    ASSERT_TRUE(main.runUntil([&] { return work.finished; }));
    EXPECT_EQ(work.sawCancellation, GetParam() == LoserPolicy::cancel);
}

// Decided before the race begins, whether or not the deadline has passed too: nothing starts.
TEST_P(Race, AnEarlierInterruptionStartsNothing)
{
    for (const auto wait : {5s, 0s}) {
        SCOPED_TRACE(wait.count());
        ManualClock clock;
        bool started = false;
        auto work = [&]() -> Awaitable<int> {
            started = true;
            co_return 1;
        };
        RaceInterruption interruption;
        interruption.interrupt(std::make_exception_ptr(CancellationError{}));
        EXPECT_THROW(
            main.run(withDeadline(main.executor(), clock, clock.now() + wait, work(), GetParam(), interruption)),
            CancellationError);
        main.context().poll();
        EXPECT_FALSE(started);
        EXPECT_EQ(clock.sleeperCount(), 0u);
    }
}

// A clock that only knows how to sleep: the deadline still wins exactly, and a withdrawn one leaves.
class SleepOnlyClock final : public Clock {
public:
    BootClock::time_point now() const override { return manual.now(); }
    Awaitable<void> sleepUntil(BootClock::time_point deadline) override
    {
        auto sleeping = manual.sleepUntil(deadline);
        co_await std::move(sleeping);
    }
    ManualClock manual;
};

TEST_P(Race, ADeadlineOnAClockThatOnlySleeps)
{
    SleepOnlyClock clock;
    Stubborn overrun;
    auto timing = Task<std::optional<int>>::spawn(main.executor(), [&] {
        return withDeadline(main.executor(), clock, clock.now() + 5s, overrun.run(), GetParam());
    });
    ASSERT_TRUE(main.runUntil([&] { return clock.manual.sleeperCount() == 1; }));
    clock.manual.advance(5s);
    EXPECT_EQ(main.run(timing.value()), std::nullopt);
    overrun.gate.complete(0);
    ASSERT_TRUE(main.runUntil([&] { return overrun.finished; }));

    OneShot<int> gate;
    auto working = Task<std::optional<int>>::spawn(main.executor(), [&] {
        return withDeadline(main.executor(), clock, clock.now() + 5s, gate.wait(), GetParam());
    });
    ASSERT_TRUE(main.runUntil([&] { return clock.manual.sleeperCount() == 1; }));
    gate.complete(3);
    EXPECT_EQ(main.run(working.value()), 3);
    EXPECT_TRUE(main.runUntil([&] { return clock.manual.sleeperCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(, Race, testing::Values(LoserPolicy::cancel, LoserPolicy::leaveRunning),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace velmora::runtime
