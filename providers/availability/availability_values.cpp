#include "providers/availability/availability_values.hpp"

namespace velmora::providers {

std::optional<ModelProviderFailureCode> ProviderAvailabilityStatus::failureCode() const
{
    if (const auto* unavailable = failure())
        return unavailable->code;
    return std::nullopt;
}

std::string_view statusName(const ProviderAvailabilityStatus& status)
{
    if (status.isAvailable())
        return "available";
    if (status.isTimedOut())
        return "timedOut";
    return "unavailable";
}

}  // namespace velmora::providers

std::size_t std::hash<velmora::providers::ProviderAvailabilityStatus>::operator()(
    const velmora::providers::ProviderAvailabilityStatus& status) const noexcept
{
    using namespace velmora;
    // The case first, then the payload's members in order.
    std::size_t seed = platform::mixHash(0, status.value.index());
    if (const auto* route = status.route())
        seed = platform::mixHash(seed, platform::hashMembers(route->tie()));
    else if (const auto* failure = status.failure())
        seed = platform::mixHash(seed, platform::hashMembers(failure->tie()));
    return seed;
}
