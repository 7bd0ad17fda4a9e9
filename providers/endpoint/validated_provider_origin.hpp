// A checked endpoint origin (scheme, host, port) in one canonical form, so that two ways of
// writing the same endpoint compare equal; consents and profiles bind to this exact triple.
#pragma once

#include "models/location/execution_location.hpp"
#include "platform/json/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::providers {

enum class EndpointValidationFailure {
    originMustBeOriginOnly,
    appleDoesNotAcceptEndpoint,
    endpointSchemeRejected,
    localEndpointMustBeLoopbackLiteral,
    cloudEndpointMustBeHTTPS,
    cloudEndpointAddressRejected,
    routeMustBeRootAbsolute,
    routeMustNotContainAuthorityOrQuery,
    routeMissingProtocolVersion,
    routeMissingModelID,
    routeMissingCapabilityFingerprint,
    routeMissingProviderID,
    routeBoundaryMismatch,
    routeSecurityClassMismatch,
    routeValidatedAtInvalid,
    lanHTTPRequiresIPLiteral,
    endpointBoundaryRejected,
};

struct ValidatedProviderOrigin {
    std::string scheme; // "http" or "https"
    std::string host;   // canonical: lower case, no brackets, IP literals canonical
    std::int64_t port = 0;

    // Parses an origin-only URL: http or https, a host, no user, query, fragment or path beyond
    // "/", a port from 1 to 65535 (the scheme's default when absent). "localhost" is accepted only
    // as plain HTTP on port 11434.
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure> fromURL(std::string_view url);
    // Re-validates a stored triple; only a triple already canonical up to letter case passes.
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure> fromStored(std::string_view scheme,
                                                                                       std::string_view host,
                                                                                       std::int64_t port);

    // Scheme and host (an IPv6 literal in brackets), with the port only when it is not the
    // scheme's default; no path.
    std::string url() const;

    friend bool operator==(const ValidatedProviderOrigin&, const ValidatedProviderOrigin&) = default;
};

// Validates a typed-in endpoint for an execution location.
struct ProviderEndpointValidator {
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure> validateOrigin(
        std::string_view url, models::ExecutionLocation location);
};

// Decoding re-validates the stored triple, so a stored origin that the rules now refuse makes the
// enclosing document undecodable.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ValidatedProviderOrigin& origin);
ValidatedProviderOrigin tag_invoke(const boost::json::value_to_tag<ValidatedProviderOrigin>&, const boost::json::value& jv);

} // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ValidatedProviderOrigin> {
    size_t operator()(const velmora::providers::ValidatedProviderOrigin& origin) const noexcept;
};
