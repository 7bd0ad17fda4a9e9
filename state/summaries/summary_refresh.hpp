// The two refreshes behind the summaries: the reference prices through the refresh coordinator and
// the running or last session's usage through the caption pipeline. Each suspends once or twice and
// decides after the wait whether its result still belongs to what the state shows. Started and
// resumed on `main`.
#pragma once

#include "state/model/app_state_model.hpp"
#include "usage/pricing/pricing_refresh_coordinator.hpp"
#include "usage/session/session_usage_summary.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::state {

// The refresh coordinator's two steps: open a price page (issuing an intent), then await the
// result of the refresh that intent joined.
struct PricingRefreshSource {
    std::function<runtime::Awaitable<usage::PricingPageOpenState>(Date now)> openPricingPage;
    std::function<runtime::Awaitable<std::optional<usage::PricingRefreshResult>>(std::uint64_t intentID)> awaitResult;

    static PricingRefreshSource of(std::shared_ptr<usage::PricingRefreshCoordinator> coordinator);
};

// Shows the stored snapshot at once and marks the refresh running; applies the result only while
// this refresh's intent is still the latest. Every price request (user or page) takes this path.
runtime::Awaitable<void> refreshPricing(std::shared_ptr<AppStateModel> model, PricingRefreshSource source, Date now);

// The pipeline's usage: the running session's, or the last one's when none runs.
using SessionUsageSource = std::function<runtime::Awaitable<std::vector<usage::SessionUsageSummary>>()>;

// Stores the usage as the running session's when that session still runs, as the last session's
// when none ran before or after the wait; otherwise drops it.
runtime::Awaitable<void> refreshSessionUsageSummaries(std::shared_ptr<AppStateModel> model, SessionUsageSource source);

}  // namespace velmora::state
