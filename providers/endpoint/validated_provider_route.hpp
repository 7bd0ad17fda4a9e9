// A checked route to one model of one provider for one stage under an origin, with where the
// data are processed and how the connection is protected.
#pragma once

#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "platform/json/json.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/identity/provider_id.hpp"

#include <string>
#include <tuple>

namespace velmora::providers {

struct ValidatedProviderRoute {
    ValidatedProviderOrigin origin;
    std::string rootAbsolutePath;
    models::ModelStage stage = models::ModelStage::transcription;
    std::string modelID;
    std::string protocolVersion;
    std::string capabilityFingerprint;
    ProviderID providerID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::localService;
    ProcessingBoundary boundary = ProcessingBoundary::sameDeviceService;
    EndpointSecurityClass securityClass = EndpointSecurityClass::loopbackHTTP;
    Date validatedAt;

    // The origin's URL with the root path, encoded as a URL path requires.
    std::string url() const;
    // The path of url() as a URL reader reports it: percent-decoded, a trailing slash other than
    // the root "/" removed.
    std::string urlPath() const;

    // Equal in every member but the time of validation.
    bool isSameRoute(const ValidatedProviderRoute& other) const;
    bool matchesIgnoringValidationTime(const ValidatedProviderRoute& other) const { return isSameRoute(other); }

    // Names the route inside a semantic validation's identity: provider, stage, model, protocol
    // version, capability fingerprint, scheme, host, port, root path, boundary and security class
    // joined with "|" as they are (nothing escaped; the location and validation time left out).
    std::string routeFingerprint() const;

    auto tie() const
    {
        return std::tie(origin, rootAbsolutePath, stage, modelID, protocolVersion, capabilityFingerprint, providerID,
                        executionLocation, boundary, securityClass, validatedAt);
    }
    friend bool operator==(const ValidatedProviderRoute& a, const ValidatedProviderRoute& b)
    {
        return a.tie() == b.tie();
    }
};

// Checks of a route's path and texts, in the order decoding applies them.
std::expected<void, EndpointValidationFailure> validateRouteShape(const ValidatedProviderRoute& route);
// The whole validation of a route built from its parts: the shape, the origin's classification,
// and its boundary and security class against the origin and the execution location.
std::expected<void, EndpointValidationFailure> validateRoute(const ValidatedProviderRoute& route);

// Encoding writes all eleven members as they are. Decoding re-validates the origin, checks the
// path and texts and re-classifies the origin; a route the rules refuse fails to decode. Absent
// boundary and class take the classification's, an absent location follows from the class, an
// absent provider is the external-compatible one and an absent time is the time of decoding.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ValidatedProviderRoute& route);
// Throws EndpointValidationError for a route the rules refuse.
ValidatedProviderRoute tag_invoke(const boost::json::value_to_tag<ValidatedProviderRoute>&,
                                  const boost::json::value& jv);

// Decoding with the failure reported instead of thrown; a member of the wrong shape still throws
// json::DecodeError.
std::expected<ValidatedProviderRoute, EndpointValidationFailure> decodeRoute(const boost::json::object& object);

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ValidatedProviderRoute> {
    size_t operator()(const velmora::providers::ValidatedProviderRoute& route) const noexcept;
};
