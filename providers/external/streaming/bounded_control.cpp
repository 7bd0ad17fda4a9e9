#include "providers/external/streaming/bounded_control.hpp"

#include "runtime/race.hpp"

namespace velmora::providers::external {

runtime::Awaitable<BoundedOutcome> bounded(runtime::Executor executor, runtime::Clock& clock,
                                           std::chrono::milliseconds limit, runtime::Awaitable<bool> body)
{
    auto racing = runtime::withDeadline(std::move(executor), clock, clock.now() + limit, std::move(body),
                                        runtime::LoserPolicy::cancel);
    const auto answer = co_await std::move(racing);
    if (!answer)
        co_return BoundedOutcome::timedOut;
    co_return *answer ? BoundedOutcome::success : BoundedOutcome::failure;
}

}  // namespace velmora::providers::external
