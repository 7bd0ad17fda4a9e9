#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Cancellation, RecognisesEveryCancellationFormAndNothingElse)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    };
    const Case cases[] = {
        {"CancellationError", std::make_exception_ptr(CancellationError{}), true},
        {"asio operation_aborted", std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
         true},
        {"std operation_canceled",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))), true},
        {"other asio error", std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)), false},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCancellation(c.error), c.cancellation);
        if (c.cancellation) {
            EXPECT_THROW(std::rethrow_exception(normalizeCancellation(c.error)), CancellationError);
        } else {
            EXPECT_EQ(normalizeCancellation(c.error), c.error);
        }
    }
}

TEST(BootClock, ReadsBootTime)
{
    timespec before{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const auto now = BootClock::now().time_since_epoch();
    timespec after{};
    clock_gettime(CLOCK_BOOTTIME, &after);
    EXPECT_GE(now, std::chrono::seconds(before.tv_sec) + std::chrono::nanoseconds(before.tv_nsec));
    EXPECT_LE(now, std::chrono::seconds(after.tv_sec) + std::chrono::nanoseconds(after.tv_nsec));
}

TEST(SuspendingClock, ReadsTheMonotonicClockThatStopsInSuspend)
{
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const auto now = SystemSuspendingTime().now().time_since_epoch();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, std::chrono::seconds(before.tv_sec) + std::chrono::nanoseconds(before.tv_nsec));
    EXPECT_LE(now, std::chrono::seconds(after.tv_sec) + std::chrono::nanoseconds(after.tv_nsec));
}

TEST(SuspendingClock, ManualFormMovesOnlyWhenTold)
{
    ManualSuspendingTime time(SuspendingClock::time_point(10s));
    EXPECT_EQ(time.now(), SuspendingClock::time_point(10s));
    time.advance(1500ms);
    EXPECT_DOUBLE_EQ(secondsBetween(SuspendingClock::time_point(10s), time.now()), 1.5);
    time.set(SuspendingClock::time_point(3s));
    EXPECT_EQ(time.now(), SuspendingClock::time_point(3s));
}

TEST(BootClock, LimitsInSecondsBecomeSafeDurations)
{
    EXPECT_EQ(durationFromSeconds(1.5), 1500ms);
    for (double none : {0.0, -3.0, std::nan("")})
        EXPECT_EQ(durationFromSeconds(none), 0s) << none;
    EXPECT_EQ(durationFromSeconds(INFINITY), durationFromSeconds(1e300));
    EXPECT_LE(durationFromSeconds(INFINITY), std::chrono::hours(24 * 366 * 10));
}

TEST(BootClock, ReactorWaitsAreCappedAtOneSecond)
{
    EXPECT_EQ(CappedWaitTraits::to_wait_duration(BootClock::duration(1h)), 1s);
    EXPECT_EQ(CappedWaitTraits::to_wait_duration(BootClock::duration(250ms)), 250ms);
    EXPECT_LE(CappedWaitTraits::to_wait_duration(BootClock::now() + 10min), 1s);
    EXPECT_LE(CappedWaitTraits::to_wait_duration(BootClock::now() - 1s), 0s);
}

// The two clocks of the system behind the Clock interface: the boot clock for deadlines and the
// suspending clock for progress.
template <class C>
void expectDeadlinesCompleteAndTimersFire()
{
    TestMainThread main;
    C clock;
    main.run(clock.sleepUntil(clock.now()));
    main.run(clock.sleepUntil(clock.now() - 1h));
    main.run(clock.sleepFor(-1s));
    const auto start = clock.now();
    main.run(clock.sleepFor(2ms));
    EXPECT_GE(clock.now() - start, 2ms);
}

template <class C>
void expectCancellingTheSleeperThrowsCancellationError()
{
    TestMainThread main;
    C clock;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(main.context(), clock.sleepFor(1h),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                   }));
    main.context().poll();
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
}

TEST(SystemClock, PastAndPresentDeadlinesCompleteAndTimersFire) { expectDeadlinesCompleteAndTimersFire<SystemClock>(); }

TEST(SystemClock, CancellingTheSleeperThrowsCancellationError)
{
    expectCancellingTheSleeperThrowsCancellationError<SystemClock>();
}

TEST(MonotonicClock, ReadsTheMonotonicClock)
{
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const auto now = MonotonicClock().now().time_since_epoch();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, std::chrono::seconds(before.tv_sec) + std::chrono::nanoseconds(before.tv_nsec));
    EXPECT_LE(now, std::chrono::seconds(after.tv_sec) + std::chrono::nanoseconds(after.tv_nsec));
}

TEST(MonotonicClock, PastAndPresentDeadlinesCompleteAndTimersFire)
{
    expectDeadlinesCompleteAndTimersFire<MonotonicClock>();
}

TEST(MonotonicClock, CancellingTheSleeperThrowsCancellationError)
{
    expectCancellingTheSleeperThrowsCancellationError<MonotonicClock>();
}

// Sleepers on a ManualClock, each recording when (in clock time) and where it resumed.
struct Sleepers {
    struct Wake {
        BootClock::time_point at;
        bool onOwnStrand;
    };

    explicit Sleepers(TestMainThread& m) : main(m) { }

    void add(Executor ex, BootClock::time_point deadline)
    {
        auto strand = makeStrand(ex);
        const auto index = wakes.size();
        wakes.emplace_back();
        asio::co_spawn(
            strand,
            [this, strand, deadline, index]() -> Awaitable<void> {
                co_await clock.sleepUntil(deadline);
                std::lock_guard lock(mutex);
                wakes[index] = Wake{clock.now(), runningOn(strand)};
            },
            asio::detached);
    }

