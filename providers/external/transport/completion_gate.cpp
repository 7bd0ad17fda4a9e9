#include "providers/external/transport/completion_gate.hpp"

#include "runtime/race.hpp"

namespace velmora::providers::external {

bool ExternalASRCompletionGate::resolve(std::optional<ExternalProviderTransportFailure> failure)
{
    {
        std::lock_guard lock(mutex_);
        if (stored_)
            return false;
        stored_.emplace(std::move(failure));
    }
    signal_.complete();
    return true;
}

bool ExternalASRCompletionGate::isResolved() const
{
    std::lock_guard lock(mutex_);
    return stored_.has_value();
}

void ExternalASRCompletionGate::deliverStored() const
{
    std::optional<ExternalProviderTransportFailure> failure;
    {
        std::lock_guard lock(mutex_);
        failure = *stored_;
    }
    if (failure)
        throw *failure;
}

runtime::Awaitable<void> ExternalASRCompletionGate::wait(runtime::Executor executor, runtime::Clock& clock,
                                                         std::chrono::milliseconds timeout)
{
    if (!isResolved()) {
        const auto deadline = clock.now() + timeout;
        auto waiting = signal_.wait();
        auto racing = runtime::withDeadline(std::move(executor), clock, deadline, std::move(waiting),
                                            runtime::LoserPolicy::cancel);
        if (!co_await std::move(racing))
            resolve(ExternalProviderTransportFailure(ExternalProviderTransportFailure::Case::timedOut));
    }
    deliverStored();
}

}  // namespace velmora::providers::external
