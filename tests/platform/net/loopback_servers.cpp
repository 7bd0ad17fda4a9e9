#include "loopback_servers.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_certificates.hpp"

namespace velmora::platform::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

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

tcp::acceptor listen(asio::io_context& io, std::uint16_t port = 0)
{
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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

}  // namespace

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

RawReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers, bool declareLength)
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

// ---- WebSocket ----

struct WebSocketSession {
    template <class Stream>
    static asio::awaitable<void> run(LoopbackWebSocketServer& server, websocket::stream<Stream>& ws)
    {
        beast::flat_buffer buffer;
        http::request<http::string_body> upgrade;
        auto [readError, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, tuple);
        (void)n;
        if (readError) {
            co_return;
        }
        std::string offered(upgrade[http::field::sec_websocket_protocol]);
        std::string chosen;
        {
            std::lock_guard lock(server.mutex_);
            server.offered_.push_back(offered);
        }
        if (server.options_.forcedSubprotocol) {
            chosen = *server.options_.forcedSubprotocol;
        } else {
            for (const auto& supported : server.options_.supportedSubprotocols) {
                if (offered.find(supported) != std::string::npos) {
                    chosen = supported;
                    break;
                }
            }
        }
        ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
            if (!chosen.empty()) {
                response.set(http::field::sec_websocket_protocol, chosen);
            }
        }));
        if (server.options_.rejectStatus) {
            http::response<http::string_body> refusal{static_cast<http::status>(*server.options_.rejectStatus), upgrade.version()};
            refusal.set(http::field::content_type, "application/json");
            refusal.body() = R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})";
            refusal.prepare_payload();
            co_await http::async_write(ws.next_layer(), refusal, tuple);
            co_return;
        }
        ws.read_message_max(64 * 1024 * 1024);
        auto [acceptError] = co_await ws.async_accept(upgrade, tuple);
        if (acceptError) {
            co_return;
        }
        bool paused = false;
        while (true) {
            beast::flat_buffer message;
            boost::system::error_code error;
            do {
                auto [e, got] = co_await ws.async_read_some(message, 64 * 1024, tuple);
                (void)got;
                error = e;
                if (!error && !server.firstBytes_.exchange(true) && !paused) {
                    paused = true;
                    asio::steady_timer pause(ws.get_executor(), server.options_.pauseAfterFirstBytes);
                    co_await pause.async_wait(tuple);
                }
            } while (!error && !ws.is_message_done());
            if (error) {
                if (error == websocket::error::closed) {
                    std::lock_guard lock(server.mutex_);
                    server.closeCodes_.push_back(static_cast<int>(ws.reason().code));
                }
                co_return;
            }
            const bool text = ws.got_text();
            auto data = beast::buffers_to_string(message.data());
            {
                std::lock_guard lock(server.mutex_);
                server.receivedSizes_.push_back(data.size());
            }
            if (text && data.rfind("send:", 0) == 0) {
                const bool binary = data.rfind("send:binary:", 0) == 0;
                const auto size = std::stoul(data.substr(data.rfind(':') + 1));
                ws.text(!binary);
                co_await ws.async_write(asio::buffer(std::string(size, 'x')), tuple);
                continue;
            }
            if (text && data.rfind("close:", 0) == 0) {
                const auto code = static_cast<std::uint16_t>(std::stoul(data.substr(6)));
                co_await ws.async_close(websocket::close_reason(code), tuple);
                co_return;
            }
            ws.text(text);
            auto [writeError, written] = co_await ws.async_write(asio::buffer(data), tuple);
            (void)written;
            if (writeError) {
                co_return;
            }
        }
    }
};

LoopbackWebSocketServer::LoopbackWebSocketServer(Options options)
    : options_(std::move(options)), context_(serverContext(options_.tls))
{
    auto acceptor = std::make_shared<tcp::acceptor>(listen(io_));
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(
        io_,
        [this, acceptor]() -> asio::awaitable<void> {
            while (true) {
                auto [error, socket] = co_await acceptor->async_accept(tuple);
                if (error) {
                    co_return;
                }
                asio::co_spawn(
                    io_,
                    [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                        if (!context_) {
                            websocket::stream<tcp::socket> ws(std::move(socket));
                            co_await WebSocketSession::run(*this, ws);
                            co_return;
                        }
                        websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *context_);
                        auto [error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
                        if (error) {
                            co_return;
                        }
                        co_await WebSocketSession::run(*this, ws);
                    },
                    asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer()
{
    io_.stop();
    thread_.join();
}

std::vector<int> LoopbackWebSocketServer::closeCodes() const
{
    std::lock_guard lock(mutex_);
    return closeCodes_;
}

std::vector<std::size_t> LoopbackWebSocketServer::receivedSizes() const
{
    std::lock_guard lock(mutex_);
    return receivedSizes_;
}

std::vector<std::string> LoopbackWebSocketServer::offeredSubprotocols() const
{
    std::lock_guard lock(mutex_);
    return offered_;
}

}  // namespace velmora::platform::net::testing
