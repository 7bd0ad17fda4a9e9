#include "platform/net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/net/detail/http_exchange.hpp"

namespace velmora::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view toString(HttpClientFailure failure)
{
    switch (failure) {
    case HttpClientFailure::invalidRequest: return "invalidRequest";
    case HttpClientFailure::networkUnavailable: return "networkUnavailable";
    case HttpClientFailure::tlsRefused: return "tlsRefused";
    case HttpClientFailure::timedOut: return "timedOut";
    case HttpClientFailure::cancelled: return "cancelled";
    case HttpClientFailure::responseTooLarge: return "responseTooLarge";
    }
    return "networkUnavailable";
}

const char* HttpClientError::what() const noexcept { return toString(failure_).data(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    const auto equal = [name](const HttpHeader& header) {
        return std::equal(header.name.begin(), header.name.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    const auto found = std::find_if(headers.begin(), headers.end(), equal);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return std::string_view(found->value);
}

struct BoundedHttpClient::Shared {
    std::shared_ptr<asio::ssl::context> tls;
    std::mutex mutex;
    std::vector<std::weak_ptr<detail::Exchange>> running;  // aborted when the client goes away
};

namespace {

using detail::Exchange;

bool validRequest(const VettedEndpoint& endpoint, const HttpRequest& request, std::size_t maximumBytes)
{
    if (endpoint.scheme != "http" && endpoint.scheme != "https") {
        return false;
    }
    if (maximumBytes < 1 || maximumBytes > BoundedHttpClient::largestBodyCap) {
        return false;
    }
    if (endpoint.port == 0 || endpoint.addresses.empty() || !detail::isDiallableHost(endpoint.host)) {
        return false;
    }
    if (!isValidMethod(request.method) || !isValidRequestTarget(request.target)) {
        return false;
    }
    return std::all_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
        return isValidHeaderName(header.name) && isValidHeaderValue(header.value);
    });
}

}  // namespace

BoundedHttpClient::BoundedHttpClient(asio::any_io_executor executor, Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)), shared_(std::make_shared<Shared>())
{
    shared_->tls = detail::makeClientTlsContext(configuration_.trust);
}

BoundedHttpClient::~BoundedHttpClient()
{
    std::vector<std::weak_ptr<detail::Exchange>> running;
    {
        std::lock_guard lock(shared_->mutex);
        running.swap(shared_->running);
    }
    for (const auto& weak : running) {
        if (auto exchange = weak.lock()) {
            exchange->abort(HttpClientFailure::cancelled);
        }
    }
}

asio::awaitable<HttpResponse> BoundedHttpClient::send(VettedEndpoint endpoint, HttpRequest request,
                                                      std::size_t maximumBytes,
                                                      std::shared_ptr<HttpSendAdmission> admission)
{
    if (!validRequest(endpoint, request, maximumBytes)) {
        throw HttpClientError(HttpClientFailure::invalidRequest);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw HttpClientError(HttpClientFailure::cancelled);
    }
    auto exchange = std::make_shared<Exchange>(executor_, shared_->tls, std::move(endpoint), std::move(request),
                                               maximumBytes, configuration_);
    {
        std::lock_guard lock(shared_->mutex);
        std::erase_if(shared_->running, [](const auto& weak) { return weak.expired(); });
        shared_->running.push_back(exchange);
    }
    // Held until the request ends, here in the frame, whatever way it ends.
    std::shared_ptr<void> abortRegistration;
    if (admission) {
        if (admission->registerAbort) {
            abortRegistration = admission->registerAbort([weak = std::weak_ptr(exchange)] {
                if (auto live = weak.lock()) {
                    live->abort(HttpClientFailure::cancelled);
                }
            });
        }
        if (!abortRegistration) {
            throw HttpClientError(HttpClientFailure::cancelled);
        }
        const bool admitted = admission->admitAndStart && admission->admitAndStart([exchange] { exchange->start(); });
        if (!admitted) {
            exchange->abort(HttpClientFailure::cancelled);
            throw HttpClientError(HttpClientFailure::cancelled);
        }
    } else {
        exchange->start();
    }
    try {
        co_return co_await exchange->result().wait();
    } catch (...) {
        if (!runtime::isCancellation(std::current_exception())) {
            throw;
        }
    }
    exchange->abort(HttpClientFailure::cancelled);
    throw HttpClientError(HttpClientFailure::cancelled);
}

}  // namespace velmora::platform::net
