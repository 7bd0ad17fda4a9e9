#include "models/session/disposal.hpp"

#include "runtime/task.hpp"

namespace velmora::models::detail {

namespace {

runtime::Awaitable<void> untilEnded(runtime::OneShot<void> done)
{
    try {
        auto waiting = awaitUncancellable(std::move(done));
        co_await std::move(waiting);
    } catch (const runtime::AbandonedWaitError&) {
        // The task was dropped with its executor: nothing is left to wait for.
    }
}

}  // namespace

runtime::Awaitable<void> startToEnd(const runtime::Executor& executor, std::function<runtime::Awaitable<void>()> work)
{
    runtime::OneShot<void> done;
    // A completer, not a copy: a task its executor drops unrun fails the wait instead of hanging it.
    runtime::Task<void>::spawn(executor,
                               [work = std::move(work), done = done.completer()]() -> runtime::Awaitable<void> {
                                   try {
                                       auto running = work();
                                       co_await std::move(running);
                                   } catch (...) {
                                   }
                                   done.complete();
                               });
    return untilEnded(std::move(done));
}

}  // namespace velmora::models::detail
