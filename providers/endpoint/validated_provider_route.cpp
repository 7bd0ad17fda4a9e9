#include "providers/endpoint/validated_provider_route.hpp"

#include "platform/hash/member_hash.hpp"
#include "platform/text/unicode_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <cmath>

namespace velmora::providers {

using models::ExecutionLocation;
using Failure = EndpointValidationFailure;

namespace {

constexpr auto pathChars = boost::urls::pchars + '/';

}  // namespace

std::string ValidatedProviderRoute::url() const
{
    return origin.url() + boost::urls::encode(rootAbsolutePath, pathChars);
}

std::string ValidatedProviderRoute::urlPath() const
{
    // Every character outside the path set is encoded and decodes back to itself, so the decoded
    // path is the root path; only the reader's trailing-slash rule changes it.
    std::string path = rootAbsolutePath;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool ValidatedProviderRoute::isSameRoute(const ValidatedProviderRoute& other) const
{
    ValidatedProviderRoute copy = other;
    copy.validatedAt = validatedAt;
    return copy == *this;
}

std::expected<void, EndpointValidationFailure> validateRouteShape(const ValidatedProviderRoute& route)
{
    const std::string_view path = route.rootAbsolutePath;
    if (path.empty() || path.front() != '/' || path.starts_with("//"))
        return std::unexpected(Failure::routeMustBeRootAbsolute);
    if (path.find("://") != std::string_view::npos || path.find_first_of("?#\\") != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return std::unexpected(Failure::routeMustNotContainAuthorityOrQuery);
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "." || piece == "..")
            return std::unexpected(Failure::routeMustNotContainAuthorityOrQuery);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (platform::text::isBlank(route.protocolVersion))
        return std::unexpected(Failure::routeMissingProtocolVersion);
    if (platform::text::isBlank(route.modelID))
        return std::unexpected(Failure::routeMissingModelID);
    if (platform::text::isBlank(route.capabilityFingerprint))
        return std::unexpected(Failure::routeMissingCapabilityFingerprint);
    if (platform::text::isBlank(route.providerID.rawValue))
        return std::unexpected(Failure::routeMissingProviderID);
    if (!std::isfinite(route.validatedAt.secondsSinceReference))
        return std::unexpected(Failure::routeValidatedAtInvalid);
    return {};
}

namespace {

std::expected<void, EndpointValidationFailure> validateRouteClasses(const ValidatedProviderRoute& route)
{
    using Failure = EndpointValidationFailure;
    if (route.boundary < minimumBoundary(route.securityClass))
        return std::unexpected(Failure::routeBoundaryMismatch);
    if (!admits(route.securityClass, route.origin.scheme, route.origin.host))
        return std::unexpected(Failure::routeSecurityClassMismatch);
    if (!isConsistentRouteClassification(route.executionLocation, route.boundary, route.securityClass))
        return std::unexpected(Failure::routeBoundaryMismatch);
    return {};
}

}  // namespace

std::expected<ValidatedProviderRoute, EndpointValidationFailure> decodeRoute(const boost::json::object& object)
{
    const auto boundary = json::optional<ProcessingBoundary>(object, "boundary");
    const auto securityClass = json::optional<EndpointSecurityClass>(object, "securityClass");
    ValidatedProviderRoute route;
    route.origin = json::required<ValidatedProviderOrigin>(object, "origin");
    route.rootAbsolutePath = json::required<std::string>(object, "rootAbsolutePath");
    route.stage = json::required<models::ModelStage>(object, "stage");
    route.modelID = json::required<std::string>(object, "modelID");
    route.protocolVersion = json::required<std::string>(object, "protocolVersion");
    route.capabilityFingerprint = json::required<std::string>(object, "capabilityFingerprint");
    route.providerID =
        json::optional<ProviderID>(object, "providerID").value_or(ProviderID{"velmora.external-compatible.v1"});
    const auto location = json::optional<ExecutionLocation>(object, "executionLocation");
    route.validatedAt = json::optional<Date>(object, "validatedAt").value_or(Date::now());

    if (auto shape = validateRouteShape(route); !shape)
        return std::unexpected(shape.error());
    const auto classified = EndpointBoundaryClassification::classifyAny(route.origin.scheme, route.origin.host);
    if (!classified)
        return std::unexpected(Failure::endpointBoundaryRejected);
    route.boundary = boundary.value_or(classified->boundary);
    route.securityClass = securityClass.value_or(classified->securityClass);
    if (location) {
        route.executionLocation = *location;
    } else {
        switch (route.securityClass) {
        case EndpointSecurityClass::appleOnDevice: route.executionLocation = ExecutionLocation::appleOnDevice; break;
        case EndpointSecurityClass::cloudHTTPS: route.executionLocation = ExecutionLocation::cloudService; break;
        default: route.executionLocation = ExecutionLocation::localService; break;
        }
    }
    if (auto fit = validateRouteClasses(route); !fit)
        return std::unexpected(fit.error());
    return route;
}

std::expected<void, EndpointValidationFailure> validateRoute(const ValidatedProviderRoute& route)
{
    if (auto shape = validateRouteShape(route); !shape)
        return shape;
    if (!EndpointBoundaryClassification::classifyAny(route.origin.scheme, route.origin.host))
        return std::unexpected(Failure::endpointBoundaryRejected);
    return validateRouteClasses(route);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ValidatedProviderRoute& route)
{
    jv = {
        {"origin", boost::json::value_from(route.origin)},
        {"rootAbsolutePath", route.rootAbsolutePath},
        {"stage", boost::json::value_from(route.stage)},
        {"modelID", route.modelID},
        {"protocolVersion", route.protocolVersion},
        {"capabilityFingerprint", route.capabilityFingerprint},
        {"providerID", boost::json::value_from(route.providerID)},
        {"executionLocation", boost::json::value_from(route.executionLocation)},
        {"boundary", boost::json::value_from(route.boundary)},
        {"securityClass", boost::json::value_from(route.securityClass)},
        {"validatedAt", json::dateValue(route.validatedAt)},
    };
}

ValidatedProviderRoute tag_invoke(const boost::json::value_to_tag<ValidatedProviderRoute>&,
                                  const boost::json::value& jv)
{
    auto route = decodeRoute(json::asObject(jv));
    if (!route)
        throw EndpointValidationError(route.error());
    return *route;
}

std::string ValidatedProviderRoute::routeFingerprint() const
{
    const std::string port = std::to_string(origin.port);
    const std::string_view parts[] = {providerID.rawValue,
                                      models::toString(stage),
                                      modelID,
                                      protocolVersion,
                                      capabilityFingerprint,
                                      origin.scheme,
                                      origin.host,
                                      port,
                                      rootAbsolutePath,
                                      toString(boundary),
                                      toString(securityClass)};
    std::string joined;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0)
            joined += '|';
        joined += parts[i];
    }
    return joined;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ValidatedProviderRoute>::operator()(
    const velmora::providers::ValidatedProviderRoute& route) const noexcept
{
    return velmora::platform::hashMembers(route.tie());
}
