#include "loopback_servers.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "loopback_support.hpp"
#include "test_certificates.hpp"

namespace velmora::platform::net::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::unique_ptr<asio::ssl::context> serverContext(ServerTls tls)
{
    if (tls == ServerTls::none) {
        return nullptr;
    }
    const auto& certificates = TestCertificates::get();
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const bool selfSigned = tls == ServerTls::selfSigned;
    const auto& certificate = selfSigned ? certificates.selfSignedCertificatePem : certificates.serverCertificatePem;
    const auto& key = selfSigned ? certificates.selfSignedKeyPem : certificates.serverKeyPem;
    context->use_certificate_chain(asio::buffer(certificate));
    context->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    return context;
}

tcp::acceptor listen(asio::io_context& io, std::uint16_t port, const std::string& address)
{
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), port));
    return acceptor;
}

RecordedRequest record(const http::request<http::string_body>& request)
{
    RecordedRequest out{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
}

std::string RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

RawReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
               bool declareLength)
{
    std::ostringstream out;
    out << "HTTP/1.1 " << status << " Test\r\n";
    for (const auto& [name, value] : headers) {
        out << name << ": " << value << "\r\n";
    }
    if (declareLength) {
        out << "Content-Length: " << body.size() << "\r\n";
    }
    out << "Connection: close\r\n\r\n" << body;
    return {out.str(), false};
}

RawReply chunkedReply(int status, const std::vector<std::string>& chunks)
{
    std::ostringstream out;
    out << "HTTP/1.1 " << status << " Test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (const auto& chunk : chunks) {
        out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    }
    out << "0\r\n\r\n";
    return {out.str(), false};
}

// ---- HTTP ----

LoopbackHttpServer::LoopbackHttpServer(Handler handler, ServerTls tls, std::uint16_t port)
    : handler_(std::move(handler)), tls_(tls), context_(serverContext(tls))
{
    auto acceptor = std::make_shared<tcp::acceptor>(listen(io_, port));
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(
        io_,
        [this, acceptor]() -> asio::awaitable<void> {
            while (true) {
                auto [error, socket] = co_await acceptor->async_accept(tuple);
                if (error) {
                    co_return;
                }
                ++connections_;
                asio::co_spawn(
                    io_,
                    [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                        auto session = [this](auto& stream) -> asio::awaitable<void> {
                            beast::flat_buffer buffer;
                            http::request<http::string_body> request;
                            auto [error, size] = co_await http::async_read(stream, buffer, request, tuple);
                            if (error) {
                                co_return;
                            }
                            auto recorded = record(request);
                            {
                                std::lock_guard lock(mutex_);
                                requests_.push_back(recorded);
                            }
                            const auto answer = handler_(recorded);
                            co_await asio::async_write(stream, asio::buffer(answer.bytes), tuple);
                            if (answer.stallAfter) {
                                char sink[256];
                                while (true) {  // until the client goes away
                                    auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
                                    if (readError) {
                                        break;
                                    }
                                }
                            }
                        };
                        if (!context_) {
                            co_await session(socket);
                            boost::system::error_code ignored;
                            socket.shutdown(tcp::socket::shutdown_both, ignored);
                            co_return;
                        }
                        asio::ssl::stream<tcp::socket> stream(std::move(socket), *context_);
                        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
                        if (error) {
                            co_return;
                        }
                        if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
                            std::lock_guard lock(mutex_);
                            serverName_ = name;
                        }
                        co_await session(stream);
                        co_await stream.async_shutdown(tuple);
                    },
                    asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    io_.stop();
    thread_.join();
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string LoopbackHttpServer::serverName() const
{
    std::lock_guard lock(mutex_);
    return serverName_;
}

}  // namespace velmora::platform::net::testing
