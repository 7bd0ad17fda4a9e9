// The WebSocket loopback server's sessions over TLS.
#include "loopback_websocket_session.hpp"

namespace velmora::platform::net::testing {

asio::awaitable<void> WebSocketSession::serveTls(LoopbackWebSocketServer& server, tcp::socket socket)
{
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *server.context_);
    auto [error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
    if (error) {
        co_return;
    }
    co_await run(server, ws);
}

}  // namespace velmora::platform::net::testing
