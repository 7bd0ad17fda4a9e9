// The client of the Gemini generateContent interface: a translation or probe `post` to
// "/v1beta/models/<model>:generateContent" and the model list `get` of "/v1beta/models", both at
// the one fixed origin. A request of any other shape never leaves; the key travels only in the
// "x-goog-api-key" header of the request being sent; every answer is capped; a status other than
// 2xx becomes a finished operation failure read from the Google error body. The transport holds
// immutable fields only, so calls overlap.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/operation/submission_lease.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/executors.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::providers::gemini {

inline constexpr std::string_view geminiModelsPath = "/v1beta/models";
inline constexpr std::string_view geminiGenerateContentPrefix = "/v1beta/models/";
inline constexpr std::string_view geminiGenerateContentSuffix = ":generateContent";
inline constexpr std::size_t maximumGeminiModelIDBytes = 128;

class GeminiTransportFailure : public std::exception {
public:
    enum class Case {
        httpStatus,
        operationFailure,
        invalidRequest,
        invalidOrigin,
        networkUnavailable,
        timedOut,
        cancelled,
        protocolViolation,
        responseTooLarge,
    };

    explicit GeminiTransportFailure(Case value) : value_(value) { }
    static GeminiTransportFailure httpStatus(std::int64_t status);
    static GeminiTransportFailure operationFailure(ProviderOperationFailure failure);

    Case value() const { return value_; }
    std::int64_t statusCode() const { return statusCode_; }
    const std::optional<ProviderOperationFailure>& carriedFailure() const { return carried_; }

    // The failure an attempt reports for this transport failure.
    ProviderOperationFailure asOperationFailure() const;

    // The case name only.
    const char* what() const noexcept override;

    friend bool operator==(const GeminiTransportFailure& a, const GeminiTransportFailure& b)
    {
        return a.value_ == b.value_ && a.statusCode_ == b.statusCode_ && a.carried_ == b.carried_;
    }

private:
    Case value_;
    std::int64_t statusCode_ = 0;
    std::optional<ProviderOperationFailure> carried_;
};

struct GeminiTransportConfiguration {
    double requestTimeout = 30;
    double resourceTimeout = 60;
    std::int64_t maximumRequestBytes = 1048576;
    std::int64_t maximumResponseBytes = 1048576;

    friend bool operator==(const GeminiTransportConfiguration&, const GeminiTransportConfiguration&) = default;
};

using AuthorizationLease = std::shared_ptr<const consent::ProviderAuthorizationLease>;

struct GeminiTransportSettings {
    // publicGeminiOrigin in the application; tests and velmora-dev give the fake's port.
    ValidatedProviderOrigin origin;
    GeminiTransportConfiguration configuration;
    std::shared_ptr<ProviderBoundedHTTPTransport> httpTransport;
    // Vets the origin's host on every request; only its answer is dialled.
    std::shared_ptr<CloudHostResolving> resolver;
};

class GeminiTransport {
public:
    explicit GeminiTransport(GeminiTransportSettings settings);

    // The body of a 2xx answer (an empty one included). Throws GeminiTransportFailure only.
    runtime::Awaitable<std::string> perform(ProviderWireRequest request, AuthorizationLease authorization,
                                            std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const;

    // The "x-goog-api-key" header, built inside the lease; none without a lease. A key that cannot
    // be sent as stored (blank, not UTF-8, or holding a control character) is an operationFailure
    // carrying `credentialUnavailable`, and nothing is sent.
    runtime::Awaitable<std::optional<HttpHeader>> authorize(AuthorizationLease authorization) const;

    const GeminiTransportSettings& settings() const { return settings_; }

private:
    runtime::Awaitable<VettedEndpoint> vetOrigin() const;

    GeminiTransportSettings settings_;
};

// Non-empty, at most 128 UTF-8 bytes, no "..", only letters, marks and digits of any script and
// "-", "." and "_". Returns the identifier unchanged; throws malformedPayload otherwise.
std::string validateGeminiModelID(std::string_view modelID);
bool containsInvalidGeminiModelCharacter(std::string_view text);
bool isGeminiGenerateContentPath(std::string_view path);

// The finished failure of a non-2xx answer: the status default, refined to a retryable rate limit
// or temporary unavailability only by a matching Google error body with a usable RetryInfo delay.
ProviderOperationFailure geminiErrorResponseFailure(std::int64_t status, std::string_view body);

// Any error as the transport reports it: itself, cancelled for a cancellation, the bounded
// transport's failures under their names, networkUnavailable otherwise.
GeminiTransportFailure geminiTransportFailure(std::exception_ptr error);

}  // namespace velmora::providers::gemini
