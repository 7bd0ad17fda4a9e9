#include "consent/lan/lan_http_consent.hpp"

#include "platform/net/address.hpp"
#include "platform/text/unicode_text.hpp"

#include <cmath>

namespace velmora::consent {

bool LANHTTPConsent::isValid() const
{
    const auto& host = endpointIdentity.host;
    return endpointIdentity.scheme == "http" && !platform::net::isLoopbackAddressLiteral(host) &&
        platform::net::isPrivateNetworkAddressLiteral(host) && !platform::text::isBlank(policyVersion) &&
        std::isfinite(acceptedAt.secondsSinceReference) &&
        (!revokedAt || std::isfinite(revokedAt->secondsSinceReference));
}

bool LANHTTPConsent::isActive(const providers::ValidatedProviderOrigin& origin, std::string_view askedVersion,
                              Date at) const
{
    return isValid() && id != platform::nilUuid && endpointIdentity == origin && policyVersion == askedVersion &&
        acceptedAt <= at && (!revokedAt || at < *revokedAt);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LANHTTPConsent& consent)
{
    boost::json::object object{
        {"id", json::uuidValue(consent.id)},
        {"endpointIdentity", boost::json::value_from(consent.endpointIdentity)},
        {"acceptedAt", json::dateValue(consent.acceptedAt)},
        {"policyVersion", consent.policyVersion},
    };
    if (consent.revokedAt)
        object["revokedAt"] = json::dateValue(*consent.revokedAt);
    jv = std::move(object);
}

LANHTTPConsent tag_invoke(const boost::json::value_to_tag<LANHTTPConsent>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    LANHTTPConsent consent;
    consent.id = json::required<platform::Uuid>(object, "id");
    consent.endpointIdentity = json::required<providers::ValidatedProviderOrigin>(object, "endpointIdentity");
    consent.acceptedAt = json::required<Date>(object, "acceptedAt");
    consent.policyVersion = json::required<std::string>(object, "policyVersion");
    consent.revokedAt = json::optional<Date>(object, "revokedAt");
    return consent;
}

}  // namespace velmora::consent
