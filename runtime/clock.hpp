// Time for timers and deadlines: a clock that keeps counting through system sleep, and an injectable
// Clock so that time-dependent behaviour can be driven by hand in tests.
#pragma once

#include "runtime/cancellation.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>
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

// Injectable clock for components whose behaviour depends on time passing.
class Clock {
public:
  virtual ~Clock();
  virtual BootClock::time_point now() const = 0;
  // Completes when now() >= deadline (a deadline equal to now has passed: completes at once).
  // Cancellable through the awaiting coroutine's cancellation slot (throws CancellationError).
  virtual Awaitable<void> sleepUntil(BootClock::time_point deadline) = 0;
  Awaitable<void> sleepFor(BootClock::duration d);
};

// BootClock, sleeping on a BootTimer on the awaiting coroutine's executor.
class SystemClock final : public Clock {
public:
  BootClock::time_point now() const override;
  Awaitable<void> sleepUntil(BootClock::time_point deadline) override;
};

// CLOCK_MONOTONIC behind the same interface: it stands still while the system is suspended, so
// progress measured on it (a run that waits for frames, a round in flight) does not count a sleep
// as time without progress. Its readings are not comparable with BootClock's.
class SuspendingClock final : public Clock {
public:
  BootClock::time_point now() const override;
  Awaitable<void> sleepUntil(BootClock::time_point deadline) override;
};

// Tests: time moves only by advance() or set().
class ManualClock final : public Clock {
public:
  explicit ManualClock(BootClock::time_point start = {});
  ~ManualClock() override;

  BootClock::time_point now() const override;
  Awaitable<void> sleepUntil(BootClock::time_point deadline) override;

  // Thread-safe; resumes (on their own executors) every sleeper whose deadline <= the new now.
  void advance(BootClock::duration d);
  void set(BootClock::time_point t);
  // Sleepers parked and not yet resumed; tests wait for it to reach a count before advancing.
  std::size_t sleeperCount() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
