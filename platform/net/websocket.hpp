// WebSocket client over vetted addresses (plain or TLS): subprotocols, text and binary messages,
// one ordered write queue (the socket takes one write at a time), an incoming size limit, and a
// close that happens once, after the write in flight, whatever the number of callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/endpoint.hpp"
#include "platform/net/header_text.hpp"

namespace velmora::platform::net {

enum class WebSocketFailure {
    invalidRequest,  // refused before connecting: scheme, host, target, header or subprotocol text
    networkUnavailable,  // connection, TLS or transfer failed
    timedOut,  // the opening handshake did not finish in time
    cancelled,  // the awaiting caller was cancelled
    handshakeRejected,  // the server answered the upgrade with another status (httpStatus())
    messageTooLarge,  // an incoming message passed the size limit; the connection is failed
    protocolViolation,  // a frame broke the protocol, or the server chose a subprotocol not offered
    closedByPeer,  // the peer closed the connection (peerCloseCode())
    closed,  // this side closed the connection; nothing more is sent or received
};

std::string_view toString(WebSocketFailure failure);

class WebSocketError : public std::exception {
public:
    explicit WebSocketError(WebSocketFailure failure, int httpStatus = 0) : failure_(failure), httpStatus_(httpStatus)
    {
    }
    WebSocketFailure failure() const noexcept { return failure_; }
    int httpStatus() const noexcept { return httpStatus_; }
    const char* what() const noexcept override;

private:
    WebSocketFailure failure_;
    int httpStatus_;
};

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;

    bool operator==(const WebSocketMessage&) const = default;
};

struct WebSocketOptions {
    std::vector<std::string> subprotocols;  // offered in this order
    std::vector<HttpHeader> headers;  // added to the upgrade request (e.g. authorization)
    std::size_t maximumMessageBytes = 65537;  // longest incoming message accepted
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
    // Waiting for the peer's close reply, and for a write in flight before the close frame.
    std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);
    TlsTrust trust;
};

namespace standardCloseCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
}  // namespace standardCloseCode

class WebSocketConnection {
public:
    class Impl;

    // Opens the connection: dials the vetted addresses, TLS for "wss" (SNI and certificate for the
    // host), the upgrade for target with the offered subprotocols. Throws WebSocketError.
    // Pass named, moved arguments: GCC 12 destroys a brace-initialised argument twice inside a
    // co_await expression.
    static boost::asio::awaitable<std::unique_ptr<WebSocketConnection>> connect(boost::asio::any_io_executor executor,
                                                                                VettedEndpoint endpoint,
                                                                                std::string target,
                                                                                WebSocketOptions options);

    explicit WebSocketConnection(std::shared_ptr<Impl> impl);
    // Closes with "going away" unless the connection was closed already.
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // The subprotocol the server chose, empty when it chose none.
    const std::string& subprotocol() const;

    // Queued in call order; returns once the whole message was written. Throws WebSocketError:
    // `closed` after close(), the failure that ended the connection otherwise. Cancelling a send
    // that is still queued drops it; cancelling one being written ends the connection, since half
    // a frame cannot be taken back.
    boost::asio::awaitable<void> sendText(std::string text);
    boost::asio::awaitable<void> sendBinary(std::string bytes);

    // The next whole message. One receiver at a time. Throws WebSocketError: a close frame from the
    // peer ends it with `closedByPeer` (peerCloseCode()) and a frame that breaks the protocol with
    // `protocolViolation`, both as soon as the frame is read (the close answered), never waiting
    // for the peer to end the connection.
    boost::asio::awaitable<WebSocketMessage> receive();

    // Starts the closing handshake with this code and reason; returns at once. Only the first call
    // counts (it returns true). Queued sends fail with `closed`; a send being written finishes
    // first, then the close frame goes out; one that does not finish within the close timeout
    // fails with `closed` and the socket closes without a close frame.
    bool close(std::uint16_t code, std::string reason = {});

    bool isClosed() const;
    std::optional<std::uint16_t> peerCloseCode() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform::net
