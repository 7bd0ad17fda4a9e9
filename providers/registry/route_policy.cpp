#include "providers/registry/route_policy.hpp"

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
        expectedPath = derived->prefix + std::string(modelID) + derived->suffix;
    } else {
        expectedPath = route.rootAbsolutePath;
        if (excludedNegotiatedPaths.contains(expectedPath))
            return false;
    }
    if (route.providerID != providerID || route.stage != stage || route.modelID != modelID
        || route.capabilityFingerprint != capabilityFingerprint || route.protocolVersion != protocolVersion
        || route.origin != origin || route.rootAbsolutePath != expectedPath || route.urlPath() != expectedPath)
        return false;
    if (fixedOrigin && route.origin != *fixedOrigin)
        return false;
    switch (executionLocation) {
    case ExecutionLocation::appleOnDevice:
        return route.boundary == ProcessingBoundary::appleOnDevice;
    case ExecutionLocation::localService:
        return route.securityClass == EndpointSecurityClass::loopbackHTTP
            || route.securityClass == EndpointSecurityClass::loopbackHTTPS
            || route.securityClass == EndpointSecurityClass::lanHTTP || route.securityClass == EndpointSecurityClass::lanHTTPS;
    case ExecutionLocation::cloudService:
        return route.boundary == ProcessingBoundary::publicCloud && route.securityClass == EndpointSecurityClass::cloudHTTPS;
    }
    return false;
}

} // namespace velmora::providers
