#include "providers/transport/bounded_http_transport.hpp"

#include "platform/net/header_text.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/cancellation.hpp"

#include <chrono>
#include <cmath>

namespace velmora::providers {

namespace net = platform::net;
using Failure = ProviderBoundedHTTPTransportFailure;

namespace {

// A timeout from seconds; nonsense values become the nearest sane limit instead of overflowing.
std::chrono::nanoseconds timeoutFrom(double seconds)
{
    constexpr double longest = 7.0 * 24 * 3600;
    if (!(seconds > 0.001))
        seconds = 0.001;
    if (!std::isfinite(seconds) || seconds > longest)
        seconds = longest;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

Failure::Case failureCase(const std::exception_ptr& error)
{
    if (runtime::isCancellation(error))
        return Failure::Case::cancelled;
    try {
        std::rethrow_exception(error);
    } catch (const net::HttpClientError& clientError) {
        switch (clientError.failure()) {
        case net::HttpClientFailure::invalidRequest:
        case net::HttpClientFailure::networkUnavailable:
        // A refused certificate reaches providers as any other failed connection.
        case net::HttpClientFailure::tlsRefused: return Failure::Case::networkUnavailable;
        case net::HttpClientFailure::timedOut: return Failure::Case::timedOut;
        case net::HttpClientFailure::cancelled: return Failure::Case::cancelled;
        case net::HttpClientFailure::responseTooLarge: return Failure::Case::responseTooLarge;
        }
    } catch (...) {
    }
    return Failure::Case::networkUnavailable;
}

int headStatusOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const net::HttpClientError& clientError) {
        return clientError.headStatus();
    } catch (...) {
        return 0;
    }
}

// The lease decides: it takes the abort action first, then admits the submission and starts the
// request under its gate's lock, so a closing gate either refuses the request or aborts it.
std::shared_ptr<net::HttpSendAdmission> admissionOf(std::shared_ptr<DataPlaneSubmissionLease> lease)
{
    if (!lease)
        return nullptr;
    auto admission = std::make_shared<net::HttpSendAdmission>();
    admission->registerAbort = [lease](std::function<void()> abort) -> std::shared_ptr<void> {
        auto registration =
            std::make_shared<CancellationHandlerRegistration>(lease->addCancellationHandler(std::move(abort)));
        if (!registration->accepted())
            return nullptr;
        return registration;
    };
    admission->admitAndStart = [lease](const std::function<void()>& start) {
        return lease->admitAndResume(lease->defaultSubmissionID(), start) == SubmissionAdmission::admitted;
    };
    return admission;
}

}  // namespace

ProviderBoundedHTTPTransport::ProviderBoundedHTTPTransport(boost::asio::any_io_executor executor,
                                                           ProviderBoundedHTTPTransportConfiguration configuration,
                                                           TlsTrust trust)
    : configuration_(configuration),
      client_(std::make_unique<net::BoundedHttpClient>(
          std::move(executor),
          net::BoundedHttpClient::Configuration{timeoutFrom(configuration.requestTimeout),
                                                timeoutFrom(configuration.resourceTimeout), std::move(trust)}))
{
}

ProviderBoundedHTTPTransport::~ProviderBoundedHTTPTransport() = default;

std::size_t ProviderBoundedHTTPTransport::operationsInFlight() const
{
    std::lock_guard lock(operations_->mutex);
    return operations_->running.size();
}

boost::asio::awaitable<ProviderBoundedHTTPResponse>
ProviderBoundedHTTPTransport::send(VettedEndpoint endpoint, HttpRequest request, std::int64_t maximumBytes,
                                   std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    // Exact comparison: "HTTPS" is refused like any other scheme.
    if ((endpoint.scheme != "http" && endpoint.scheme != "https") || maximumBytes < 1 || maximumBytes > largestBodyCap)
        throw Failure(Failure::Case::networkUnavailable);

    const Uuid operationID = platform::randomUuid();
    const auto operations = operations_;
    {
        std::lock_guard lock(operations->mutex);
        operations->running.insert(operationID);
    }
    std::exception_ptr error;
    std::optional<net::HttpResponse> answer;
    try {
        auto admission = admissionOf(std::move(submissionLease));
        auto sending = client_->send(std::move(endpoint), std::move(request), static_cast<std::size_t>(maximumBytes),
                                     std::move(admission));
        answer = co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(operations->mutex);
        operations->running.erase(operationID);
    }
    if (error) {
        const auto failure = failureCase(error);
        if (failure == Failure::Case::responseTooLarge)
            throw Failure::responseTooLarge(headStatusOf(error));
        throw Failure(failure);
    }
    co_return ProviderBoundedHTTPResponse{answer->statusCode, std::move(answer->body), std::move(answer->retryAfter)};
}

std::optional<ProviderRetrySignal> retrySignal(std::optional<std::string_view> retryAfterHeader,
                                               ProviderRetrySignal::Kind kind)
{
    const auto seconds = net::parseRetryAfterSeconds(retryAfterHeader);
    if (!seconds)
        return std::nullopt;
    return ProviderRetrySignal::withDelaySeconds(kind, *seconds);
}

}  // namespace velmora::providers
