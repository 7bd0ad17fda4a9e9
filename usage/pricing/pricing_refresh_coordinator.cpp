#include "usage/pricing/pricing_refresh_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::usage {

std::shared_ptr<PricingRefreshCoordinator> PricingRefreshCoordinator::make(runtime::Executor executor,
                                                                           PricingCatalogService service)
{
    return std::shared_ptr<PricingRefreshCoordinator>(
        new PricingRefreshCoordinator(std::move(executor), std::move(service)));
}

PricingRefreshCoordinator::PricingRefreshCoordinator(runtime::Executor executor, PricingCatalogService service)
    : Actor(executor), executor_(std::move(executor)), service_(std::move(service))
{
}

runtime::Awaitable<PricingPageOpenState> PricingRefreshCoordinator::openPricingPage(Date now)
{
    return onStrand([self = shared_from_this(), now]() -> runtime::Awaitable<PricingPageOpenState> {
        // Taken before the suspension below, so identifiers rise in call order.
        const std::uint64_t intentID = ++self->nextIntentID_;
        auto reading = self->service_.store->snapshot();
        auto cached = co_await std::move(reading);

        // No suspension from here on: two interleaved openings start one refresh between them.
        if (!self->inFlight_) {
            const std::uint64_t workID = ++self->nextWorkID_;
            auto task = runtime::Task<PricingRefreshResult>::spawn(
                self->executor_, [service = self->service_, now] { return service.refresh(now); });
            self->inFlight_ = RefreshWork{workID, std::move(task)};
        }
        self->workByIntent_.insert_or_assign(intentID, *self->inFlight_);

        PricingPageOpenState state;
        state.intentID = intentID;
        state.displayState = !cached                               ? PricingDisplayState::refreshing
            : cached->freshness == PricingSnapshotFreshness::fresh ? PricingDisplayState::freshValid
                                                                   : PricingDisplayState::staleValid;
        state.cachedSnapshot = std::move(cached);
        state.isRefreshing = true;
        state.refreshStartedAt = now;
        state.refreshDeadline = now.adding(10);
        co_return state;
    });
}

runtime::Awaitable<std::optional<PricingRefreshResult>>
PricingRefreshCoordinator::awaitRefreshResult(std::uint64_t intentID)
{
    return onStrand([self = shared_from_this(), intentID]() -> runtime::Awaitable<std::optional<PricingRefreshResult>> {
        const auto entry = self->workByIntent_.find(intentID);
        if (entry == self->workByIntent_.end())
            co_return std::nullopt;
        const RefreshWork work = entry->second;

        std::optional<PricingRefreshResult> result;
        std::exception_ptr error;
        try {
            auto waiting = work.task.value();
            result = co_await std::move(waiting);
        } catch (...) {
            error = std::current_exception();
        }
        // Back on the strand, whether the result came or the caller gave up meanwhile.
        self->workByIntent_.erase(intentID);
        const bool inFlight = self->inFlight_ && self->inFlight_->workID == work.workID;
        if (error && runtime::isCancellation(error)) {
            // The caller gave up, the refresh runs on: it stays the one that openings join.
            if (inFlight && !work.task.isDone())
                self->clearWhenDone(work);
            else if (inFlight)
                self->inFlight_.reset();
            std::rethrow_exception(error);
        }
        if (inFlight)
            self->inFlight_.reset();
        co_return result;
    });
}

void PricingRefreshCoordinator::clearWhenDone(RefreshWork work)
{
    boost::asio::co_spawn(
        strand(),
        [weak = weak_from_this(), work]() -> runtime::Awaitable<void> {
            try {
                auto waiting = work.task.value();
                co_await std::move(waiting);
            } catch (...) {
                // Only the end matters here; the awaiters see the result or the error.
            }
            // The wait does not keep the coordinator alive.
            const auto self = weak.lock();
            if (self && self->inFlight_ && self->inFlight_->workID == work.workID)
                self->inFlight_.reset();
        },
        boost::asio::detached);
}

}  // namespace velmora::usage
