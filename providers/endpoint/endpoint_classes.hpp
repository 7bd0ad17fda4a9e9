// Where a provider processes data (processing boundary) and how a connection to it is protected
// (security class), with the rules that place an endpoint into them from its address text and,
// where a name was looked up, from the addresses it resolved to.
#pragma once

#include "models/location/execution_location.hpp"
#include "platform/json/json.hpp"
#include "platform/net/address.hpp"

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora::providers {

using platform::net::ResolvedIPAddress;

// Nearest first.
enum class ProcessingBoundary { appleOnDevice, sameDeviceService, localAreaNetwork, publicCloud };

enum class EndpointSecurityClass { appleOnDevice, loopbackHTTP, loopbackHTTPS, lanHTTP, lanHTTPS, cloudHTTPS };

enum class EndpointBoundaryClassificationFailure {
    endpointUnavailableForApple,
    unsupportedScheme,
    cloudRequiresHTTPS,
    cloudAddressRejected,
    lanHTTPRequiresIPLiteral,
    endpointAddressRejected,
    boundaryEvidenceUnavailable,
};

// Absent addresses mean that no lookup was made; an empty list that a lookup answered with no
// usable address.
using OptionalResolvedAddresses = std::optional<std::span<const ResolvedIPAddress>>;

struct EndpointBoundaryClassification {
    ProcessingBoundary boundary = ProcessingBoundary::appleOnDevice;
    EndpointSecurityClass securityClass = EndpointSecurityClass::appleOnDevice;

    using Result = std::expected<EndpointBoundaryClassification, EndpointBoundaryClassificationFailure>;

    // The scheme is compared exactly and the host is taken as stored in an origin (canonical);
    // neither is canonicalised here. An address text the system resolver would read differently
    // from the rules is never a loopback or private literal and counts as special-purpose.
    static Result classify(std::string_view scheme, std::string_view host,
                           std::optional<models::ExecutionLocation> location,
                           OptionalResolvedAddresses resolvedAddresses = std::nullopt);
    static Result classifyLocalService(std::string_view scheme, std::string_view host,
                                       OptionalResolvedAddresses resolvedAddresses = std::nullopt);
    // For an endpoint whose execution location is not declared.
    static Result classifyAny(std::string_view scheme, std::string_view host,
                              OptionalResolvedAddresses resolvedAddresses = std::nullopt);

    auto tie() const { return std::tie(boundary, securityClass); }
    friend bool operator==(const EndpointBoundaryClassification& a, const EndpointBoundaryClassification& b)
    {
        return a.tie() == b.tie();
    }
};

ProcessingBoundary minimumBoundary(EndpointSecurityClass securityClass);
// Whether the class admits a scheme (compared exactly) and a host.
bool admits(EndpointSecurityClass securityClass, std::string_view scheme, std::string_view host);
bool isConsistentRouteClassification(models::ExecutionLocation location, ProcessingBoundary boundary,
                                     EndpointSecurityClass securityClass);

std::string_view toString(ProcessingBoundary boundary);
std::string_view toString(EndpointSecurityClass securityClass);
std::string_view toString(EndpointBoundaryClassificationFailure failure);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProcessingBoundary boundary);
ProcessingBoundary tag_invoke(const boost::json::value_to_tag<ProcessingBoundary>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, EndpointSecurityClass securityClass);
EndpointSecurityClass tag_invoke(const boost::json::value_to_tag<EndpointSecurityClass>&, const boost::json::value& jv);
// {"boundary", "securityClass"}, both required.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const EndpointBoundaryClassification& classification);
EndpointBoundaryClassification tag_invoke(const boost::json::value_to_tag<EndpointBoundaryClassification>&,
                                          const boost::json::value& jv);

}  // namespace velmora::providers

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

template <>
struct velmora::json::EnumStrings<velmora::providers::EndpointBoundaryClassificationFailure> {
    using F = velmora::providers::EndpointBoundaryClassificationFailure;
    static constexpr std::array values{
        std::pair{F::endpointUnavailableForApple, std::string_view{"endpointUnavailableForApple"}},
        std::pair{F::unsupportedScheme, std::string_view{"unsupportedScheme"}},
        std::pair{F::cloudRequiresHTTPS, std::string_view{"cloudRequiresHTTPS"}},
        std::pair{F::cloudAddressRejected, std::string_view{"cloudAddressRejected"}},
        std::pair{F::lanHTTPRequiresIPLiteral, std::string_view{"lanHTTPRequiresIPLiteral"}},
        std::pair{F::endpointAddressRejected, std::string_view{"endpointAddressRejected"}},
        std::pair{F::boundaryEvidenceUnavailable, std::string_view{"boundaryEvidenceUnavailable"}},
    };
};

template <>
struct std::hash<velmora::providers::EndpointBoundaryClassification> {
    size_t operator()(const velmora::providers::EndpointBoundaryClassification& classification) const noexcept;
};
