#include "providers/endpoint/endpoint_classes.hpp"

#include "platform/hash/member_hash.hpp"

namespace velmora::providers {

using platform::net::canonicalIPLiteral;
using platform::net::isAmbiguousAddressText;
using platform::net::isLoopbackAddressLiteral;
using platform::net::isPrivateNetworkAddressLiteral;
using platform::net::isPublicResolvedAddress;
using platform::net::isSpecialPurposeHostLiteral;

using models::ExecutionLocation;
using ClassificationFailure = EndpointBoundaryClassificationFailure;
using Result = EndpointBoundaryClassification::Result;

namespace {

constexpr EndpointBoundaryClassification sameDevice(std::string_view scheme)
{
    return {ProcessingBoundary::sameDeviceService,
            scheme == "http" ? EndpointSecurityClass::loopbackHTTP : EndpointSecurityClass::loopbackHTTPS};
}

constexpr EndpointBoundaryClassification localNetwork(std::string_view scheme)
{
    return {ProcessingBoundary::localAreaNetwork,
            scheme == "http" ? EndpointSecurityClass::lanHTTP : EndpointSecurityClass::lanHTTPS};
}

constexpr EndpointBoundaryClassification publicCloud{ProcessingBoundary::publicCloud,
                                                     EndpointSecurityClass::cloudHTTPS};

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// An address literal, or a text the system resolver would read as one: never taken for a name.
bool isAddressText(std::string_view host) { return canonicalIPLiteral(host) || isAmbiguousAddressText(host); }

bool allPublic(std::span<const ResolvedIPAddress> addresses)
{
    for (const auto& address : addresses)
        if (!isPublicResolvedAddress(address))
            return false;
    return true;
}

}  // namespace

Result EndpointBoundaryClassification::classifyLocalService(std::string_view scheme, std::string_view host,
                                                            OptionalResolvedAddresses resolvedAddresses)
{
    // A scheme other than HTTP(S) is refused before anything else, loopback hosts included: it
    // has no security class to be given.
    if (!isWebScheme(scheme))
        return std::unexpected(ClassificationFailure::unsupportedScheme);
    if (isLoopbackAddressLiteral(host))
        return sameDevice(scheme);
    if (scheme == "http") {
        if (isPrivateNetworkAddressLiteral(host))
            return localNetwork(scheme);
        return std::unexpected(ClassificationFailure::lanHTTPRequiresIPLiteral);
    }
    if (isPrivateNetworkAddressLiteral(host))
        return localNetwork(scheme);
    if (isAddressText(host)) {
        if (isSpecialPurposeHostLiteral(host))
            return std::unexpected(ClassificationFailure::endpointAddressRejected);
        return publicCloud;
    }
    // A host name over HTTPS: taken as a host on the local network unless its answer says more.
    if (!resolvedAddresses)
        return localNetwork(scheme);
    if (resolvedAddresses->empty())
        return std::unexpected(ClassificationFailure::boundaryEvidenceUnavailable);
    bool anyPublic = false;
    for (const auto& address : *resolvedAddresses) {
        const auto text = address.presentationText();
        if (!text || isLoopbackAddressLiteral(*text))
            return std::unexpected(ClassificationFailure::endpointAddressRejected);
        if (isPrivateNetworkAddressLiteral(*text))
            continue;
        if (!isPublicResolvedAddress(address))
            return std::unexpected(ClassificationFailure::endpointAddressRejected);
        anyPublic = true;
    }
    return anyPublic ? publicCloud : localNetwork(scheme);
}

Result EndpointBoundaryClassification::classifyAny(std::string_view scheme, std::string_view host,
                                                   OptionalResolvedAddresses resolvedAddresses)
{
    if (isLoopbackAddressLiteral(host)) {
        if (!isWebScheme(scheme))
            return std::unexpected(ClassificationFailure::unsupportedScheme);
        return sameDevice(scheme);
    }
    if (isPrivateNetworkAddressLiteral(host)) {
        if (!isWebScheme(scheme))
            return std::unexpected(ClassificationFailure::unsupportedScheme);
        return localNetwork(scheme);
    }
    if (scheme != "https")
        return std::unexpected(ClassificationFailure::cloudRequiresHTTPS);
    // Without a declared location a private or loopback answer is no evidence of anything.
    if (resolvedAddresses && (resolvedAddresses->empty() || !allPublic(*resolvedAddresses)))
        return std::unexpected(ClassificationFailure::boundaryEvidenceUnavailable);
    if (isSpecialPurposeHostLiteral(host))
        return std::unexpected(ClassificationFailure::endpointAddressRejected);
    return publicCloud;
}

Result EndpointBoundaryClassification::classify(std::string_view scheme, std::string_view host,
                                                std::optional<ExecutionLocation> location,
                                                OptionalResolvedAddresses resolvedAddresses)
{
    if (!location)
        return classifyAny(scheme, host, resolvedAddresses);
    switch (*location) {
    case ExecutionLocation::appleOnDevice: return std::unexpected(ClassificationFailure::endpointUnavailableForApple);
    case ExecutionLocation::localService: return classifyLocalService(scheme, host, resolvedAddresses);
    case ExecutionLocation::cloudService: break;
    }
    if (scheme != "https")
        return std::unexpected(ClassificationFailure::cloudRequiresHTTPS);
    if (resolvedAddresses && !allPublic(*resolvedAddresses))
        return std::unexpected(ClassificationFailure::cloudAddressRejected);
    // Loopback and private literals are special-purpose, so they end here too.
    if (isSpecialPurposeHostLiteral(host))
        return std::unexpected(ClassificationFailure::cloudAddressRejected);
    return publicCloud;
}

ProcessingBoundary minimumBoundary(EndpointSecurityClass securityClass)
{
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice: return ProcessingBoundary::appleOnDevice;
    case EndpointSecurityClass::loopbackHTTP:
    case EndpointSecurityClass::loopbackHTTPS: return ProcessingBoundary::sameDeviceService;
    case EndpointSecurityClass::lanHTTP:
    case EndpointSecurityClass::lanHTTPS: return ProcessingBoundary::localAreaNetwork;
    case EndpointSecurityClass::cloudHTTPS: break;
    }
    return ProcessingBoundary::publicCloud;
}

