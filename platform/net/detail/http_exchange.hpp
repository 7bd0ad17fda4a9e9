// One HTTP exchange of the bounded client on its own connection, shared by the client's unit and
// the two units that compile the exchange over a plain and a TLS stream. Private to platform/net.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "platform/net/detail/transport.hpp"
#include "platform/net/http_client.hpp"

namespace velmora::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

inline constexpr std::size_t headerLimit = 64 * 1024;

inline std::exception_ptr failure(HttpClientFailure kind) { return std::make_exception_ptr(HttpClientError(kind)); }

inline HttpClientFailure classify(std::exception_ptr error)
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

// A header that carries the person's API key. Its copies are overwritten when the exchange ends, so
// the key does not linger in freed memory.
inline bool carriesCredential(std::string_view name)
{
    return beast::iequals(name, "authorization") || beast::iequals(name, "x-goog-api-key");
}

inline void wipe(std::string_view bytes)
{
    if (!bytes.empty()) {
        OPENSSL_cleanse(const_cast<char*>(bytes.data()), bytes.size());
    }
}

// Wipes the credential fields of a request when the exchange that wrote it ends, however it ends.
struct CredentialFieldsWipe {
    http::fields& fields;
    ~CredentialFieldsWipe()
    {
        for (const auto& field : fields) {
            if (carriesCredential(field.name_string())) {
                wipe(field.value());
            }
        }
    }
};

// A 1xx answer other than 101, which would end HTTP on this connection.
inline bool isInterim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

// One request on its own connection. Every event (completion, cap, timeout, caller cancellation,
// admission abort) settles the one-shot; the first wins and the socket is closed.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, VettedEndpoint endpoint,
             HttpRequest request, std::size_t cap, BoundedHttpClient::Configuration configuration)
        : strand_(asio::make_strand(executor)), resourceTimer_(strand_), tls_(std::move(tls)),
          endpoint_(std::move(endpoint)), request_(std::move(request)), cap_(cap),
          configuration_(std::move(configuration))
    {
    }

    ~Exchange()
    {
        for (const auto& header : request_.headers) {
            if (carriesCredential(header.name)) {
                wipe(header.value);
            }
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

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
                    const auto kind = classify(error);
                    self->result_.fail(kind == HttpClientFailure::responseTooLarge
                                           ? std::make_exception_ptr(HttpClientError(kind, self->headStatus_))
                                           : failure(kind));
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
        beast::tcp_stream& tcp =
            secure ? beast::get_lowest_layer(tlsStream_.emplace(strand_, *tls_)) : plainStream_.emplace(strand_);
        co_await detail::dial(tcp, endpoint_, configuration_.requestTimeout);
        if (secure) {
            detail::prepareTlsClient(*tlsStream_, endpoint_.host);
            tcp.expires_after(stepTimeout());
            try {
                co_await tlsStream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            } catch (const boost::system::system_error& error) {
                // A handshake that ends for another reason than time or the caller is a refusal:
                // an untrusted certificate, a name mismatch, a peer that speaks no TLS.
                if (error.code() == beast::error::timeout || error.code() == asio::error::operation_aborted) {
                    throw;
                }
                throw HttpClientError(HttpClientFailure::tlsRefused);
            }
            co_await exchangeOn(*tlsStream_, tcp);
        } else {
            co_await exchangeOn(*plainStream_, tcp);
        }
    }
    // Writes the request and reads the answer on a connected stream. Compiled once per stream type,
    // in http_exchange_plain.cpp and http_exchange_tls.cpp.
    template <class Stream>
    asio::awaitable<void> exchangeOn(Stream& stream, beast::tcp_stream& tcp);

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
    int headStatus_ = 0;  // the status line of an answer whose body went over the cap
};

template <class Stream>
asio::awaitable<void> Exchange::exchangeOn(Stream& stream, beast::tcp_stream& tcp)
{
    http::request<http::string_body> request;
    const CredentialFieldsWipe wipeAtTheEnd{request.base()};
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
    try {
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
    } catch (const boost::system::system_error& error) {
        // The status line is read before the fields, so an answer whose declared length or body
        // passes the cap still tells its status (an error status over the cap is that status).
        if (error.code() == http::error::body_limit) {
            headStatus_ = parser ? static_cast<int>(parser->get().result_int()) : 0;
        }
        throw;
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

extern template asio::awaitable<void> Exchange::exchangeOn(beast::tcp_stream&, beast::tcp_stream&);
extern template asio::awaitable<void> Exchange::exchangeOn(beast::ssl_stream<beast::tcp_stream>&, beast::tcp_stream&);

}  // namespace velmora::platform::net::detail
