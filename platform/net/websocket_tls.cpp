// The WebSocket connection over TLS ("wss").
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/detail/websocket_stream.hpp"

namespace velmora::platform::net::detail {

asio::awaitable<std::unique_ptr<WebSocketConnection>> connectSecureWebSocket(asio::any_io_executor executor,
                                                                             VettedEndpoint endpoint,
                                                                             std::string target,
                                                                             WebSocketOptions options)
{
    auto tls = makeClientTlsContext(options.trust);
    return connectWith<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(executor), std::move(tls), std::move(endpoint), std::move(target), std::move(options));
}

}  // namespace velmora::platform::net::detail
