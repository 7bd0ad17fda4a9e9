// The connection behind WebSocketConnection and the two ways to open one. The plain and the TLS
// connection are compiled in units of their own (websocket_plain.cpp, websocket_tls.cpp); this
// header stays free of Beast and OpenSSL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/websocket.hpp"

namespace velmora::platform::net {

class WebSocketConnection::Impl {
public:
    virtual ~Impl() = default;
    virtual boost::asio::awaitable<void> send(WebSocketMessage::Kind kind, std::string data) = 0;
    virtual boost::asio::awaitable<WebSocketMessage> receive() = 0;
    virtual bool close(std::uint16_t code, std::string reason) = 0;
    virtual bool isClosed() const = 0;
    virtual std::optional<std::uint16_t> peerCloseCode() const = 0;
    virtual const std::string& subprotocol() const = 0;
};

namespace detail {

// Open a connection to a validated endpoint (the secure one makes its TLS context from
// options.trust). They throw WebSocketError.
boost::asio::awaitable<std::unique_ptr<WebSocketConnection>>
connectPlainWebSocket(boost::asio::any_io_executor executor, VettedEndpoint endpoint, std::string target,
                      WebSocketOptions options);
boost::asio::awaitable<std::unique_ptr<WebSocketConnection>>
connectSecureWebSocket(boost::asio::any_io_executor executor, VettedEndpoint endpoint, std::string target,
                       WebSocketOptions options);

}  // namespace detail

}  // namespace velmora::platform::net
