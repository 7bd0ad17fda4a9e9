// The TLS stream type whose connection operations are compiled in three units (websocket_tls*.cpp).
#pragma once

#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/detail/websocket_stream.hpp"

namespace velmora::platform::net::detail {

using TlsWebSocketStream = websocket::stream<beast::ssl_stream<WebSocketTcpStream>>;

}  // namespace velmora::platform::net::detail
