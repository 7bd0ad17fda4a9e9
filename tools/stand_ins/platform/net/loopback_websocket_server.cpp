// The WebSocket loopback server (see loopback_servers.hpp): its accept loop and records; the
// sessions, which instantiate Beast's WebSocket stream, are in loopback_websocket_plain.cpp and
// loopback_websocket_tls.cpp.
#include "loopback_websocket_session.hpp"

namespace velmora::platform::net::testing {

LoopbackWebSocketServer::LoopbackWebSocketServer(Options options)
    : options_(std::move(options)), context_(serverContext(options_.tls))
{
    auto acceptor = std::make_shared<tcp::acceptor>(listen(io_, options_.port));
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
                // A service answers a message with several at once: Nagle's wait for the client's
                // delayed acknowledgement would hold the second for tens of milliseconds.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                asio::co_spawn(
                    io_,
                    [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                        auto serving = context_ ? WebSocketSession::serveTls(*this, std::move(socket))
                                                : WebSocketSession::servePlain(*this, std::move(socket));
                        co_await std::move(serving);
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

std::vector<RecordedRequest> LoopbackWebSocketServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> LoopbackWebSocketServer::offeredSubprotocols() const
{
    std::lock_guard lock(mutex_);
    return offered_;
}

}  // namespace velmora::platform::net::testing
