// Opening a WebSocket connection: dial, TLS and WebSocket handshakes.
#pragma once

#include "platform/net/detail/websocket_stream.hpp"

namespace velmora::platform::net::detail {

template <class Stream>
asio::awaitable<void> ConnectionImpl<Stream>::open(VettedEndpoint endpoint, std::string target,
                                                   WebSocketOptions options)
{
    const auto deadline = std::chrono::steady_clock::now() + steadyDuration(options.handshakeTimeout);
    auto& tcp = beast::get_lowest_layer(*stream_);
    co_await detail::dial(tcp, endpoint, options.handshakeTimeout);
    // Messages are small and answered one by one: Nagle's wait for the peer's (delayed)
    // acknowledgement would hold each behind the previous one.
    boost::system::error_code noDelayError;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), noDelayError);
    if constexpr (secure) {
        detail::prepareTlsClient(stream_->next_layer(), endpoint.host);
        tcp.expires_at(deadline);
        co_await stream_->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
    tcp.expires_never();
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
    stream_->set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    stream_->set_option(websocket::stream_base::decorator(
        [headers = options.headers, protocols = options.subprotocols](websocket::request_type& request) {
            for (const auto& header : headers) {
                request.insert(header.name, header.value);
            }
            if (!protocols.empty()) {
                std::string joined;
                for (const auto& protocol : protocols) {
                    joined += (joined.empty() ? "" : ", ") + protocol;
                }
                request.set(beast::http::field::sec_websocket_protocol, joined);
            }
        }));
    stream_->read_message_max(options.maximumMessageBytes);

    websocket::response_type response;
    auto [error] = co_await stream_->async_handshake(response, detail::hostHeaderValue(endpoint, secure ? 443 : 80),
                                                     target, asio::as_tuple(asio::use_awaitable));
    if (error == websocket::error::upgrade_declined) {
        std::rethrow_exception(wsFailure(WebSocketFailure::handshakeRejected, static_cast<int>(response.result_int())));
    }
    if (error) {
        throw boost::system::system_error(error);
    }
    subprotocol_ = std::string(response[beast::http::field::sec_websocket_protocol]);
    if (!subprotocol_.empty() &&
        std::find(options.subprotocols.begin(), options.subprotocols.end(), subprotocol_) ==
            options.subprotocols.end()) {
        teardown();
        std::rethrow_exception(wsFailure(WebSocketFailure::protocolViolation));
    }
    // From now on the timeout governs only the closing handshake.
    closeTimeout_ = steadyDuration(options.closeTimeout);
    stream_->set_option(
        websocket::stream_base::timeout{steadyDuration(options.closeTimeout), websocket::stream_base::none(), false});
}

template <class Stream>
asio::awaitable<std::unique_ptr<WebSocketConnection>>
connectWith(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, VettedEndpoint endpoint,
            std::string target, WebSocketOptions options)
{
    auto impl = std::make_shared<ConnectionImpl<Stream>>(executor, std::move(tls));
    try {
        co_await asio::co_spawn(impl->strand(), impl->open(std::move(endpoint), std::move(target), std::move(options)),
                                asio::use_awaitable);
    } catch (const WebSocketError& e) {
        if (e.failure() == WebSocketFailure::handshakeRejected) {
            throw;
        }
        throw WebSocketError(e.failure());
    } catch (...) {
        throw WebSocketError(connectFailure(std::current_exception()));
    }
    co_return std::make_unique<WebSocketConnection>(std::move(impl));
}

}  // namespace velmora::platform::net::detail
