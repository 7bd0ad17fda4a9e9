#include "platform/net/websocket.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "platform/net/detail/transport.hpp"
#include "platform/net/detail/websocket_connection.hpp"

namespace velmora::platform::net {

namespace asio = boost::asio;

std::string_view toString(WebSocketFailure failure)
{
    switch (failure) {
    case WebSocketFailure::invalidRequest: return "invalidRequest";
    case WebSocketFailure::networkUnavailable: return "networkUnavailable";
    case WebSocketFailure::timedOut: return "timedOut";
    case WebSocketFailure::cancelled: return "cancelled";
    case WebSocketFailure::handshakeRejected: return "handshakeRejected";
    case WebSocketFailure::messageTooLarge: return "messageTooLarge";
    case WebSocketFailure::protocolViolation: return "protocolViolation";
    case WebSocketFailure::closedByPeer: return "closedByPeer";
    case WebSocketFailure::closed: return "closed";
    }
    return "networkUnavailable";
}

const char* WebSocketError::what() const noexcept { return toString(failure_).data(); }

namespace {

bool validConnectRequest(const VettedEndpoint& endpoint, std::string_view target, const WebSocketOptions& options)
{
    if (endpoint.scheme != "ws" && endpoint.scheme != "wss") {
        return false;
    }
    if (endpoint.port == 0 || endpoint.addresses.empty() || !detail::isDiallableHost(endpoint.host)) {
        return false;
    }
    if (!isValidRequestTarget(target) || options.maximumMessageBytes < 1) {
        return false;
    }
    const bool headersOk = std::all_of(options.headers.begin(), options.headers.end(), [](const HttpHeader& header) {
        return isValidHeaderName(header.name) && isValidHeaderValue(header.value);
    });
    return headersOk && std::all_of(options.subprotocols.begin(), options.subprotocols.end(), isValidHeaderName);
}

}  // namespace

asio::awaitable<std::unique_ptr<WebSocketConnection>> WebSocketConnection::connect(asio::any_io_executor executor,
                                                                                   VettedEndpoint endpoint,
                                                                                   std::string target,
                                                                                   WebSocketOptions options)
{
    if (!validConnectRequest(endpoint, target, options)) {
        throw WebSocketError(WebSocketFailure::invalidRequest);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw WebSocketError(WebSocketFailure::cancelled);
    }
    if (endpoint.scheme == "wss") {
        co_return co_await detail::connectSecureWebSocket(executor, std::move(endpoint), std::move(target),
                                                          std::move(options));
    }
    co_return co_await detail::connectPlainWebSocket(executor, std::move(endpoint), std::move(target),
                                                     std::move(options));
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { }

WebSocketConnection::~WebSocketConnection()
{
    if (impl_) {
        impl_->close(standardCloseCode::goingAway, {});
    }
}

const std::string& WebSocketConnection::subprotocol() const { return impl_->subprotocol(); }

asio::awaitable<void> WebSocketConnection::sendText(std::string text)
{
    return impl_->send(WebSocketMessage::Kind::text, std::move(text));
}

asio::awaitable<void> WebSocketConnection::sendBinary(std::string bytes)
{
    return impl_->send(WebSocketMessage::Kind::binary, std::move(bytes));
}

asio::awaitable<WebSocketMessage> WebSocketConnection::receive() { return impl_->receive(); }

bool WebSocketConnection::close(std::uint16_t code, std::string reason)
{
    return impl_->close(code, std::move(reason));
}

bool WebSocketConnection::isClosed() const { return impl_->isClosed(); }

std::optional<std::uint16_t> WebSocketConnection::peerCloseCode() const { return impl_->peerCloseCode(); }

}  // namespace velmora::platform::net
