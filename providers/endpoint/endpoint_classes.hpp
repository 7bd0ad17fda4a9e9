// Where a provider processes data (processing boundary) and how a connection to it is protected
// (security class), with the rules that tie them to addresses and execution locations.
#pragma once

#include "models/location/execution_location.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <expected>
#include <string_view>

namespace velmora::providers {

// Nearest first.
enum class ProcessingBoundary { appleOnDevice, sameDeviceService, localAreaNetwork, publicCloud };

enum class EndpointSecurityClass { appleOnDevice, loopbackHTTP, loopbackHTTPS, lanHTTP, lanHTTPS, cloudHTTPS };

struct BoundaryClassification {
    ProcessingBoundary boundary;
    EndpointSecurityClass securityClass;
    friend bool operator==(const BoundaryClassification&, const BoundaryClassification&) = default;
};

enum class EndpointBoundaryClassificationFailure {
    endpointUnavailableForApple,
    unsupportedScheme,
    cloudRequiresHTTPS,
    cloudAddressRejected,
    lanHTTPRequiresIPLiteral,
    endpointAddressRejected,
    boundaryEvidenceUnavailable,
};

// The classification of an endpoint offered as a local service, from its address text alone.
std::expected<BoundaryClassification, EndpointBoundaryClassificationFailure> classifyLocalService(std::string_view scheme,
                                                                                                  std::string_view host);
// The classification of any endpoint, from its address text alone.
std::expected<BoundaryClassification, EndpointBoundaryClassificationFailure> classifyAny(std::string_view scheme,
                                                                                         std::string_view host);

ProcessingBoundary minimumBoundary(EndpointSecurityClass securityClass);
// Whether the class admits a scheme (compared exactly) and a host.
bool admits(EndpointSecurityClass securityClass, std::string_view scheme, std::string_view host);
bool isConsistentRouteClassification(models::ExecutionLocation location, ProcessingBoundary boundary,
                                     EndpointSecurityClass securityClass);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProcessingBoundary boundary);
ProcessingBoundary tag_invoke(const boost::json::value_to_tag<ProcessingBoundary>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, EndpointSecurityClass securityClass);
EndpointSecurityClass tag_invoke(const boost::json::value_to_tag<EndpointSecurityClass>&, const boost::json::value& jv);

} // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProcessingBoundary> {
    using B = velmora::providers::ProcessingBoundary;
    static constexpr std::array values{
        std::pair{B::appleOnDevice, std::string_view{"appleOnDevice"}},
        std::pair{B::sameDeviceService, std::string_view{"sameDeviceService"}},
        std::pair{B::localAreaNetwork, std::string_view{"localAreaNetwork"}},
        std::pair{B::publicCloud, std::string_view{"publicCloud"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::providers::EndpointSecurityClass> {
    using C = velmora::providers::EndpointSecurityClass;
    static constexpr std::array values{
        std::pair{C::appleOnDevice, std::string_view{"appleOnDevice"}},
        std::pair{C::loopbackHTTP, std::string_view{"loopbackHTTP"}},
        std::pair{C::loopbackHTTPS, std::string_view{"loopbackHTTPS"}},
        std::pair{C::lanHTTP, std::string_view{"lanHTTP"}},
        std::pair{C::lanHTTPS, std::string_view{"lanHTTPS"}},
        std::pair{C::cloudHTTPS, std::string_view{"cloudHTTPS"}},
    };
};
