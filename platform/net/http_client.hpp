// Bounded HTTP client: one request per connection to vetted addresses only, TLS verified against
// the trusted store and the host name, no cookies, caches or stored credentials, redirects
// returned and never followed, the response body capped, and request and resource timeouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/endpoint.hpp"
#include "platform/net/header_text.hpp"

namespace velmora::platform::net {

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpResponse {
    int statusCode = 0;
    std::string body;  // at most the request's cap
    std::optional<std::string> retryAfter;  // the "Retry-After" text when short and printable
    std::vector<HttpHeader> headers;

    // The first header of that name, compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpClientFailure {
    invalidRequest,  // refused before anything was sent: scheme, cap, method, target, host, header text, no address
    networkUnavailable,  // no usable HTTP response: connection, malformed answer
    tlsRefused,  // the TLS handshake failed: the certificate or the peer's TLS was refused
    timedOut,  // the request (idle) or resource (whole transfer) timeout expired
    cancelled,  // the caller was cancelled, or the admission refused or aborted the request
    responseTooLarge,  // the response announced or delivered more body bytes than the cap
};

std::string_view toString(HttpClientFailure failure);

class HttpClientError : public std::exception {
public:
    explicit HttpClientError(HttpClientFailure failure, int headStatus = 0) : failure_(failure), headStatus_(headStatus)
    {
    }
    HttpClientFailure failure() const noexcept { return failure_; }
    // The status of a response head already read when the request failed (a body over the cap), 0
    // when none was read.
    int headStatus() const noexcept { return headStatus_; }
    const char* what() const noexcept override;

private:
    HttpClientFailure failure_;
    int headStatus_;
};

// How an outside gate decides when a request may leave. registerAbort receives an action that
// aborts the request and answers a registration that the client holds until the request ends
// (letting go of it withdraws the action), or nullptr to refuse the request; admitAndStart is asked
// once and, when it admits, calls start() itself before returning true. Nothing is connected
// before start().
struct HttpSendAdmission {
    std::function<std::shared_ptr<void>(std::function<void()> abort)> registerAbort;
    std::function<bool(const std::function<void()>& start)> admitAndStart;
};

class BoundedHttpClient {
public:
    static constexpr std::size_t largestBodyCap = std::size_t{1} << 23;  // 8 MiB

    struct Configuration {
        std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);  // idle limit per step
        std::chrono::nanoseconds resourceTimeout = std::chrono::seconds(60);  // whole exchange
        TlsTrust trust;
    };

    BoundedHttpClient(boost::asio::any_io_executor executor, Configuration configuration);
    // Requests still running end with `cancelled` and their connections close.
    ~BoundedHttpClient();
    BoundedHttpClient(const BoundedHttpClient&) = delete;
    BoundedHttpClient& operator=(const BoundedHttpClient&) = delete;

    // Sends one request and returns the response whatever its status (3xx, 4xx and 5xx
    // included). Throws HttpClientError only. maximumBytes lies in 1 to largestBodyCap.
    // Cancelling the awaiting coroutine aborts the exchange; cancelled before the call, nothing
    // is connected or sent. Calls may overlap.
    // GCC 12 destroys a brace-initialised argument twice when the call sits inside a co_await
    // expression (`co_await client.send(endpoint, {...}, cap)`): build the request in a named
    // variable and move it in.
    boost::asio::awaitable<HttpResponse> send(VettedEndpoint endpoint, HttpRequest request, std::size_t maximumBytes,
                                              std::shared_ptr<HttpSendAdmission> admission = nullptr);

    const Configuration& configuration() const { return configuration_; }

private:
    struct Shared;
    boost::asio::any_io_executor executor_;
    Configuration configuration_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::platform::net
