#include "providers/descriptors/route_policy.hpp"

#include "platform/hash/member_hash.hpp"

#include <algorithm>

namespace velmora::providers {

using models::ExecutionLocation;

bool ProviderStageRuntimeRoutePolicy::admits(const ValidatedProviderRoute& route, ExecutionLocation executionLocation,
                                             std::string_view modelID, std::string_view capabilityFingerprint,
                                             const ValidatedProviderOrigin& origin) const
{
    if (!allowedLocations.contains(executionLocation))
        return false;
    std::string expectedPath;
    if (const auto* fixed = std::get_if<ProviderRuntimePathPolicy::Fixed>(&pathPolicy.value)) {
        expectedPath = fixed->path;
    } else if (const auto* derived = std::get_if<ProviderRuntimePathPolicy::ModelDerived>(&pathPolicy.value)) {
        // The model becomes part of the request path: one that could reshape the path is refused.
        if (!isPathSafeModelID(modelID))
            return false;
        expectedPath = derived->prefix + std::string(modelID) + derived->suffix;
    } else {
        expectedPath = route.rootAbsolutePath;
        if (excludedNegotiatedPaths.contains(expectedPath))
            return false;
    }
    if (route.providerID != providerID || route.stage != stage || route.modelID != modelID ||
        route.capabilityFingerprint != capabilityFingerprint || route.protocolVersion != protocolVersion ||
        route.origin != origin || route.rootAbsolutePath != expectedPath || route.urlPath() != expectedPath)
        return false;
    if (fixedOrigin && route.origin != *fixedOrigin)
        return false;
    switch (executionLocation) {
    case ExecutionLocation::appleOnDevice: return route.boundary == ProcessingBoundary::appleOnDevice;
    case ExecutionLocation::localService:
        return route.securityClass == EndpointSecurityClass::loopbackHTTP ||
            route.securityClass == EndpointSecurityClass::loopbackHTTPS ||
            route.securityClass == EndpointSecurityClass::lanHTTP ||
            route.securityClass == EndpointSecurityClass::lanHTTPS;
    case ExecutionLocation::cloudService:
        return route.boundary == ProcessingBoundary::publicCloud &&
            route.securityClass == EndpointSecurityClass::cloudHTTPS;
    }
    return false;
}

bool isPathSafeModelID(std::string_view modelID)
{
    return !modelID.empty() && std::all_of(modelID.begin(), modelID.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_';
    });
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ProviderRuntimePathPolicy>::operator()(
    const velmora::providers::ProviderRuntimePathPolicy& policy) const noexcept
{
    return velmora::platform::hashMembers(policy.tie());
}

size_t std::hash<velmora::providers::ProviderStageRuntimeRoutePolicy>::operator()(
    const velmora::providers::ProviderStageRuntimeRoutePolicy& policy) const noexcept
{
    return velmora::platform::hashMembers(policy.tie());
}
