// The HTTP exchange over plain TCP ("http").
#include "platform/net/detail/http_exchange.hpp"

namespace velmora::platform::net::detail {

template asio::awaitable<void> Exchange::exchangeOn(beast::tcp_stream&, beast::tcp_stream&);

}  // namespace velmora::platform::net::detail
