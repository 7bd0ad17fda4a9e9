// Disposal that must run to its end (tearing an engine down, releasing a lease): it runs in a task
// of its own, so that cancelling whoever waits for it neither cuts it short nor leaks what it
// gives back.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"

#include <functional>

namespace velmora::models::detail {

// Waits for the shot, even when the waiting coroutine is cancelled: Asio's cancellation check at
// each co_await is switched off for the wait, as a race that leaves its loser running does.
template <class T>
runtime::Awaitable<T> awaitUncancellable(runtime::OneShot<T> shot)
{
    auto waiting = shot.waitUncancellable();
    co_return co_await runtime::withThrowIfCancelledOff(std::move(waiting));
}

// Starts `work` at once, before the caller awaits anything, in a task of its own on `executor`,
// and returns the wait for its end. Errors of `work` are dropped: disposal reports nothing. A task
// dropped unfinished (its executor stopped) ends the wait too.
runtime::Awaitable<void> startToEnd(const runtime::Executor& executor, std::function<runtime::Awaitable<void>()> work);

}  // namespace velmora::models::detail
