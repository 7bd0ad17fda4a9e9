#include "state/summaries/summary_refresh.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::state {

PricingRefreshSource PricingRefreshSource::of(std::shared_ptr<usage::PricingRefreshCoordinator> coordinator)
{
    return {
        [coordinator](Date now) { return coordinator->openPricingPage(now); },
        [coordinator](std::uint64_t intentID) { return coordinator->awaitRefreshResult(intentID); },
    };
}

runtime::Awaitable<void> refreshPricing(std::shared_ptr<AppStateModel> model, PricingRefreshSource source, Date now)
{
    runtime::MainThread::assertCurrent();
    auto opening = source.openPricingPage(now);
    const auto opened = co_await std::move(opening);
    runtime::MainThread::assertCurrent();
    const auto intentID = opened.intentID;
    model->setLatestPricingIntentID(intentID);
    model->setPricingSnapshot(opened.cachedSnapshot);
    model->setPricingIsRefreshing(true);
    model->setPricingRefreshFailure(std::nullopt);

    auto awaiting = source.awaitResult(intentID);
    const auto result = co_await std::move(awaiting);
    runtime::MainThread::assertCurrent();
    // A newer refresh owns the properties now; it finishes them.
    if (model->latestPricingIntentID() != intentID)
        co_return;
    if (!result) {
        // The coordinator no longer knows the intent: nothing to apply, but the spinner must end.
        model->setPricingIsRefreshing(false);
        co_return;
    }
    model->setPricingSnapshot(result->snapshot());
    model->setPricingIsRefreshing(false);
    model->setPricingRefreshFailure(
        result->kind == usage::PricingRefreshResult::Case::failed ? std::optional(result->failure) : std::nullopt);
}

runtime::Awaitable<void> refreshSessionUsageSummaries(std::shared_ptr<AppStateModel> model, SessionUsageSource source)
{
    runtime::MainThread::assertCurrent();
    std::optional<platform::Uuid> requested;
    if (model->isCapturing() && model->activeModelSnapshot())
        requested = model->activeModelSnapshot()->sessionID();

    auto collecting = source();
    auto summaries = co_await std::move(collecting);
    runtime::MainThread::assertCurrent();

    // Capture may have started or stopped meanwhile: store only under the session that was asked for.
    const bool capturing = model->isCapturing();
    if (!requested) {
        if (!capturing)
            model->setRecentSessionUsageSummaries(std::move(summaries));
    } else if (capturing && model->activeModelSnapshot() && model->activeModelSnapshot()->sessionID() == *requested) {
        model->setActiveSessionUsageSummaries(std::move(summaries));
    }
}

}  // namespace velmora::state
