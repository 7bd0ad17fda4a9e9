#include "models/session/session_engine_pair.hpp"

#include "models/session/disposal.hpp"

namespace velmora::models {

namespace {

runtime::Awaitable<void> teardownOf(UnstartedEngineTeardown* engine)
{
    if (engine == nullptr)
        co_return;
    auto tearing = engine->teardownUnstarted();
    co_await std::move(tearing);
}

}  // namespace

runtime::Awaitable<void> teardownIfUnstarted(std::shared_ptr<core::TranscriptionEngine> engine)
{
    // The engine is held for the whole wait.
    auto tearing = teardownOf(dynamic_cast<UnstartedEngineTeardown*>(engine.get()));
    co_await std::move(tearing);
}

runtime::Awaitable<void> teardownIfUnstarted(std::shared_ptr<core::TranslationEngine> engine)
{
    auto tearing = teardownOf(dynamic_cast<UnstartedEngineTeardown*>(engine.get()));
    co_await std::move(tearing);
}

CredentialLeaseRetirementManager::CredentialLeaseRetirementManager(StageCredentialLeases leases,
                                                                   runtime::Executor executor)
    : leases_(std::move(leases)), executor_(std::move(executor))
{
}

bool CredentialLeaseRetirementManager::isReleased() const
{
    std::lock_guard lock(mutex_);
    return released_;
}

// Not a coroutine: the flag is set and the release started before the caller awaits anything, so
// a caller cancelled at its very next await still leaves the release running to its end.
runtime::Awaitable<void> CredentialLeaseRetirementManager::retireAll()
{
    {
        std::lock_guard lock(mutex_);
        if (released_)
            return []() -> runtime::Awaitable<void> { co_return; }();
        released_ = true;
    }
    return detail::startToEnd(executor_, [leases = leases_]() -> runtime::Awaitable<void> {
        for (const auto& [stage, lease] : leases) {
            if (!lease)
                continue;
            auto releasing = lease->release();
            co_await std::move(releasing);
        }
    });
}

runtime::Awaitable<void> SessionEnginePair::teardownUnstartedEngines() const
{
    auto tearingTranscription = teardownIfUnstarted(transcription);
    co_await std::move(tearingTranscription);
    auto tearingTranslation = teardownIfUnstarted(translation);
    co_await std::move(tearingTranslation);
}

}  // namespace velmora::models