bool admits(EndpointSecurityClass securityClass, std::string_view scheme, std::string_view host)
{
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice: return false;
    case EndpointSecurityClass::loopbackHTTP: return scheme == "http" && isLoopbackAddressLiteral(host);
    case EndpointSecurityClass::loopbackHTTPS: return scheme == "https" && isLoopbackAddressLiteral(host);
    case EndpointSecurityClass::lanHTTP:
        return scheme == "http" && !isLoopbackAddressLiteral(host) && isPrivateNetworkAddressLiteral(host);
    case EndpointSecurityClass::lanHTTPS:
        if (scheme != "https" || isLoopbackAddressLiteral(host))
            return false;
        if (isAddressText(host))
            return isPrivateNetworkAddressLiteral(host);
        return true;
    case EndpointSecurityClass::cloudHTTPS: return scheme == "https" && !isSpecialPurposeHostLiteral(host);
    }
    return false;
}

bool isConsistentRouteClassification(ExecutionLocation location, ProcessingBoundary boundary,
                                     EndpointSecurityClass securityClass)
{
    switch (location) {
    case ExecutionLocation::appleOnDevice: return false;
    case ExecutionLocation::localService:
        return boundary != ProcessingBoundary::appleOnDevice && securityClass != EndpointSecurityClass::appleOnDevice;
    case ExecutionLocation::cloudService:
        return boundary == ProcessingBoundary::publicCloud && securityClass == EndpointSecurityClass::cloudHTTPS;
    }
    return false;
}

std::string_view toString(ProcessingBoundary boundary) { return json::enumToString(boundary); }
std::string_view toString(EndpointSecurityClass securityClass) { return json::enumToString(securityClass); }
std::string_view toString(EndpointBoundaryClassificationFailure failure) { return json::enumToString(failure); }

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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const EndpointBoundaryClassification& classification)
{
    jv = {{"boundary", json::enumValue(classification.boundary)},
          {"securityClass", json::enumValue(classification.securityClass)}};
}

EndpointBoundaryClassification tag_invoke(const boost::json::value_to_tag<EndpointBoundaryClassification>&,
                                          const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<ProcessingBoundary>(object, "boundary"),
            json::required<EndpointSecurityClass>(object, "securityClass")};
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::EndpointBoundaryClassification>::operator()(
    const velmora::providers::EndpointBoundaryClassification& classification) const noexcept
{
    return velmora::platform::hashMembers(classification.tie());
}
