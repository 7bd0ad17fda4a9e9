#include "providers/endpoint/cloud_host_resolver.hpp"

#include "platform/net/address.hpp"

namespace velmora::providers {

using platform::net::isAmbiguousAddressText;
using platform::net::isPublicResolvedAddress;

CloudHostResolver::CloudHostResolver(std::shared_ptr<CloudHostAddressLookup> lookup) : lookup_(std::move(lookup)) { }

boost::asio::awaitable<std::vector<ResolvedIPAddress>> CloudHostResolver::resolve(std::string host)
{
    if (isAmbiguousAddressText(host))
        throw CloudHostResolutionError(CloudHostResolutionFailure::resolvedAddressProhibited);
    auto addresses = co_await lookup_->addresses(std::move(host));
    if (addresses.empty())
        throw CloudHostResolutionError(CloudHostResolutionFailure::noAddressesResolved);
    for (const auto& address : addresses)
        if (!isPublicResolvedAddress(address))
            throw CloudHostResolutionError(CloudHostResolutionFailure::resolvedAddressProhibited);
    co_return addresses;
}

std::optional<VettedEndpoint> providerEndpoint(const ValidatedProviderOrigin& origin,
                                               std::span<const ResolvedIPAddress> vettedAddresses)
{
    if (origin.port < 1 || origin.port > 65535)
        return std::nullopt;
    const auto port = static_cast<std::uint16_t>(origin.port);
    if (auto literal = VettedEndpoint::forLiteralHost(origin.scheme, origin.host, port))
        return literal;
    if (vettedAddresses.empty())
        return std::nullopt;
    return VettedEndpoint{origin.scheme, origin.host, port, {vettedAddresses.begin(), vettedAddresses.end()}};
}

}  // namespace velmora::providers
