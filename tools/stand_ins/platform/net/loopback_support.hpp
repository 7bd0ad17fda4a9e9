// What the two loopback server units share: the server's TLS context, the listening socket and
// the completion token of their coroutines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "loopback_servers.hpp"

namespace velmora::platform::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// None for ServerTls::none; otherwise the test authority's server certificate or a self-signed one.
std::unique_ptr<asio::ssl::context> serverContext(ServerTls tls);

// A socket listening on `address` (127.0.0.1 unless told) at the given port; port 0 lets the system
// choose.
tcp::acceptor listen(asio::io_context& io, std::uint16_t port = 0, const std::string& address = "127.0.0.1");

// A request as the tests look at it.
RecordedRequest record(const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace velmora::platform::net::testing
