// Answers every opening of a price page at once with the stored snapshot and makes sure at most
// one refresh runs however often pages open: every opening is an intent of its own, and all
// intents opened while a refresh runs share that refresh and receive its result.
//
// A serial actor; the refresh itself runs in a task of its own, never cancelled.
#pragma once

#include "runtime/task.hpp"
#include "usage/pricing/pricing_catalog_service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace velmora::usage {

struct PricingPageOpenState {
    std::uint64_t intentID = 0;
    std::optional<PricingSnapshot> cachedSnapshot;  // the store's snapshot when the page opened
    PricingDisplayState displayState = PricingDisplayState::refreshing;
    bool isRefreshing = true;  // every opening joins or starts a refresh
    Date refreshStartedAt;  // this opening's own time, also when it joined an older refresh
    Date refreshDeadline;  // ten seconds later

    friend bool operator==(const PricingPageOpenState&, const PricingPageOpenState&) = default;
};

class PricingRefreshCoordinator final : public runtime::Actor,
                                        public std::enable_shared_from_this<PricingRefreshCoordinator> {
public:
    // The refresh tasks run on `executor` too.
    static std::shared_ptr<PricingRefreshCoordinator> make(runtime::Executor executor, PricingCatalogService service);

    // Issues the next intent, reads the stored snapshot and joins the refresh in flight or starts one.
    runtime::Awaitable<PricingPageOpenState> openPricingPage(Date now);

    // The result of the refresh the intent joined; nothing for an intent never issued or already
    // answered. The intent's entry is cleared also when the awaiting caller gives up; its refresh
    // then stays in flight, for new openings to join, until its task ends, so that a second refresh
    // never runs beside it and a finished one never stays in flight.
    runtime::Awaitable<std::optional<PricingRefreshResult>> awaitRefreshResult(std::uint64_t intentID);

    const PricingCatalogService& service() const { return service_; }

private:
    struct RefreshWork {
        std::uint64_t workID = 0;
        runtime::Task<PricingRefreshResult> task;
    };

    PricingRefreshCoordinator(runtime::Executor executor, PricingCatalogService service);

    // On the strand: takes the work out of flight once its task has ended, unless another work
    // took its place meanwhile.
    void clearWhenDone(RefreshWork work);

    runtime::Executor executor_;
    const PricingCatalogService service_;
    std::uint64_t nextIntentID_ = 0;
    std::uint64_t nextWorkID_ = 0;
    std::optional<RefreshWork> inFlight_;
    std::unordered_map<std::uint64_t, RefreshWork> workByIntent_;
};

}  // namespace velmora::usage
