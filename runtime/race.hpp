// Races pieces of work, or work against a deadline, resuming the caller at the first finish.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace velmora::runtime {

enum class LoserPolicy { cancel, leaveRunning };

// A void side is reported as std::monostate.
template <class T>
using RaceValue = detail::ValueOf<T>;

namespace detail {
template <bool WithDeadline, class Result, class... Ts>
struct RaceRun;
}  // namespace detail

// Ends a race from outside, as a side failing would (the first of them wins): for a decision made
// elsewhere (an operation cancelled or abandoned) that should not cost a side of its own. One race
// at a time; interrupt() is thread-safe, and an interruption that comes before its race begins makes
// that race start nothing and end with the error.
class RaceInterruption {
public:
    RaceInterruption() : state_(std::make_shared<State>()) { }

    void interrupt(std::exception_ptr error) const
    {
        std::function<void(std::exception_ptr)> target;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->pending)
                return;
            if (!state_->target) {
                state_->pending = error;
                return;
            }
            target = state_->target;
        }
        target(error);
    }

private:
    template <bool, class, class...>
    friend struct detail::RaceRun;

    struct State {
        std::mutex mutex;
        std::exception_ptr pending;
        std::function<void(std::exception_ptr)> target;
    };

    // Null once the race may go on, or the error of an interruption that came first.
    std::exception_ptr attach(std::function<void(std::exception_ptr)> target) const
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->pending)
            state_->target = std::move(target);
        return state_->pending;
    }

    void detach() const
    {
        std::function<void(std::exception_ptr)> released;
        std::lock_guard lock(state_->mutex);
        released.swap(state_->target);
    }

    std::shared_ptr<State> state_;
};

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
        // A loser's error (mostly its cancellation) goes nowhere: it is not examined.
        if (!gate.isCompleted())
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

// What a race has besides its sides: which losers to cancel, whether the caller's cancellation
// ends it, and optionally a deadline (an alarm on the clock, reported at the index after the sides)
// and an interruption.
template <std::size_t N>
struct RaceRules {
    std::array<bool, N> cancelLoser{};
    bool honourCallerCancellation = true;
    Clock* clock = nullptr;
    BootClock::time_point deadline;
    // Whether a deadline already passed wins before the caller's cancellation and the interruption.
    bool deadlineFirst = true;
    std::optional<RaceInterruption> interruption;
};

// Each side runs as its own Task on `ex`; side i's loser is cancelled when cancelLoser[i], an alarm
// that lost always. With honourCallerCancellation, cancelling the caller (also before the race)
// cancels every side and throws CancellationError at once; otherwise the caller keeps waiting for
// the first finisher.
template <bool WithDeadline, class Result, class... Ts>
struct RaceRun {
    static constexpr std::size_t deadlineIndex = sizeof...(Ts);

    static bool deadlinePassed(const RaceRules<sizeof...(Ts)>& rules) { return rules.clock->now() >= rules.deadline; }

