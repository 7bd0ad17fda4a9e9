// Time for timers and deadlines: a clock that keeps counting through system sleep, and an injectable
// Clock so that time-dependent behaviour can be driven by hand in tests.
#pragma once

#include "runtime/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace velmora::runtime {

// CLOCK_BOOTTIME: like steady_clock, but it also counts the time the system spends suspended.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The reactor sleeps on CLOCK_MONOTONIC, which stops during suspend; capping each wait makes a
// boot-clock timer re-check its expiry at least once a second, so deadlines pass across a resume.
struct CappedWaitTraits {
    static constexpr std::chrono::nanoseconds maxWait = std::chrono::seconds(1);
    static BootClock::duration to_wait_duration(const BootClock::duration& d);
    static BootClock::duration to_wait_duration(const BootClock::time_point& t);
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock, CappedWaitTraits>;

// A time limit given in seconds (a setting, a provider's hint) as a duration: negative and
// not-a-number limits are zero, and larger ones are capped at ten years so that deadlines
// computed from them cannot overflow.
BootClock::duration durationFromSeconds(double seconds);

// A pending Clock::setAlarm; cancel() withdraws it.
class Alarm {
public:
    virtual ~Alarm();
    // At most once, from any thread, ordered after the setAlarm() call that made it (not concurrent
    // with it). A ring already under way may still come.
    virtual void cancel() = 0;
};

// Injectable clock for components whose behaviour depends on time passing.
class Clock {
public:
    using Ring = std::function<void(std::exception_ptr)>;

    virtual ~Clock();
    virtual BootClock::time_point now() const = 0;
    // Completes when now() >= deadline (a deadline equal to now has passed: completes at once).
    // Cancellable through the awaiting coroutine's cancellation slot (throws CancellationError).
    virtual Awaitable<void> sleepUntil(BootClock::time_point deadline) = 0;
    Awaitable<void> sleepFor(BootClock::duration d);
    // The callback form of sleepUntil, for waits that are mostly withdrawn (a race's deadline): calls
    // `ring` once, on `ex`, with nullptr when now() >= deadline, or with the error that ended the
    // wait; a cancelled alarm never rings with its cancellation. This default spawns a sleepUntil.
    virtual std::shared_ptr<Alarm> setAlarm(boost::asio::any_io_executor ex, BootClock::time_point deadline, Ring ring);
};

// BootClock, sleeping on a BootTimer on the awaiting coroutine's executor.
class SystemClock final : public Clock {
public:
    BootClock::time_point now() const override;
    Awaitable<void> sleepUntil(BootClock::time_point deadline) override;
    std::shared_ptr<Alarm> setAlarm(boost::asio::any_io_executor ex, BootClock::time_point deadline,
                                    Ring ring) override;
};

// CLOCK_MONOTONIC behind the same interface: it stands still while the system is suspended, so
// progress measured on it (a run that waits for frames, a round in flight) does not count a sleep
// as time without progress. Its readings are not comparable with BootClock's.
class MonotonicClock final : public Clock {
public:
    BootClock::time_point now() const override;
    Awaitable<void> sleepUntil(BootClock::time_point deadline) override;
    std::shared_ptr<Alarm> setAlarm(boost::asio::any_io_executor ex, BootClock::time_point deadline,
                                    Ring ring) override;
};

// Tests: time moves only by advance() or set().
class ManualClock final : public Clock {
public:
    explicit ManualClock(BootClock::time_point start = {});
    // Sleepers still parked fail with AbandonedWaitError.
    ~ManualClock() override;

    BootClock::time_point now() const override;
    Awaitable<void> sleepUntil(BootClock::time_point deadline) override;
    // Parked as a sleeper like sleepUntil (sleeperCount counts it); a cancelled one just leaves.
    std::shared_ptr<Alarm> setAlarm(boost::asio::any_io_executor ex, BootClock::time_point deadline,
                                    Ring ring) override;

    // Thread-safe; resumes (on their own executors) every sleeper whose deadline <= the new now.
    void advance(BootClock::duration d);
    void set(BootClock::time_point t);
    // Sleepers parked and not yet resumed; tests wait for it to reach a count before advancing.
    std::size_t sleeperCount() const;

private:
    struct State;
    struct ParkedAlarm;
    std::shared_ptr<State> state_;
};

// CLOCK_MONOTONIC: stops while the system is suspended. Progress times that must not count a
// sleep as time without progress (the caption pipeline's stall thresholds) are read from it.
struct SuspendingClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SuspendingClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Injectable reading of the suspending clock; nothing sleeps on it.
class SuspendingTime {
public:
    virtual ~SuspendingTime();
    virtual SuspendingClock::time_point now() const = 0;
};

class SystemSuspendingTime final : public SuspendingTime {
public:
    SuspendingClock::time_point now() const override;
};

// Tests: time moves only by advance() or set(); thread-safe.
class ManualSuspendingTime final : public SuspendingTime {
public:
    explicit ManualSuspendingTime(SuspendingClock::time_point start = {}) : now_(start.time_since_epoch().count()) { }
    SuspendingClock::time_point now() const override;
    void advance(SuspendingClock::duration d);
    void set(SuspendingClock::time_point t);

private:
    std::atomic<std::int64_t> now_;
};

// Seconds from `from` to `to` as a double (whole seconds plus the fraction).
inline double secondsBetween(SuspendingClock::time_point from, SuspendingClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace velmora::runtime
