// Admits a host for cloud traffic only when every address it resolves to is public, and hands the
// admitted addresses back: a connection goes to those addresses, never to a later lookup's answer,
// so a changed DNS answer cannot redirect credentials or content.
#pragma once

#include "platform/net/endpoint.hpp"
#include "platform/net/resolver.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::providers {

using platform::net::CloudHostAddressLookup;
using platform::net::CloudHostResolutionError;
using platform::net::CloudHostResolutionFailure;
using platform::net::SystemDNSAddressLookup;
using platform::net::VettedEndpoint;

class CloudHostResolving {
public:
    virtual ~CloudHostResolving() = default;
    // The admitted addresses in the resolver's order. Throws CloudHostResolutionError, or passes
    // the lookup's failure on.
    virtual boost::asio::awaitable<std::vector<ResolvedIPAddress>> resolve(std::string host) = 0;
};

class CloudHostResolver final : public CloudHostResolving {
public:
    explicit CloudHostResolver(std::shared_ptr<CloudHostAddressLookup> lookup);

    // An empty answer fails with noAddressesResolved; the first address that is not public
    // (loopback, private, link-local, multicast, any special-purpose or unprintable address)
    // fails the whole host with resolvedAddressProhibited. A host text that the system resolver
    // would read as another address than it seems to name ("010.0.0.5") is refused the same way
    // without a lookup. Nothing is filtered, retried or cached.
    boost::asio::awaitable<std::vector<ResolvedIPAddress>> resolve(std::string host) override;

    const std::shared_ptr<CloudHostAddressLookup>& lookup() const { return lookup_; }

private:
    std::shared_ptr<CloudHostAddressLookup> lookup_;
};

// The endpoint a connection to the origin dials, its host kept for SNI, the certificate check and
// the Host header. An IP literal host goes to that address alone; a name goes only to the
// addresses vetted for it (none when none are given).
std::optional<VettedEndpoint> providerEndpoint(const ValidatedProviderOrigin& origin,
                                               std::span<const ResolvedIPAddress> vettedAddresses = {});

}  // namespace velmora::providers
