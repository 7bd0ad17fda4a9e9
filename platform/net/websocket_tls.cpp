// The WebSocket connection over TLS ("wss"): opening it. Its sends, receives and close compile in
// websocket_tls_io.cpp and websocket_tls_close.cpp.
#include "platform/net/detail/websocket_tls_stream.hpp"
#include "platform/net/detail/websocket_stream_open.hpp"

namespace velmora::platform::net::detail {

asio::awaitable<std::unique_ptr<WebSocketConnection>> connectSecureWebSocket(asio::any_io_executor executor,
                                                                             VettedEndpoint endpoint,
                                                                             std::string target,
                                                                             WebSocketOptions options)
{
    auto tls = makeClientTlsContext(options.trust);
    return connectWith<TlsWebSocketStream>(std::move(executor), std::move(tls), std::move(endpoint), std::move(target),
                                           std::move(options));
}

}  // namespace velmora::platform::net::detail
