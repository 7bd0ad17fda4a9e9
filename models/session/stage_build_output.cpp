#include "models/session/stage_build_output.hpp"

#include "models/session/disposal.hpp"

namespace velmora::models {

bool ResolverRetirementClaim::claim()
{
    std::lock_guard lock(mutex_);
    if (claimed_)
        return false;
    claimed_ = true;
    return true;
}

// Not a coroutine: the claim is taken and the disposal started before the caller awaits anything.
template <class Engine>
runtime::Awaitable<void> StageBuildOutput<Engine>::retire() const
{
    if (!retirement || !retirement->claim())
        return []() -> runtime::Awaitable<void> { co_return; }();
    return detail::startToEnd(executor, [engine = engine, lease = lease]() -> runtime::Awaitable<void> {
        auto tearing = teardownIfUnstarted(engine);
        co_await std::move(tearing);
        if (lease) {
            auto releasing = lease->release();
            co_await std::move(releasing);
        }
    });
}

template struct StageBuildOutput<core::TranscriptionEngine>;
template struct StageBuildOutput<core::TranslationEngine>;

}  // namespace velmora::models
