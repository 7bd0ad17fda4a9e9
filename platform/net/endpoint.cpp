#include "platform/net/endpoint.hpp"

namespace velmora::platform::net {

std::optional<VettedEndpoint> VettedEndpoint::forLiteralHost(std::string scheme, std::string host, std::uint16_t port)
{
    auto canonical = canonicalIPLiteral(host);
    if (!canonical || *canonical != host) {
        return std::nullopt;
    }
    auto address = ResolvedIPAddress::fromLiteral(host);
    return VettedEndpoint{std::move(scheme), std::move(host), port, {*address}};
}

}  // namespace velmora::platform::net
