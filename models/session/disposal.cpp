#include "models/session/disposal.hpp"

#include "runtime/task.hpp"

namespace velmora::models::detail {

runtime::Awaitable<void> startToEnd(const runtime::Executor& executor, std::function<runtime::Awaitable<void>()> work)
{
    runtime::OneShot<void> done;
    runtime::Task<void>::spawn(executor, [work = std::move(work), done]() -> runtime::Awaitable<void> {
        try {
            auto running = work();
            co_await std::move(running);
        } catch (...) {
        }
        done.complete();
    });
    return awaitUncancellable(done);
}

}  // namespace velmora::models::detail
