// The one HTTP client of the providers' REST requests: a finished request goes to vetted
// addresses only, leaves only when its submission lease admits it, never holds more body than
// its cap, never follows a redirect, and every outcome is a response (any status) or one
// ProviderBoundedHTTPTransportFailure.
#pragma once

#include "platform/net/http_client.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/operation/submission_lease.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora::providers {

using platform::net::HttpHeader;
using platform::net::HttpRequest;
using platform::net::TlsTrust;
using platform::net::VettedEndpoint;

struct ProviderBoundedHTTPTransportConfiguration {
    double requestTimeout = 30.0;  // seconds without progress on one request
    double resourceTimeout = 60.0;  // seconds for the whole exchange of one request

    friend bool operator==(const ProviderBoundedHTTPTransportConfiguration&,
                           const ProviderBoundedHTTPTransportConfiguration&) = default;
};

struct ProviderBoundedHTTPResponse {
    std::int64_t statusCode = 0;  // as received: 3xx, 4xx and 5xx included
    std::string data;  // the whole body, at most the request's cap
    std::optional<std::string> retryAfter;  // the "Retry-After" text when at most 64 printable ASCII bytes

    friend bool operator==(const ProviderBoundedHTTPResponse&, const ProviderBoundedHTTPResponse&) = default;
};

class ProviderBoundedHTTPTransport {
public:
    static constexpr std::int64_t largestBodyCap = std::int64_t{1} << 23;  // 8 MiB

    // No cache, cookies or stored credentials exist in the client below. `trust` is the system
    // store unless a test injects its certificate authority.
    ProviderBoundedHTTPTransport(boost::asio::any_io_executor executor,
                                 ProviderBoundedHTTPTransportConfiguration configuration, TlsTrust trust = {});
    // Requests still running end with `cancelled` and their connections close.
    ~ProviderBoundedHTTPTransport();
    ProviderBoundedHTTPTransport(const ProviderBoundedHTTPTransport&) = delete;
    ProviderBoundedHTTPTransport& operator=(const ProviderBoundedHTTPTransport&) = delete;

    // Sends one request to the endpoint's vetted addresses (the host name goes only into SNI, the
    // certificate check and the Host header). Throws ProviderBoundedHTTPTransportFailure only:
    // `networkUnavailable` without sending anything for a scheme other than exactly "http" or
    // "https", a cap outside 1 to largestBodyCap, or a method, target, host or header text that
    // could split the request (a credential holding CR or LF never reaches the wire). With a
    // lease, nothing leaves unless the lease first takes the request's abort action and then
    // admits its default submission; cancelling the lease or closing its gate later aborts the
    // request (`cancelled`), as does cancelling the awaiting coroutine. Calls may overlap.
    // Build the request in a named variable and move it in (GCC 12 destroys a brace-initialised
    // argument of a co_await expression twice).
    boost::asio::awaitable<ProviderBoundedHTTPResponse>
    send(VettedEndpoint endpoint, HttpRequest request, std::int64_t maximumBytes,
         std::shared_ptr<DataPlaneSubmissionLease> submissionLease = nullptr);

    const ProviderBoundedHTTPTransportConfiguration& configuration() const { return configuration_; }
    // Requests that passed their checks and have not ended yet.
    std::size_t operationsInFlight() const;

private:
    // Shared with every send in flight, which may end after the transport is gone.
    struct Operations {
        std::mutex mutex;
        std::unordered_set<Uuid> running;
    };

    ProviderBoundedHTTPTransportConfiguration configuration_;
    std::unique_ptr<platform::net::BoundedHttpClient> client_;
    std::shared_ptr<Operations> operations_ = std::make_shared<Operations>();
};

// A provider's retry hint from a "Retry-After" text: decimal seconds only (digits and at most one
// full stop, no white space, sign, exponent, unit or HTTP date), honoured up to 5 seconds and
// given in whole milliseconds rounded up; none otherwise.
std::optional<ProviderRetrySignal> retrySignal(std::optional<std::string_view> retryAfterHeader,
                                               ProviderRetrySignal::Kind kind);

}  // namespace velmora::providers
