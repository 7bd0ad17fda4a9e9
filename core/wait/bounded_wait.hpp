// Runs asynchronous work against a time limit and gives the caller the work's value, or nothing
// when the limit passed first. Whichever side finishes first wins and the other is left running:
// a late value is dropped and a timer that lost sleeps out its time and does nothing. A caller
// that wants the work stopped on a time-out does so in `onTimeout`. Cancelling the caller does
// not shorten the wait.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/race.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace velmora::core {

struct BoundedWait {
    // A void work reports its completion as std::monostate.
    template <class T>
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // The limit in the boot clock's units: negative and not-a-number limits are zero, and an
    // unbounded one is capped at ten years so that deadlines cannot overflow.
    static runtime::BootClock::duration limit(double seconds)
    {
        constexpr double cap = 10.0 * 365 * 24 * 3600;
        if (!(seconds > 0))
            return runtime::BootClock::duration::zero();
        return std::chrono::duration_cast<runtime::BootClock::duration>(std::chrono::duration<double>(std::min(seconds, cap)));
    }

    // Both sides run as tasks on `executor`; the timer sleeps on `clock`, which must outlive the
    // limit. `onTimeout` runs once, only when the timer won, before the caller continues. An
    // error thrown by the work reaches the caller.
    // Make a capturing `onTimeout` before the co_await, not inside it: GCC 12 destroys a lambda
    // written in a co_await expression twice.
    template <class T>
    static runtime::Awaitable<std::optional<Value<T>>> value(runtime::Executor executor, runtime::Clock& clock, double seconds,
                                                             std::function<void()> onTimeout, runtime::Awaitable<T> work)
    {
        auto outcome = co_await runtime::race(executor, std::move(work), sleepOut(clock, limit(seconds)),
                                              runtime::LoserPolicy::leaveRunning);
        if (outcome.index() == 0)
            co_return std::optional<Value<T>>(std::get<0>(std::move(outcome)));
        if (onTimeout)
            onTimeout();
        co_return std::nullopt;
    }

    // The same, with both sides on the caller's executor.
    template <class T>
    static runtime::Awaitable<std::optional<Value<T>>> value(runtime::Clock& clock, double seconds,
                                                             std::function<void()> onTimeout, runtime::Awaitable<T> work)
    {
        auto executor = co_await boost::asio::this_coro::executor;
        co_return co_await value<T>(executor, clock, seconds, std::move(onTimeout), std::move(work));
    }

private:
    // An interrupted sleep ends the timer's side like an elapsed one.
    static runtime::Awaitable<void> sleepOut(runtime::Clock& clock, runtime::BootClock::duration duration)
    {
        try {
            co_await clock.sleepFor(duration);
        } catch (...) {
        }
    }
};

} // namespace velmora::core
