// The WebSocket loopback server's sessions over plain TCP.
#include "loopback_websocket_session.hpp"

namespace velmora::platform::net::testing {

asio::awaitable<void> WebSocketSession::servePlain(LoopbackWebSocketServer& server, tcp::socket socket)
{
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await run(server, ws);
}

}  // namespace velmora::platform::net::testing
