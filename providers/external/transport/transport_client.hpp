// The network client of the external-compatible protocol: the capabilities fetch, one translate
// call checked against its request, and the transcription socket opened and greeted. Nothing
// leaves before the route passes the checks of the security class it claims, and a request dials
// only the addresses that check vetted; the key goes only into the Authorization header.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "platform/json/date.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/protocol/translation_messages.hpp"
#include "providers/external/transport/asr_connection.hpp"
#include "providers/operation/submission_lease.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::providers::external {

inline constexpr std::int64_t maximumCapabilitiesBytes = 262144;
inline constexpr std::int64_t maximumTranslationBodyBytes = 1048576;

struct ExternalProviderTransportTimeouts {
    double capabilitySeconds = 10;
    double translationSeconds = 5;
    int handshakeMilliseconds = 4000;
    int controlMilliseconds = 1500;
    int finishControlMilliseconds = 4000;

    friend bool operator==(const ExternalProviderTransportTimeouts&,
                           const ExternalProviderTransportTimeouts&) = default;
};

using AuthorizationLease = std::shared_ptr<const consent::ProviderAuthorizationLease>;

// What the engines, the factories and the probes hold of the client. Every operation throws
// ExternalProviderTransportFailure only.
class ExternalProviderTransport {
public:
    virtual ~ExternalProviderTransport() = default;

    // Checks the origin for the class first and dials only what that check vetted.
    virtual runtime::Awaitable<ProviderCapabilitiesResponse> fetchCapabilities(ValidatedProviderOrigin origin,
                                                                               EndpointSecurityClass securityClass,
                                                                               AuthorizationLease authorization) = 0;
    // The answer after the response check. With a lease the request leaves only when it admits it.
    virtual runtime::Awaitable<TranslationProviderResponse>
    translate(TranslationProviderRequest request, ValidatedProviderRoute route, AuthorizationLease authorization,
              std::shared_ptr<DataPlaneSubmissionLease> submissionLease) = 0;
    // A semantic probe's translate call: the request body, the answer (also as the parser's
    // buffer) and the answer's texts joined by line feeds are recorded under the registration; a
    // refused record fails as protocolViolation and sends nothing more.
    virtual runtime::Awaitable<TranslationProviderResponse>
    translateSemanticProbe(TranslationProviderRequest request, ValidatedProviderRoute route,
                           AuthorizationLease authorization,
                           std::shared_ptr<SemanticValidationContentRecording> registration) = 0;
    // A connection whose ready handshake has completed. With a registration (a semantic probe's
    // socket) the hello is recorded before the route is checked, and every frame after it.
    virtual runtime::Awaitable<std::shared_ptr<ExternalASRConnection>>
    openASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                      AuthorizationLease authorization,
                      std::shared_ptr<SemanticValidationContentRecording> registration) = 0;
    // The endpoint the origin may be dialled at under the class: a loopback or private literal
    // alone, a LAN name with the addresses its own lookup classified, a cloud name with what the
    // resolver admitted. Plain HTTP on the LAN needs an active consent for the exact origin.
    virtual runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin origin,
                                                             EndpointSecurityClass securityClass) = 0;
};

struct ExternalProviderTransportSettings {
    runtime::Executor executor;
    ExternalProviderTransportTimeouts timeouts;
    platform::net::TlsTrust trust;
    std::shared_ptr<CloudHostResolving> cloudHostResolver;
    std::shared_ptr<CloudHostAddressLookup> hostLookup;
    std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore;
    std::string lanHTTPPolicyVersion = "1";
    std::function<Date()> wallClock = &Date::now;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
};

class ExternalProviderTransportClient final : public ExternalProviderTransport,
                                              public runtime::Actor,
                                              public std::enable_shared_from_this<ExternalProviderTransportClient> {
public:
    explicit ExternalProviderTransportClient(ExternalProviderTransportSettings settings);

    runtime::Awaitable<ProviderCapabilitiesResponse> fetchCapabilities(ValidatedProviderOrigin origin,
                                                                       EndpointSecurityClass securityClass,
                                                                       AuthorizationLease authorization) override;
    runtime::Awaitable<TranslationProviderResponse>
    translate(TranslationProviderRequest request, ValidatedProviderRoute route, AuthorizationLease authorization,
              std::shared_ptr<DataPlaneSubmissionLease> submissionLease) override;
    runtime::Awaitable<TranslationProviderResponse>
    translateSemanticProbe(TranslationProviderRequest request, ValidatedProviderRoute route,
                           AuthorizationLease authorization,
                           std::shared_ptr<SemanticValidationContentRecording> registration) override;
    runtime::Awaitable<std::shared_ptr<ExternalASRConnection>>
    openASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                      AuthorizationLease authorization,
                      std::shared_ptr<SemanticValidationContentRecording> registration) override;
    runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin origin,
                                                     EndpointSecurityClass securityClass) override;

    // "Bearer " and the secret, built inside the lease; none without one. A secret that is blank, not
    // UTF-8 or holds a control character is credentialUnavailable and never sent.
    runtime::Awaitable<std::optional<HttpHeader>> authorize(AuthorizationLease authorization) const;

    const ExternalProviderTransportTimeouts& timeouts() const { return settings_.timeouts; }
    std::size_t openConnectionCount() const;

private:
    runtime::Awaitable<VettedEndpoint> validateCloudHost(const ValidatedProviderOrigin& origin) const;
    // The 2xx body; any other status is httpStatus, also one whose body passed the cap.
    runtime::Awaitable<std::string> perform(ProviderBoundedHTTPTransport& transport, VettedEndpoint endpoint,
                                            HttpRequest request, std::int64_t maximumBytes,
                                            std::shared_ptr<DataPlaneSubmissionLease> submissionLease);
    void forget(const platform::Uuid& connectionID);

    ExternalProviderTransportSettings settings_;
    std::unique_ptr<ProviderBoundedHTTPTransport> capabilitiesTransport_;
    std::unique_ptr<ProviderBoundedHTTPTransport> translationTransport_;
    mutable std::mutex connectionsMutex_;
    std::unordered_map<platform::Uuid, std::weak_ptr<ExternalASRConnectionClient>, boost::hash<platform::Uuid>>
        asrConnections_;
};

// "wss" for "https", "ws" for anything else; the rest of the endpoint unchanged.
VettedEndpoint webSocketEndpoint(VettedEndpoint endpoint);

}  // namespace velmora::providers::external
