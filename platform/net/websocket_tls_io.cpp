// Sends and receives of the WebSocket connection over TLS.
#include "platform/net/detail/websocket_tls_stream.hpp"
#include "platform/net/detail/websocket_stream_io.hpp"

namespace velmora::platform::net::detail {

template asio::awaitable<void> ConnectionImpl<TlsWebSocketStream>::send(WebSocketMessage::Kind, std::string);
template asio::awaitable<WebSocketMessage> ConnectionImpl<TlsWebSocketStream>::receive();

}  // namespace velmora::platform::net::detail
