// The close of the WebSocket connection over TLS.
#include "platform/net/detail/websocket_tls_stream.hpp"
#include "platform/net/detail/websocket_stream_close.hpp"

namespace velmora::platform::net::detail {

template bool ConnectionImpl<TlsWebSocketStream>::close(std::uint16_t, std::string);
template void ConnectionImpl<TlsWebSocketStream>::startClose();

}  // namespace velmora::platform::net::detail
