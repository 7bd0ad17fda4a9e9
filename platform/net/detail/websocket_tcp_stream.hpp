// The TCP stream under the WebSocket client, a type of its own so that the closing handshake's
// last step, the teardown, is this client's.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace velmora::platform::net::detail {

class WebSocketTcpStream : public boost::beast::tcp_stream {
public:
    using Base = boost::beast::tcp_stream;
    using Base::Base;
};

// Beast tears the connection down after a closing handshake (the peer's close frame answered, or
// ours answered) and after failing the connection for a frame that broke the protocol; its own
// teardown then waits for the peer to end the TCP connection (or TLS session), and the receive
// that saw the close or the broken frame stays pending until the closing timer when a service
// never does. Here the teardown ends at once: the sending side is shut down, so the peer reads
// the end right after the close frame, and the connection closes its socket as the receive ends.
template <class Handler>
void async_teardown(boost::beast::role_type, WebSocketTcpStream& stream, Handler&& handler)
{
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Never completed inline: Beast resumes its operation as from a posted completion.
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code()));
}

// Over TLS the session still ends with close_notify both ways, as a peer reading the close expects,
// but a peer that never answers is waited for briefly, not until the closing timer.
template <class Handler>
void async_teardown(boost::beast::role_type, boost::beast::ssl_stream<WebSocketTcpStream>& stream, Handler&& handler)
{
    auto& tcp = boost::beast::get_lowest_layer(stream);
    tcp.expires_after(std::chrono::seconds(1));
    const auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    stream.async_shutdown(boost::asio::bind_executor(
        executor, [&tcp, handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
            boost::system::error_code ignored;
            tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            std::move(handler)(boost::system::error_code());
        }));
}

}  // namespace velmora::platform::net::detail
