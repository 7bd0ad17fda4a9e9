// Runs asynchronous work against a time limit and gives the caller the work's value, or nothing
// when the limit passed first. The work is never cancelled by the limit: a late value is dropped,
// and a caller that wants the work stopped on a time-out does so in `onTimeout`. Cancelling the
// caller does not shorten the wait. A composition of runtime::withDeadline, kept as the one place
// that says what a bounded wait is.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/race.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <optional>

namespace velmora::core {

struct BoundedWait {
    // A void work reports its completion as std::monostate.
    template <class T>
    using Value = runtime::RaceValue<T>;

    // The work runs as a task on `executor`; the limit counts on `clock` (negative and
    // not-a-number limits are zero: the work is not started). `onTimeout` runs once, only when the
    // limit won, before the caller continues. An error thrown by the work reaches the caller.
    // Make a capturing `onTimeout` before the co_await, not inside it: GCC 12 destroys a lambda
    // written in a co_await expression twice.
    template <class T>
    static runtime::Awaitable<std::optional<Value<T>>> value(runtime::Executor executor, runtime::Clock& clock,
                                                             double seconds, std::function<void()> onTimeout,
                                                             runtime::Awaitable<T> work)
    {
        const auto deadline = clock.now() + runtime::durationFromSeconds(seconds);
        auto outcome = co_await runtime::withDeadline(std::move(executor), clock, deadline, std::move(work),
                                                      runtime::LoserPolicy::leaveRunning);
        if (!outcome && onTimeout)
            onTimeout();
        co_return outcome;
    }

    // The same, with the work on the caller's executor.
    template <class T>
    static runtime::Awaitable<std::optional<Value<T>>>
    value(runtime::Clock& clock, double seconds, std::function<void()> onTimeout, runtime::Awaitable<T> work)
    {
        auto executor = co_await boost::asio::this_coro::executor;
        co_return co_await value<T>(executor, clock, seconds, std::move(onTimeout), std::move(work));
    }
};

}  // namespace velmora::core
