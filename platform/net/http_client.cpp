#include "platform/net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "platform/net/detail/transport.hpp"

namespace velmora::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view toString(HttpClientFailure failure)
{
    switch (failure) {
    case HttpClientFailure::invalidRequest:
        return "invalidRequest";
    case HttpClientFailure::networkUnavailable:
        return "networkUnavailable";
    case HttpClientFailure::timedOut:
        return "timedOut";
    case HttpClientFailure::cancelled:
        return "cancelled";
    case HttpClientFailure::responseTooLarge:
        return "responseTooLarge";
    }
    return "networkUnavailable";
}

const char* HttpClientError::what() const noexcept
{
    return toString(failure_).data();
}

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

namespace {
class Exchange;
}

struct BoundedHttpClient::Shared {
    std::shared_ptr<asio::ssl::context> tls;
    std::mutex mutex;
    std::vector<std::weak_ptr<Exchange>> running;  // aborted when the client goes away
};

namespace {

constexpr std::size_t headerLimit = 64 * 1024;

std::exception_ptr failure(HttpClientFailure kind)
{
    return std::make_exception_ptr(HttpClientError(kind));
}

HttpClientFailure classify(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError& e) {
        return e.failure();
    } catch (const boost::system::system_error& e) {
        if (e.code() == beast::error::timeout) {
            return HttpClientFailure::timedOut;
        }
        if (e.code() == http::error::body_limit) {
            return HttpClientFailure::responseTooLarge;
        }
        if (e.code() == asio::error::operation_aborted) {
            return HttpClientFailure::cancelled;
        }
        return HttpClientFailure::networkUnavailable;
    } catch (...) {
        return HttpClientFailure::networkUnavailable;
    }
}

// A 1xx answer other than 101, which would end HTTP on this connection.
bool isInterim(unsigned status)
{
    return status >= 100 && status <= 199 && status != 101;
}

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

// One request on its own connection. Every event (completion, cap, timeout, caller cancellation,
// admission abort) settles the one-shot; the first wins and the socket is closed.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, VettedEndpoint endpoint,
             HttpRequest request, std::size_t cap, BoundedHttpClient::Configuration configuration)
        : strand_(asio::make_strand(executor))
        , resourceTimer_(strand_)
        , tls_(std::move(tls))
        , endpoint_(std::move(endpoint))
        , request_(std::move(request))
        , cap_(cap)
        , configuration_(std::move(configuration))
    {
    }

    const runtime::OneShot<HttpResponse>& result() const { return result_; }

    void start()
    {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->result_.isCompleted()) {
                return;  // aborted before it could start: nothing is connected
            }
            self->resourceTimer_.expires_after(self->configuration_.resourceTimeout);
            self->resourceTimer_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code error) {
                if (auto exchange = weak.lock(); exchange && !error) {
                    exchange->abort(HttpClientFailure::timedOut);
                }
            });
            asio::co_spawn(self->strand_, self->run(), [self](std::exception_ptr error) {
                if (error) {
                    self->result_.fail(failure(classify(error)));
                }
                self->closeSockets();
            });
        });
    }

    // Thread-safe: settles the outcome now and closes the connection on the strand.
    void abort(HttpClientFailure kind)
    {
        if (result_.fail(failure(kind))) {
            asio::post(strand_, [self = shared_from_this()] { self->closeSockets(); });
        }
    }

private:
    asio::awaitable<void> run()
    {
        const bool secure = endpoint_.scheme == "https";
        beast::tcp_stream& tcp = secure ? beast::get_lowest_layer(tlsStream_.emplace(strand_, *tls_))
                                        : plainStream_.emplace(strand_);
        co_await detail::dial(tcp, endpoint_, configuration_.requestTimeout);
        if (secure) {
            detail::prepareTlsClient(*tlsStream_, endpoint_.host);
            tcp.expires_after(stepTimeout());
            co_await tlsStream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            co_await exchangeOn(*tlsStream_, tcp);
        } else {
            co_await exchangeOn(*plainStream_, tcp);
        }
    }

    template <class Stream>
    asio::awaitable<void> exchangeOn(Stream& stream, beast::tcp_stream& tcp)
    {
        http::request<http::string_body> request;
        request.method_string(request_.method);
        request.target(request_.target);
        request.version(11);
        for (const auto& header : request_.headers) {
            request.insert(header.name, header.value);
        }
        request.set(http::field::host, detail::hostHeaderValue(endpoint_, endpoint_.scheme == "https" ? 443 : 80));
        request.set(http::field::connection, "close");
        request.body() = request_.body;
        request.prepare_payload();

        if (result_.isCompleted()) {
            co_return;
        }
        tcp.expires_after(stepTimeout());
        co_await http::async_write(stream, request, asio::use_awaitable);

        beast::flat_buffer buffer;
        std::optional<http::response_parser<http::string_body>> parser;
        // Interim answers (100 Continue, 103 Early Hints) may come before the final one, expected
        // or not; they have no body and are skipped. The resource timeout bounds how many come.
        do {
            parser.emplace();
            parser->header_limit(headerLimit);
            parser->body_limit(cap_);  // a declared length above the cap fails at the header
            if (request_.method == "HEAD") {
                parser->skip(true);
            }
            tcp.expires_after(stepTimeout());
            co_await http::async_read_header(stream, buffer, *parser, asio::use_awaitable);
        } while (isInterim(parser->get().result_int()));
        while (!parser->is_done()) {
            tcp.expires_after(stepTimeout());  // idle limit: each read must make progress in time
            co_await http::async_read_some(stream, buffer, *parser, asio::use_awaitable);
        }

        auto& message = parser->get();
        HttpResponse response;
        response.statusCode = static_cast<int>(message.result_int());
        response.body = std::move(message.body());
        for (const auto& field : message) {
            response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        if (auto retryAfter = message.find(http::field::retry_after); retryAfter != message.end()) {
            response.retryAfter = filteredRetryAfter(std::string_view(retryAfter->value()));
        }
        result_.complete(std::move(response));
    }

    std::chrono::steady_clock::duration stepTimeout() const
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(configuration_.requestTimeout);
    }

    void closeSockets()
    {
        resourceTimer_.cancel();
        if (tlsStream_) {
            beast::get_lowest_layer(*tlsStream_).close();
        }
        if (plainStream_) {
            plainStream_->close();
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    runtime::BootTimer resourceTimer_;  // counts through system sleep
    std::shared_ptr<asio::ssl::context> tls_;
    VettedEndpoint endpoint_;
    HttpRequest request_;
    std::size_t cap_;
    BoundedHttpClient::Configuration configuration_;
    std::optional<beast::tcp_stream> plainStream_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tlsStream_;
    runtime::OneShot<HttpResponse> result_;
};

}  // namespace

BoundedHttpClient::BoundedHttpClient(asio::any_io_executor executor, Configuration configuration)
    : executor_(std::move(executor))
    , configuration_(std::move(configuration))
    , shared_(std::make_shared<Shared>())
{
    shared_->tls = detail::makeClientTlsContext(configuration_.trust);
}

BoundedHttpClient::~BoundedHttpClient()
{
    std::vector<std::weak_ptr<Exchange>> running;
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

asio::awaitable<HttpResponse> BoundedHttpClient::send(VettedEndpoint endpoint, HttpRequest request, std::size_t maximumBytes,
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
