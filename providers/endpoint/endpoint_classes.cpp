#include "providers/endpoint/endpoint_classes.hpp"

#include "platform/net/address.hpp"

namespace velmora::providers {

using platform::net::canonicalEndpointHost;
using platform::net::canonicalIPLiteral;
using platform::net::isAmbiguousAddressText;
using platform::net::isLoopbackAddressLiteral;
using platform::net::isPrivateNetworkAddressLiteral;
using platform::net::isSpecialPurposeHostLiteral;

using models::ExecutionLocation;

std::expected<BoundaryClassification, EndpointBoundaryClassificationFailure> classifyLocalService(std::string_view scheme,
                                                                                                  std::string_view host)
{
    using Failure = EndpointBoundaryClassificationFailure;
    if (scheme != "http" && scheme != "https")
        return std::unexpected(Failure::unsupportedScheme);
    if (isLoopbackAddressLiteral(host))
        return BoundaryClassification{ProcessingBoundary::sameDeviceService,
                                      scheme == "http" ? EndpointSecurityClass::loopbackHTTP : EndpointSecurityClass::loopbackHTTPS};
    if (isPrivateNetworkAddressLiteral(host))
        return BoundaryClassification{ProcessingBoundary::localAreaNetwork,
                                      scheme == "http" ? EndpointSecurityClass::lanHTTP : EndpointSecurityClass::lanHTTPS};
    if (scheme == "http")
        return std::unexpected(Failure::lanHTTPRequiresIPLiteral);
    if (canonicalIPLiteral(host) || isAmbiguousAddressText(host)) {
        if (isSpecialPurposeHostLiteral(host))
            return std::unexpected(Failure::endpointAddressRejected);
        return BoundaryClassification{ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS};
    }
    // A host name over HTTPS is taken as a host on the local network.
    return BoundaryClassification{ProcessingBoundary::localAreaNetwork, EndpointSecurityClass::lanHTTPS};
}

std::expected<BoundaryClassification, EndpointBoundaryClassificationFailure> classifyAny(std::string_view scheme,
                                                                                         std::string_view host)
{
    using Failure = EndpointBoundaryClassificationFailure;
    if (isLoopbackAddressLiteral(host)) {
        if (scheme != "http" && scheme != "https")
            return std::unexpected(Failure::unsupportedScheme);
        return BoundaryClassification{ProcessingBoundary::sameDeviceService,
                                      scheme == "http" ? EndpointSecurityClass::loopbackHTTP : EndpointSecurityClass::loopbackHTTPS};
    }
    if (isPrivateNetworkAddressLiteral(host)) {
        if (scheme != "http" && scheme != "https")
            return std::unexpected(Failure::unsupportedScheme);
        return BoundaryClassification{ProcessingBoundary::localAreaNetwork,
                                      scheme == "http" ? EndpointSecurityClass::lanHTTP : EndpointSecurityClass::lanHTTPS};
    }
    if (scheme != "https")
        return std::unexpected(Failure::cloudRequiresHTTPS);
    if (isSpecialPurposeHostLiteral(host))
        return std::unexpected(Failure::endpointAddressRejected);
    return BoundaryClassification{ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS};
}

ProcessingBoundary minimumBoundary(EndpointSecurityClass securityClass)
{
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice:
        return ProcessingBoundary::appleOnDevice;
    case EndpointSecurityClass::loopbackHTTP:
    case EndpointSecurityClass::loopbackHTTPS:
        return ProcessingBoundary::sameDeviceService;
    case EndpointSecurityClass::lanHTTP:
    case EndpointSecurityClass::lanHTTPS:
        return ProcessingBoundary::localAreaNetwork;
    case EndpointSecurityClass::cloudHTTPS:
        break;
    }
    return ProcessingBoundary::publicCloud;
}

bool admits(EndpointSecurityClass securityClass, std::string_view scheme, std::string_view host)
{
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice:
        return false;
    case EndpointSecurityClass::loopbackHTTP:
        return scheme == "http" && isLoopbackAddressLiteral(host);
    case EndpointSecurityClass::loopbackHTTPS:
        return scheme == "https" && isLoopbackAddressLiteral(host);
    case EndpointSecurityClass::lanHTTP:
        return scheme == "http" && !isLoopbackAddressLiteral(host) && isPrivateNetworkAddressLiteral(host);
    case EndpointSecurityClass::lanHTTPS:
        if (scheme != "https" || isLoopbackAddressLiteral(host))
            return false;
        if (canonicalIPLiteral(host))
            return isPrivateNetworkAddressLiteral(host);
        return !isAmbiguousAddressText(host);
    case EndpointSecurityClass::cloudHTTPS:
        return scheme == "https" && !isSpecialPurposeHostLiteral(host);
    }
    return false;
}

bool isConsistentRouteClassification(ExecutionLocation location, ProcessingBoundary boundary,
                                     EndpointSecurityClass securityClass)
{
    switch (location) {
    case ExecutionLocation::appleOnDevice:
        return false;
    case ExecutionLocation::localService:
        return boundary != ProcessingBoundary::appleOnDevice && securityClass != EndpointSecurityClass::appleOnDevice;
    case ExecutionLocation::cloudService:
        return boundary == ProcessingBoundary::publicCloud && securityClass == EndpointSecurityClass::cloudHTTPS;
    }
    return false;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProcessingBoundary boundary)
{
    jv = json::enumValue(boundary);
}

ProcessingBoundary tag_invoke(const boost::json::value_to_tag<ProcessingBoundary>&, const boost::json::value& jv)
{
    return json::Decoder<ProcessingBoundary>::decode(jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, EndpointSecurityClass securityClass)
{
    jv = json::enumValue(securityClass);
}

EndpointSecurityClass tag_invoke(const boost::json::value_to_tag<EndpointSecurityClass>&, const boost::json::value& jv)
{
    return json::Decoder<EndpointSecurityClass>::decode(jv);
}

} // namespace velmora::providers
