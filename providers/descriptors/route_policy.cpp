#include "providers/descriptors/route_policy.hpp"

#include <boost/container_hash/hash.hpp>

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

bool isPathSafeModelID(std::string_view modelID)
{
    return !modelID.empty() && std::all_of(modelID.begin(), modelID.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_';
    });
}

} // namespace velmora::providers

size_t std::hash<velmora::providers::ProviderRuntimePathPolicy>::operator()(
    const velmora::providers::ProviderRuntimePathPolicy& policy) const noexcept
{
    using Policy = velmora::providers::ProviderRuntimePathPolicy;
    size_t seed = 0;
    boost::hash_combine(seed, policy.value.index());
    if (const auto* fixed = std::get_if<Policy::Fixed>(&policy.value)) {
        boost::hash_combine(seed, fixed->path);
    } else if (const auto* derived = std::get_if<Policy::ModelDerived>(&policy.value)) {
        boost::hash_combine(seed, derived->prefix);
        boost::hash_combine(seed, derived->suffix);
    }
    return seed;
}

size_t std::hash<velmora::providers::ProviderStageRuntimeRoutePolicy>::operator()(
    const velmora::providers::ProviderStageRuntimeRoutePolicy& policy) const noexcept
{
    size_t seed = 0;
    boost::hash_combine(seed, policy.providerID.rawValue);
    boost::hash_combine(seed, policy.stage);
    boost::hash_combine(seed, policy.protocolFamily);
    boost::hash_combine(seed, policy.protocolVersion);
    boost::hash_combine(seed, std::hash<velmora::providers::ProviderRuntimePathPolicy>{}(policy.pathPolicy));
    for (const auto location : policy.allowedLocations)
        boost::hash_combine(seed, location);
    boost::hash_combine(seed, policy.fixedOrigin ? 1 : 0);
    if (policy.fixedOrigin)
        boost::hash_combine(seed, std::hash<velmora::providers::ValidatedProviderOrigin>{}(*policy.fixedOrigin));
    for (const auto& path : policy.excludedNegotiatedPaths)
        boost::hash_combine(seed, path);
    return seed;
}
