// The Beast side of the external fake: one acceptor, each connection read as one HTTP request that
// is either answered byte for byte or, at the stream path, upgraded to the transcription socket.
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/fake/fake_recogniser.hpp"

#include "platform/net/loopback_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace velmora::providers::external::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using nettest::tuple;
using tcp = asio::ip::tcp;

struct ExternalFakeService::Server {
    ExternalFakeService& owner;
    std::unique_ptr<asio::ssl::context> context;  // outlives io, whose sessions use it
    asio::io_context io;
    mutable std::mutex mutex;
    std::vector<nettest::RecordedRequest> requests;
    int sockets = 0;
    std::vector<SocketMessage> messages;
    std::vector<int> closeCodes;
    // Noted only while it has room: none until recordFinalWrites gives it some.
    std::vector<std::chrono::steady_clock::time_point> finalWrites;
    std::thread thread;

    Server(ExternalFakeService& service, bool tls)
        : owner(service),
          context(nettest::serverContext(tls ? nettest::ServerTls::authoritySigned : nettest::ServerTls::none))
    {
    }

    static nettest::RecordedRequest record(const http::request<http::string_body>& request)
    {
        nettest::RecordedRequest out{
            std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request)
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return out;
    }

    template <class Stream>
    asio::awaitable<void> session(Stream& stream)
    {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [readError, n] = co_await http::async_read(stream, buffer, request, tuple);
        (void)n;
        if (readError)
            co_return;
        const auto recorded = record(request);
        {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
        }
        if (request.target() == fakeStreamPath && websocket::is_upgrade(request)) {
            co_await transcription(stream, std::move(request));
            co_return;
        }
        const auto answer = fakeAnswer(owner.mode_, recorded);
        co_await asio::async_write(stream, asio::buffer(answer.bytes), tuple);
        if (answer.stallAfter) {
            char sink[256];
            while (true) {  // until the client goes away
                auto [error, got] = co_await stream.async_read_some(asio::buffer(sink), tuple);
                (void)got;
                if (error)
                    break;
            }
        }
    }

    template <class Stream>
    asio::awaitable<void> transcription(Stream& stream, http::request<http::string_body> upgrade)
    {
        const std::string offered(upgrade[http::field::sec_websocket_protocol]);
        if (const auto status = FakeRecogniser::upgradeRefusal(owner.mode_, offered)) {
            http::response<http::string_body> refusal{static_cast<http::status>(*status), upgrade.version()};
            refusal.body() = R"({"error":"upgrade refused"})";
            refusal.prepare_payload();
            co_await http::async_write(stream, refusal, tuple);
            co_return;
        }
        websocket::stream<Stream&> ws(stream);
        const auto chosen = FakeRecogniser::chosenSubprotocol(owner.mode_);
        ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, chosen);
        }));
        ws.read_message_max(8 * 1024 * 1024);
        auto [acceptError] = co_await ws.async_accept(upgrade, tuple);
        if (acceptError)
            co_return;
        {
            std::lock_guard lock(mutex);
            ++sockets;
        }
        FakeRecogniser recogniser(owner.mode_);
        asio::steady_timer timer(io);
        while (true) {
            beast::flat_buffer message;
            auto [error, got] = co_await ws.async_read(message, tuple);
            (void)got;
            if (error) {
                if (error == websocket::error::closed) {
                    std::lock_guard lock(mutex);
                    closeCodes.push_back(static_cast<int>(ws.reason().code));
                }
                co_return;
            }
            const bool text = ws.got_text();
            auto data = beast::buffers_to_string(message.data());
            if (text || owner.keepAudioFrames_) {
                std::lock_guard lock(mutex);
                messages.push_back({text, data});
            }
            const auto replies = text ? recogniser.receivedText(data) : recogniser.receivedBinary(data);
            for (const auto& reply : replies) {
                if (reply.kind == SocketReply::Kind::pause) {
                    timer.expires_after(reply.pause);
                    auto [timerError] = co_await timer.async_wait(tuple);
                    (void)timerError;
                    continue;
                }
                if (reply.kind == SocketReply::Kind::heldClose) {
                    const std::string frame{'\x88', '\x02', static_cast<char>(reply.closeCode >> 8),
                                            static_cast<char>(reply.closeCode & 0xff)};
                    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(frame), tuple);
                    (void)written;
                    std::array<char, 512> sink;
                    while (!writeError) {
                        auto [readError, got] = co_await stream.async_read_some(asio::buffer(sink), tuple);
                        (void)got;
                        if (readError)
                            break;
                    }
                    co_return;
                }
                if (reply.kind == SocketReply::Kind::close) {
                    auto [closeError] = co_await ws.async_close(websocket::close_reason(reply.closeCode), tuple);
                    (void)closeError;
                    co_return;
                }
                if (reply.isFinal) {
                    const auto now = std::chrono::steady_clock::now();
                    std::lock_guard lock(mutex);
                    if (finalWrites.size() < finalWrites.capacity())
                        finalWrites.push_back(now);
                }
                ws.text(reply.kind == SocketReply::Kind::text);
                auto [writeError, written] = co_await ws.async_write(asio::buffer(reply.data), tuple);
                (void)written;
                if (writeError)
                    co_return;
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        if (!context) {
            co_await session(socket);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
        if (error)
            co_return;
        co_await session(stream);
        co_await stream.async_shutdown(tuple);
    }
};

ExternalFakeService::ExternalFakeService(std::string mode, bool tls, std::uint16_t port, const std::string& address)
    : mode_(std::move(mode)), tls_(tls), server_(std::make_unique<Server>(*this, tls))
{
    auto acceptor = std::make_shared<tcp::acceptor>(nettest::listen(server_->io, port, address));
    port_ = acceptor->local_endpoint().port();
    auto* server = server_.get();
    asio::co_spawn(
        server->io,
        [this, server, acceptor]() -> asio::awaitable<void> {
            while (true) {
                auto [error, socket] = co_await acceptor->async_accept(tuple);
                if (error)
                    co_return;
                ++connections_;
                // The recogniser answers a frame with several at once: Nagle's wait for the client's
                // acknowledgement would hold the later ones behind the first.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                asio::co_spawn(server->io, server->serve(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    server->thread = std::thread([server] { server->io.run(); });
}

ExternalFakeService::~ExternalFakeService()
{
    server_->io.stop();
    server_->thread.join();
}

std::vector<nettest::RecordedRequest> ExternalFakeService::requests() const
{
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

int ExternalFakeService::socketConnections() const
{
    std::lock_guard lock(server_->mutex);
    return server_->sockets;
}

std::vector<ExternalFakeService::SocketMessage> ExternalFakeService::socketMessages() const
{
    std::lock_guard lock(server_->mutex);
    return server_->messages;
}

void ExternalFakeService::recordFinalWrites(std::size_t capacity)
{
    std::vector<std::chrono::steady_clock::time_point> room(capacity);
    room.clear();
    std::lock_guard lock(server_->mutex);
    server_->finalWrites = std::move(room);
}

std::vector<std::chrono::steady_clock::time_point> ExternalFakeService::finalWrites() const
{
    std::lock_guard lock(server_->mutex);
    return server_->finalWrites;
}

std::vector<int> ExternalFakeService::socketCloseCodes() const
{
    std::lock_guard lock(server_->mutex);
    return server_->closeCodes;
}

}  // namespace velmora::providers::external::testing
