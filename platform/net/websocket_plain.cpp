// The WebSocket connection over plain TCP ("ws").
#include "platform/net/detail/websocket_stream_close.hpp"
#include "platform/net/detail/websocket_stream_io.hpp"
#include "platform/net/detail/websocket_stream_open.hpp"

namespace velmora::platform::net::detail {

asio::awaitable<std::unique_ptr<WebSocketConnection>> connectPlainWebSocket(asio::any_io_executor executor,
                                                                            VettedEndpoint endpoint, std::string target,
                                                                            WebSocketOptions options)
{
    return connectWith<websocket::stream<WebSocketTcpStream>>(std::move(executor), nullptr, std::move(endpoint),
                                                              std::move(target), std::move(options));
}

}  // namespace velmora::platform::net::detail
