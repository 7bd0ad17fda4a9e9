// The clients of the official OpenAI service and of user-configured OpenAI-compatible services:
// one REST request (the model list or one translation call) to the 2xx body, and one realtime
// transcription WebSocket that has sent its "session.update". Both check every request's shape
// before anything leaves, put the key only into the Authorization header of the request being
// sent, dial only addresses vetted for that request (the official origin through the injected
// resolver, a compatible origin through its own egress check), never follow a redirect, cap
// every answer and message, and fail with their own failure type only. One implementation with a
// small policy per service; the instances hold immutable fields only, so calls overlap.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "models/location/execution_location.hpp"
#include "platform/json/date.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/openai/transport/realtime_connection.hpp"
#include "providers/operation/submission_lease.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "providers/wire/wire_contract.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::providers::openai {

struct OpenAITransportConfiguration {
    double requestTimeout = 30;
    double resourceTimeout = 60;
    // Largest REST request body; the official service's is fixed at 1,048,576 bytes.
    std::int64_t maximumRESTRequestBytes = 1048576;
    std::int64_t maximumRESTResponseBytes = 1048576;
    std::int64_t maximumRealtimeMessageBytes = 65536;
    std::int64_t maximumRealtimeBufferedMessages = 128;

    friend bool operator==(const OpenAITransportConfiguration&, const OpenAITransportConfiguration&) = default;
};

// Where requests go and how names are resolved: the host seam shared by every provider transport.
struct OpenAITransportSettings {
    runtime::Executor executor;
    // The official origin (publicOpenAIOrigin in the application) or the compatible profile's origin.
    ValidatedProviderOrigin origin;
    OpenAITransportConfiguration configuration;
    platform::net::TlsTrust trust;
    std::shared_ptr<ProviderBoundedHTTPTransport> httpTransport;
    // Official: vets the fixed origin's host once per request.
    std::shared_ptr<CloudHostResolving> resolver;
    // Compatible: looks names up for the egress classification; its answer is what is dialled.
    std::shared_ptr<CloudHostAddressLookup> hostLookup;
    // Compatible: where the endpoint must be. Without a location the security class decides it.
    std::optional<models::ExecutionLocation> expectedExecutionLocation;
    std::optional<EndpointSecurityClass> expectedSecurityClass;
    std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore;
    std::string lanHTTPPolicyVersion = "1";
    std::function<Date()> wallClock = &Date::now;
};

using AuthorizationLease = std::shared_ptr<const consent::ProviderAuthorizationLease>;

template <class Policy>
class OpenAIFamilyTransport {
public:
    using Failure = typename Policy::Failure;
    using Connection = OpenAIFamilyRealtimeConnection<Failure>;

    explicit OpenAIFamilyTransport(OpenAITransportSettings settings);

    // The body of a 2xx answer. Throws Failure only: invalidRequest for a request this service
    // does not take (nothing leaves), operationFailure with the classified error body for any other
    // status (a 3xx included), and the bounded transport's failures under the same names.
    runtime::Awaitable<std::string> perform(ProviderWireRequest request, AuthorizationLease authorization,
                                            std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const;

    // A receiving connection that has sent "session.update". A refused "session.update" is thrown
    // unchanged (official) or as protocolViolation (compatible) before any socket exists; a handshake
    // refused with a status is httpStatus; once the socket exists, failures close it first.
    runtime::Awaitable<std::shared_ptr<Connection>> openRealtimeConnection(AuthorizationLease authorization,
                                                                           std::string modelID, std::string language,
                                                                           platform::Uuid eventID) const;

    // Compatible: the addresses a request to the origin may dial now (classification, expected
    // class or location, LAN consent); invalidOrigin, networkUnavailable or cancelled otherwise.
    runtime::Awaitable<VettedEndpoint> checkEgress() const;

    // "Bearer " and the key, built inside the lease; none without a lease. A key that is blank, not
    // UTF-8 or holds a control character is credentialUnavailable.
    runtime::Awaitable<std::optional<HttpHeader>> authorize(AuthorizationLease authorization) const;

    const OpenAITransportSettings& settings() const { return settings_; }

private:
    runtime::Awaitable<VettedEndpoint> vettedEndpoint() const;
    runtime::Awaitable<VettedEndpoint> vetOfficialOrigin() const;

    OpenAITransportSettings settings_;
};

// The error-body parsers: the status default, refined for retryable rate limits and temporary
// unavailability when the body names them and "Retry-After" is usable.
ProviderOperationFailure parseProviderErrorBody(std::int64_t statusCode, std::string_view body,
                                                std::optional<std::string_view> retryAfter);
ProviderOperationFailure parseCompatibleErrorBody(std::int64_t statusCode, std::string_view body,
                                                  std::optional<std::string_view> retryAfter);

struct OpenAITransportPolicy {
    using Failure = OpenAITransportFailure;
    static constexpr bool compatible = false;
};
struct OpenAICompatibleTransportPolicy {
    using Failure = OpenAICompatibleTransportFailure;
    static constexpr bool compatible = true;
};

using OpenAITransport = OpenAIFamilyTransport<OpenAITransportPolicy>;
using OpenAICompatibleTransport = OpenAIFamilyTransport<OpenAICompatibleTransportPolicy>;

extern template class OpenAIFamilyTransport<OpenAITransportPolicy>;
extern template class OpenAIFamilyTransport<OpenAICompatibleTransportPolicy>;

// The failure of any error, as the transport reports it: itself, cancelled for a cancellation,
// networkUnavailable otherwise.
template <class Failure>
Failure transportFailure(std::exception_ptr error);

}  // namespace velmora::providers::openai