    // Once woken() has counted a wake under the lock, the test thread may read it.
    std::size_t woken() const
    {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& w : wakes)
            n += w.has_value();
        return n;
    }

    TestMainThread& main;
    mutable std::mutex mutex;
    ManualClock clock{BootClock::time_point(10s)};
    std::vector<std::optional<Wake>> wakes;
};

TEST(ManualClock, AdvanceResumesExactlyTheDueSleepersOnTheirOwnStrands)
{
    TestMainThread main;
    WorkerPool pool(2);
    Sleepers s(main);
    const auto t0 = s.clock.now();
    s.add(main.executor(), t0 + 5s);
    s.add(pool.executor(), t0 + 5s);
    s.add(main.executor(), t0 + 6s);
    s.add(pool.executor(), t0 + 1h);
    ASSERT_TRUE(main.runUntil([&] { return s.clock.sleeperCount() == 4; }));

    s.clock.advance(4999ms);
    main.context().poll();
    EXPECT_EQ(s.clock.sleeperCount(), 4u);

    s.clock.advance(1ms);  // exactly at the deadline: due
    ASSERT_TRUE(main.runUntil([&] { return s.woken() == 2; }));
    EXPECT_EQ(s.clock.sleeperCount(), 2u);
    for (int i : {0, 1}) {
        EXPECT_EQ(s.wakes[i]->at, t0 + 5s);
        EXPECT_TRUE(s.wakes[i]->onOwnStrand);
    }

    s.clock.set(t0 + 2h);
    ASSERT_TRUE(main.runUntil([&] { return s.woken() == 4; }));
    EXPECT_EQ(s.clock.sleeperCount(), 0u);
}

TEST(ManualClock, ReachedDeadlineCompletesWithoutParking)
{
    TestMainThread main;
    ManualClock clock(BootClock::time_point(1s));
    main.run(clock.sleepUntil(clock.now()));
    main.run(clock.sleepFor(0s));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClock, CancelledSleeperLeavesAndThrows)
{
    TestMainThread main;
    ManualClock clock;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(main.context(), clock.sleepFor(1s),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                   }));
    ASSERT_TRUE(main.runUntil([&] { return clock.sleeperCount() == 1; }));
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    clock.advance(2s);  // nothing left to resume
    main.context().poll();
}

// What rang an alarm, on which thread, and how often.
struct AlarmRings {
    std::mutex mutex;
    int count = 0;
    std::exception_ptr error;

    Clock::Ring ring()
    {
        return [this](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            ++count;
            error = e;
        };
    }
    int rung()
    {
        std::lock_guard lock(mutex);
        return count;
    }
};

template <class C>
void expectAlarmsRingAtTheirDeadlineUnlessCancelled()
{
    TestMainThread main;
    C clock;
    AlarmRings due, withdrawn;
    auto ringing = clock.setAlarm(main.executor(), clock.now() + 2ms, due.ring());
    auto cancelled = clock.setAlarm(main.executor(), clock.now() + 1ms, withdrawn.ring());
    cancelled->cancel();
    ASSERT_TRUE(main.runUntil([&] { return due.rung() == 1; }));
    EXPECT_EQ(due.error, nullptr);
    main.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(due.rung(), 1);
    EXPECT_EQ(withdrawn.rung(), 0);
}

TEST(SystemClock, AlarmsRingAtTheirDeadlineUnlessCancelled)
{
    expectAlarmsRingAtTheirDeadlineUnlessCancelled<SystemClock>();
}

TEST(MonotonicClock, AlarmsRingAtTheirDeadlineUnlessCancelled)
{
    expectAlarmsRingAtTheirDeadlineUnlessCancelled<MonotonicClock>();
}

// An alarm is a sleeper: due exactly at its deadline, gone when cancelled, and told when the clock
// goes away under it.
TEST(ManualClock, AlarmsAreSleepersThatLeaveQuietlyWhenCancelled)
{
    TestMainThread main;
    AlarmRings due, withdrawn, passed, orphaned;
    {
        ManualClock clock(BootClock::time_point(10s));
        auto ringing = clock.setAlarm(main.executor(), clock.now() + 5s, due.ring());
        auto cancelled = clock.setAlarm(main.executor(), clock.now() + 5s, withdrawn.ring());
        clock.setAlarm(main.executor(), clock.now(), passed.ring());
        clock.setAlarm(main.executor(), clock.now() + 1h, orphaned.ring());
        EXPECT_EQ(clock.sleeperCount(), 3u);
        cancelled->cancel();
        EXPECT_EQ(clock.sleeperCount(), 2u);
        ASSERT_TRUE(main.runUntil([&] { return passed.rung() == 1; }));

        clock.advance(4999ms);
        main.context().poll();
        EXPECT_EQ(due.rung(), 0);
        clock.advance(1ms);
        ASSERT_TRUE(main.runUntil([&] { return due.rung() == 1; }));
        EXPECT_EQ(due.error, nullptr);
        EXPECT_EQ(clock.sleeperCount(), 1u);
    }
    ASSERT_TRUE(main.runUntil([&] { return orphaned.rung() == 1; }));
    EXPECT_THROW(std::rethrow_exception(orphaned.error), AbandonedWaitError);
    EXPECT_EQ(withdrawn.rung(), 0);
}

TEST(ManualClock, ConcurrentAdvancesAddUp)
{
    ManualClock clock;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                clock.advance(1ms);
        });
    }
    threads.clear();
    EXPECT_EQ(clock.now(), BootClock::time_point(4s));
}

}  // namespace
}  // namespace velmora::runtime
