// A checked endpoint origin (scheme, host, port) in one canonical form, so that two ways of
// writing the same endpoint compare equal; consents and profiles bind to this exact triple.
#pragma once

#include "models/location/execution_location.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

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

std::string_view toString(EndpointValidationFailure failure);

// What decoding an origin or a route throws when the stored value no longer passes the rules; a
// decode error, so the enclosing document fails to decode as with any other bad member.
class EndpointValidationError : public json::DecodeError {
public:
    explicit EndpointValidationError(EndpointValidationFailure failure);
    EndpointValidationFailure failure() const { return failure_; }

private:
    EndpointValidationFailure failure_;
};

struct ValidatedProviderOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;  // canonical: lower case, no brackets, IP literals canonical
    std::int64_t port = 0;

    // Parses an origin-only URL: http or https, a host, no user, query, fragment or path beyond
    // "/", a port from 1 to 65535 (the scheme's default when absent). "localhost" is accepted only
    // as plain HTTP on port 11434.
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure> fromURL(std::string_view url);
    // Re-validates a stored triple; only a triple already canonical up to letter case passes.
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
    fromStored(std::string_view scheme, std::string_view host, std::int64_t port);

    // Scheme and host (an IPv6 literal in brackets), with the port only when it is not the
    // scheme's default; no path.
    std::string url() const;

    auto tie() const { return std::tie(scheme, host, port); }
    friend bool operator==(const ValidatedProviderOrigin& a, const ValidatedProviderOrigin& b)
    {
        return a.tie() == b.tie();
    }
};

// The seam through which a checker validates a typed-in endpoint for an execution location.
class ProviderEndpointValidating {
public:
    virtual ~ProviderEndpointValidating() = default;
    virtual std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
    validate(std::string_view url, models::ExecutionLocation location) const = 0;
};

// Validates a typed-in endpoint for an execution location. Cloud endpoints must be HTTPS to a
// host that is no special-purpose literal (names are resolved and vetted later, before data
// leave); local ones must classify as the same device or the local network.
struct ProviderEndpointValidator final : ProviderEndpointValidating {
    static std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
    validateOrigin(std::string_view url, models::ExecutionLocation location);

    std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
    validate(std::string_view url, models::ExecutionLocation location) const override
    {
        return validateOrigin(url, location);
    }
};

// Decoding re-validates the stored triple, so a stored origin that the rules now refuse makes the
// enclosing document undecodable.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ValidatedProviderOrigin& origin);
ValidatedProviderOrigin tag_invoke(const boost::json::value_to_tag<ValidatedProviderOrigin>&,
                                   const boost::json::value& jv);

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::EndpointValidationFailure> {
    using F = velmora::providers::EndpointValidationFailure;
    static constexpr std::array values{
        std::pair{F::originMustBeOriginOnly, std::string_view{"originMustBeOriginOnly"}},
        std::pair{F::appleDoesNotAcceptEndpoint, std::string_view{"appleDoesNotAcceptEndpoint"}},
        std::pair{F::endpointSchemeRejected, std::string_view{"endpointSchemeRejected"}},
        std::pair{F::localEndpointMustBeLoopbackLiteral, std::string_view{"localEndpointMustBeLoopbackLiteral"}},
        std::pair{F::cloudEndpointMustBeHTTPS, std::string_view{"cloudEndpointMustBeHTTPS"}},
        std::pair{F::cloudEndpointAddressRejected, std::string_view{"cloudEndpointAddressRejected"}},
        std::pair{F::routeMustBeRootAbsolute, std::string_view{"routeMustBeRootAbsolute"}},
        std::pair{F::routeMustNotContainAuthorityOrQuery, std::string_view{"routeMustNotContainAuthorityOrQuery"}},
        std::pair{F::routeMissingProtocolVersion, std::string_view{"routeMissingProtocolVersion"}},
        std::pair{F::routeMissingModelID, std::string_view{"routeMissingModelID"}},
        std::pair{F::routeMissingCapabilityFingerprint, std::string_view{"routeMissingCapabilityFingerprint"}},
        std::pair{F::routeMissingProviderID, std::string_view{"routeMissingProviderID"}},
        std::pair{F::routeBoundaryMismatch, std::string_view{"routeBoundaryMismatch"}},
        std::pair{F::routeSecurityClassMismatch, std::string_view{"routeSecurityClassMismatch"}},
        std::pair{F::routeValidatedAtInvalid, std::string_view{"routeValidatedAtInvalid"}},
        std::pair{F::lanHTTPRequiresIPLiteral, std::string_view{"lanHTTPRequiresIPLiteral"}},
        std::pair{F::endpointBoundaryRejected, std::string_view{"endpointBoundaryRejected"}},
    };
};

template <>
struct std::hash<velmora::providers::ValidatedProviderOrigin> {
    size_t operator()(const velmora::providers::ValidatedProviderOrigin& origin) const noexcept;
};
