// Races two pieces of work, or work against a deadline, resuming the caller at the first finish.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace velmora::runtime {

enum class LoserPolicy { cancel, leaveRunning };

// A void side is reported as std::monostate.
template<class T>
using RaceValue = detail::ValueOf<T>;

namespace detail {

template<std::size_t I, class Result, class T>
Awaitable<void> raceSide(OneShot<Result> gate, Awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      gate.complete(Result(std::in_place_index<I>));
    } else {
      gate.complete(Result(std::in_place_index<I>, co_await std::move(work)));
    }
  } catch (...) {
    gate.fail(normalizeCancellation(std::current_exception()));
  }
}

// Each side runs as its own Task on `ex`. The loser of side i is cancelled when cancelLoser[i].
// With honourCallerCancellation, cancelling the caller cancels both sides and throws
// CancellationError at once; otherwise the caller keeps waiting for the first finisher.
template<class A, class B>
Awaitable<std::variant<RaceValue<A>, RaceValue<B>>> raceImpl(Executor ex, Awaitable<A> a,
                                                             Awaitable<B> b, bool cancelLoserA,
                                                             bool cancelLoserB,
                                                             bool honourCallerCancellation) {
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  OneShot<Result> gate;
  auto taskA = Task<void>::spawn(
      ex, [gate, a = std::move(a)]() mutable { return raceSide<0>(gate, std::move(a)); });
  auto taskB = Task<void>::spawn(
      ex, [gate, b = std::move(b)]() mutable { return raceSide<1>(gate, std::move(b)); });
  auto cancelLosers = [&] {
    if (cancelLoserA) taskA.cancel();
    if (cancelLoserB) taskB.cancel();
  };

  std::optional<Result> result;
  std::exception_ptr error;
  if (honourCallerCancellation) {
    try {
      result.emplace(co_await gate.wait());
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    // Cancelling a task that already finished does nothing, so the winner need not be told apart.
    cancelLosers();
  } else {
    // Asio throws at each co_await once the caller is cancelled; switch that off for this wait.
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
      result.emplace(co_await gate.waitUncancellable());
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    cancelLosers();
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace detail

// Runs two awaitables concurrently, each as a Task on `ex`, and resumes the caller as soon as one
// finishes, with its result (index 0 or 1) or its exception. The caller never waits for the loser.
//
// LoserPolicy::cancel: the loser is cancelled and left to wind down on its own. Cancelling the
// awaiting caller cancels both sides and the caller gets CancellationError at once.
// LoserPolicy::leaveRunning: the loser runs on untouched, and the caller's cancellation is ignored:
// the race keeps waiting for its first finisher. (A caller already cancelled before the race starts
// still gets operation_aborted from its own co_await, as with any awaitable.)
template<class A, class B>
Awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(Executor ex, Awaitable<A> a,
                                                         Awaitable<B> b, LoserPolicy policy) {
  const bool cancel = policy == LoserPolicy::cancel;
  return detail::raceImpl(std::move(ex), std::move(a), std::move(b), cancel, cancel, cancel);
}

// Work against a clock deadline: std::nullopt on timeout (also when the deadline has already passed,
// in which case the work is not started). The policy says what happens to work that overran;
// a timer that lost is always cancelled. Caller cancellation follows the policy as in race().
template<class T>
Awaitable<std::optional<RaceValue<T>>> withDeadline(Executor ex, Clock& clock,
                                                    BootClock::time_point deadline,
                                                    Awaitable<T> work, LoserPolicy policy) {
  if (clock.now() >= deadline) co_return std::nullopt;
  const bool cancel = policy == LoserPolicy::cancel;
  auto result = co_await detail::raceImpl(std::move(ex), std::move(work),
                                          clock.sleepUntil(deadline), cancel, true, cancel);
  if (result.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

}  // namespace velmora::runtime