    static Awaitable<Result> run(Executor ex, RaceRules<sizeof...(Ts)> rules, Awaitable<Ts>... sides)
    {
        if constexpr (WithDeadline) {
            if (rules.deadlineFirst && deadlinePassed(rules))
                co_return Result(std::in_place_index<deadlineIndex>);
        }
        // A caller that switched throw_if_cancelled off may arrive cancelled: nothing is started then.
        if (rules.honourCallerCancellation && isCancelled(co_await boost::asio::this_coro::cancellation_state))
            throw CancellationError{};

        OneShot<Result> gate;
        auto completer = gate.completer();
        if (rules.interruption) {
            if (auto first = rules.interruption->attach(
                    [completer](std::exception_ptr error) { completer.fail(normalizeCancellation(error)); }))
                std::rethrow_exception(normalizeCancellation(first));
        }
        if constexpr (WithDeadline) {
            if (!rules.deadlineFirst && deadlinePassed(rules)) {
                if (rules.interruption)
                    rules.interruption->detach();
                co_return Result(std::in_place_index<deadlineIndex>);
            }
        }
        std::shared_ptr<Alarm> alarm;
        if constexpr (WithDeadline) {
            alarm = rules.clock->setAlarm(ex, rules.deadline, [completer](std::exception_ptr error) {
                if (error)
                    completer.fail(normalizeCancellation(error));
                else
                    completer.complete(Result(std::in_place_index<deadlineIndex>));
            });
        }
        auto tasks = spawnSides<Result>(ex, completer, std::index_sequence_for<Ts...>{}, std::move(sides)...);

        std::optional<Result> result;
        std::exception_ptr error;
        try {
            // Without honouring it, the caller's cancellation must not end the wait: Asio would throw at
            // the co_await of a cancelled caller, so that is switched off for the wait.
            auto waiting =
                rules.honourCallerCancellation ? gate.wait() : withThrowIfCancelledOff(gate.waitUncancellable());
            result.emplace(co_await std::move(waiting));
        } catch (...) {
            error = normalizeCancellation(std::current_exception());
        }
        if (rules.interruption)
            rules.interruption->detach();
        if (alarm)
            alarm->cancel();
        // Cancelling a task that already finished does nothing, so the winner need not be told apart.
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (rules.cancelLoser[i])
                tasks[i].cancel();
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }
};

template <class T>
Awaitable<std::optional<RaceValue<T>>> raceDeadline(Executor ex, RaceRules<1> rules, Awaitable<T> work)
{
    using Result = std::variant<RaceValue<T>, std::monostate>;
    auto racing = RaceRun<true, Result, T>::run(std::move(ex), std::move(rules), std::move(work));
    auto result = co_await std::move(racing);
    if (result.index() == 1)
        co_return std::nullopt;
    co_return std::move(std::get<0>(result));
}

inline RaceRules<1> deadlineRules(Clock& clock, BootClock::time_point deadline, LoserPolicy policy)
{
    RaceRules<1> rules;
    rules.cancelLoser[0] = policy == LoserPolicy::cancel;
    rules.honourCallerCancellation = policy == LoserPolicy::cancel;
    rules.clock = &clock;
    rules.deadline = deadline;
    return rules;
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
    detail::RaceRules<sizeof...(Ts)> rules;
    rules.cancelLoser.fill(policy == LoserPolicy::cancel);
    rules.honourCallerCancellation = policy == LoserPolicy::cancel;
    return detail::RaceRun<false, std::variant<RaceValue<Ts>...>, Ts...>::run(std::move(ex), rules,
                                                                              std::move(sides)...);
}

// Work against a clock deadline: std::nullopt on timeout (also when the deadline has already passed,
// in which case the work is not started). The policy says what happens to work that overran;
// the deadline's alarm is withdrawn when it lost. Caller cancellation follows the policy as in race().
template <class T>
Awaitable<std::optional<RaceValue<T>>> withDeadline(Executor ex, Clock& clock, BootClock::time_point deadline,
                                                    Awaitable<T> work, LoserPolicy policy)
{
    return detail::raceDeadline(std::move(ex), detail::deadlineRules(clock, deadline, policy), std::move(work));
}

// withDeadline that `interruption` may also end, with its error. At the start, a cancelled caller
// (as the policy says) comes first, then an interruption that came before the race, then a deadline
// that has already passed; in each case the work is not started.
template <class T>
Awaitable<std::optional<RaceValue<T>>> withDeadline(Executor ex, Clock& clock, BootClock::time_point deadline,
                                                    Awaitable<T> work, LoserPolicy policy,
                                                    RaceInterruption interruption)
{
    auto rules = detail::deadlineRules(clock, deadline, policy);
    rules.deadlineFirst = false;
    rules.interruption = std::move(interruption);
    return detail::raceDeadline(std::move(ex), std::move(rules), std::move(work));
}

}  // namespace velmora::runtime
