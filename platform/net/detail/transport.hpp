// Pieces shared by the HTTP and WebSocket clients: the TLS client context, dialling vetted
// addresses, and the host text that goes into SNI and the Host header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/net/endpoint.hpp"

namespace velmora::platform::net::detail {

class WebSocketTcpStream;

std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const TlsTrust& trust);

// Sets SNI (for names only: an IP literal is never sent as a server name) and checks the peer's
// certificate against the host name or address.
void prepareTlsClient(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host);
void prepareTlsClient(boost::beast::ssl_stream<WebSocketTcpStream>& stream, const std::string& host);

// A host that may be dialled: a canonical IP literal, or a name of letters, digits, '-', '_'
// and '.', that no resolver reads as an address.
bool isDiallableHost(std::string_view host);

// "host", "host:port" when the port is not the scheme's default, "[v6]" for IPv6 literals.
std::string hostHeaderValue(const VettedEndpoint& endpoint, std::uint16_t defaultPort);

// Connects to the endpoint's addresses in order; each attempt gets stepTimeout. Throws the last
// connection error.
boost::asio::awaitable<void> dial(boost::beast::tcp_stream& stream, const VettedEndpoint& endpoint,
                                  std::chrono::nanoseconds stepTimeout);

}  // namespace velmora::platform::net::detail
