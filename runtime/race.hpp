// Races pieces of work, or work against a deadline, resuming the caller at the first finish.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

namespace velmora::runtime {

enum class LoserPolicy { cancel, leaveRunning };

// A void side is reported as std::monostate.
template <class T>
using RaceValue = detail::ValueOf<T>;

namespace detail {

template <std::size_t I, class Result, class T>
Awaitable<void> raceSide(typename OneShot<Result>::Completer gate, Awaitable<T> work)
{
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

template <class Result, std::size_t... I, class... Ts>
std::array<Task<void>, sizeof...(Ts)> spawnSides(const Executor& ex, const typename OneShot<Result>::Completer& gate,
                                                 std::index_sequence<I...>, Awaitable<Ts>... sides)
{
    return {Task<void>::spawn(
        ex, [gate, side = std::move(sides)]() mutable { return raceSide<I, Result>(gate, std::move(side)); })...};
}

// Each side runs as its own Task on `ex`; side i's loser is cancelled when cancelLoser[i]. With
// honourCallerCancellation, cancelling the caller (also before the race) cancels every side and
// throws CancellationError at once; otherwise the caller keeps waiting for the first finisher.
template <class... Ts>
Awaitable<std::variant<RaceValue<Ts>...>> raceImpl(Executor ex, std::array<bool, sizeof...(Ts)> cancelLoser,
                                                   bool honourCallerCancellation, Awaitable<Ts>... sides)
{
    using Result = std::variant<RaceValue<Ts>...>;
    // A caller that switched throw_if_cancelled off may arrive cancelled: nothing is started then.
    if (honourCallerCancellation && isCancelled(co_await boost::asio::this_coro::cancellation_state))
        throw CancellationError{};

    OneShot<Result> gate;
    auto tasks = spawnSides<Result>(ex, gate.completer(), std::index_sequence_for<Ts...>{}, std::move(sides)...);
    // Cancelling a task that already finished does nothing, so the winner need not be told apart.
    auto cancelLosers = [&] {
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (cancelLoser[i])
                tasks[i].cancel();
    };

    std::optional<Result> result;
    std::exception_ptr error;
    try {
        // Without honouring it, the caller's cancellation must not end the wait: Asio would throw at
        // the co_await of a cancelled caller, so that is switched off for the wait.
        auto waiting = honourCallerCancellation ? gate.wait() : withThrowIfCancelledOff(gate.waitUncancellable());
        result.emplace(co_await std::move(waiting));
    } catch (...) {
        error = normalizeCancellation(std::current_exception());
    }
    cancelLosers();
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

}  // namespace detail

// Runs the awaitables concurrently, each as a Task on `ex`, and resumes the caller as soon as one
// finishes, with its result (at its index in the variant) or its exception. The caller never
// waits for a loser.
//
// LoserPolicy::cancel: the losers are cancelled and left to wind down on their own. Cancelling the
// awaiting caller cancels every side and the caller gets CancellationError at once; a caller that
// arrives already cancelled (with throw_if_cancelled switched off) starts nothing and gets it too.
// LoserPolicy::leaveRunning: the losers run on untouched, and the caller's cancellation is ignored:
// the race keeps waiting for its first finisher.
// A caller with throw_if_cancelled on (Asio's default) that is already cancelled gets Asio's
// operation_aborted from its own co_await, as with any awaitable.
template <class... Ts>
Awaitable<std::variant<RaceValue<Ts>...>> race(Executor ex, LoserPolicy policy, Awaitable<Ts>... sides)
{
    static_assert(sizeof...(Ts) >= 2, "a race needs two sides");
    const bool cancel = policy == LoserPolicy::cancel;
    std::array<bool, sizeof...(Ts)> cancelLoser;
    cancelLoser.fill(cancel);
    return detail::raceImpl(std::move(ex), cancelLoser, cancel, std::move(sides)...);
}

// Work against a clock deadline: std::nullopt on timeout (also when the deadline has already passed,
// in which case the work is not started). The policy says what happens to work that overran;
// a timer that lost is always cancelled. Caller cancellation follows the policy as in race().
template <class T>
Awaitable<std::optional<RaceValue<T>>> withDeadline(Executor ex, Clock& clock, BootClock::time_point deadline,
                                                    Awaitable<T> work, LoserPolicy policy)
{
    if (clock.now() >= deadline)
        co_return std::nullopt;
    const bool cancel = policy == LoserPolicy::cancel;
    auto racing = detail::raceImpl(std::move(ex), {cancel, true}, cancel, std::move(work), clock.sleepUntil(deadline));
    auto result = co_await std::move(racing);
    if (result.index() == 1)
        co_return std::nullopt;
    co_return std::move(std::get<0>(result));
}

}  // namespace velmora::runtime
