// The client of a user's Ollama service on this computer or the local network: a chat `post` to
// "/api/chat" or the model list `get` of "/api/tags". Before a byte leaves, every request is
// checked against the validated route, the origin is classified again (an https name looked up
// anew, and only the addresses that classified are dialled), its class must still be the route's,
// and plain HTTP on the LAN needs an active consent for exactly that origin. The transport holds
// immutable fields only, so calls overlap.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "platform/json/date.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/failure/failure_classification.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/operation/submission_lease.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "providers/wire/wire_contract.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::providers::ollama {

inline constexpr std::string_view ollamaChatPath = "/api/chat";
inline constexpr std::string_view ollamaTagsPath = "/api/tags";

class OllamaTransportFailure : public std::exception, public ClassifiedProviderError {
public:
    enum class Case {
        httpStatus,
        operationFailure,
        invalidRequest,
        invalidRoute,
        networkUnavailable,
        timedOut,
        cancelled,
        responseTooLarge,
    };

    explicit OllamaTransportFailure(Case value) : value_(value) { }
    static OllamaTransportFailure httpStatus(std::int64_t status);
    static OllamaTransportFailure operationFailure(ProviderOperationFailure failure);

    Case value() const { return value_; }
    std::int64_t statusCode() const { return statusCode_; }
    const std::optional<ProviderOperationFailure>& carriedFailure() const { return carried_; }

    // The failure an attempt reports; never `retryableOnce`.
    ProviderOperationFailure asProviderOperationFailure() const;

    // Always `unavailable`: the user-facing classifier knows no Ollama error, so one that reaches
    // it unconverted reads as the service being unavailable, a time-out included. The engine turns
    // these into operation failures first, which keep their own codes.
    ModelProviderFailureCategory failureCategory() const noexcept override;
    bool isOllamaConnectionFailure() const noexcept override { return value_ == Case::networkUnavailable; }

    // The case name only.
    const char* what() const noexcept override;

    friend bool operator==(const OllamaTransportFailure& a, const OllamaTransportFailure& b)
    {
        return a.value_ == b.value_ && a.statusCode_ == b.statusCode_ && a.carried_ == b.carried_;
    }

private:
    Case value_;
    std::int64_t statusCode_ = 0;
    std::optional<ProviderOperationFailure> carried_;
};

// The seam below the transport: ProviderBoundedHTTPTransport in the application, a recording fake
// in tests that must never reach a LAN address.
class OllamaHTTPTransporting {
public:
    virtual ~OllamaHTTPTransporting() = default;
    virtual runtime::Awaitable<ProviderBoundedHTTPResponse>
    send(VettedEndpoint endpoint, HttpRequest request, std::int64_t maximumBytes,
         std::shared_ptr<DataPlaneSubmissionLease> submissionLease) = 0;
};

// The bounded HTTP transport behind the seam.
class BoundedOllamaHTTPTransport final : public OllamaHTTPTransporting {
public:
    explicit BoundedOllamaHTTPTransport(std::shared_ptr<ProviderBoundedHTTPTransport> transport)
        : transport_(std::move(transport))
    {
    }
    runtime::Awaitable<ProviderBoundedHTTPResponse>
    send(VettedEndpoint endpoint, HttpRequest request, std::int64_t maximumBytes,
         std::shared_ptr<DataPlaneSubmissionLease> submissionLease) override;

private:
    std::shared_ptr<ProviderBoundedHTTPTransport> transport_;
};

struct OllamaTransportConfiguration {
    double requestTimeout = 30;
    double resourceTimeout = 60;
    std::int64_t maximumTagsResponseBytes = 262144;
    std::int64_t maximumChatResponseBytes = 1048576;
    std::int64_t maximumRequestBytes = 1048576;

    friend bool operator==(const OllamaTransportConfiguration&, const OllamaTransportConfiguration&) = default;
};

using AuthorizationLease = std::shared_ptr<const consent::ProviderAuthorizationLease>;

struct OllamaTransportSettings {
    std::shared_ptr<OllamaHTTPTransporting> httpTransport;
    OllamaTransportConfiguration configuration;
    // SystemDNSAddressLookup in the application.
    std::shared_ptr<CloudHostAddressLookup> hostLookup;
    std::shared_ptr<consent::LANHTTPConsentStore> lanHTTPConsentStore;
    std::string lanHTTPPolicyVersion = "1";
    std::function<Date()> wallClock = &Date::now;
};

class OllamaTransport {
public:
    explicit OllamaTransport(OllamaTransportSettings settings);

    // The body of a 2xx answer. Throws OllamaTransportFailure only; a request that does not fit
    // the route is invalidRoute and nothing is looked up or sent.
    runtime::Awaitable<std::string> perform(ProviderWireRequest request, ValidatedProviderRoute route,
                                            AuthorizationLease authorization,
                                            std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const;

    const OllamaTransportSettings& settings() const { return settings_; }

private:
    struct Classified {
        EndpointBoundaryClassification classification;
        std::vector<ResolvedIPAddress> addresses;  // what the classification saw; empty for literals
    };
    runtime::Awaitable<Classified> classifyEndpoint(const ValidatedProviderOrigin& origin) const;
    void requireLANConsent(const EndpointBoundaryClassification& classification,
                           const ValidatedProviderOrigin& origin) const;
    runtime::Awaitable<std::optional<HttpHeader>> authorize(AuthorizationLease authorization) const;

    OllamaTransportSettings settings_;
};

// Throws invalidRequest unless the request is the tags `get` without a body or a chat `post` with
// a body of at most 1,048,576 bytes.
void validateOllamaRequestShape(const ProviderWireRequest& request);
bool ollamaRequestMatchesRoute(const ProviderWireRequest& request, const ValidatedProviderRoute& route);
// No status is ever retryable: Ollama's rate limits are permanent whatever Retry-After says.
ProviderOperationFailure ollamaHTTPStatusFailure(std::int64_t status);

OllamaTransportFailure ollamaTransportFailure(std::exception_ptr error);

}  // namespace velmora::providers::ollama
