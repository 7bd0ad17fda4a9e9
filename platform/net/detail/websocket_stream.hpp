// The WebSocket connection over a Beast stream, plain or TLS. Included only by the units that
// instantiate it: its operations are defined in websocket_stream_open.hpp, _io.hpp and _close.hpp so
// that the costly TLS stream can compile them in units of their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/one_shot.hpp"
#include "platform/net/detail/transport.hpp"
#include "platform/net/detail/websocket_tcp_stream.hpp"
#include "platform/net/detail/websocket_connection.hpp"

namespace velmora::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

inline std::exception_ptr wsFailure(WebSocketFailure kind, int status = 0)
{
    return std::make_exception_ptr(WebSocketError(kind, status));
}

inline std::chrono::steady_clock::duration steadyDuration(std::chrono::nanoseconds d)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The failure a connection attempt ended with.
inline WebSocketFailure connectFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        return e.failure();
    } catch (const boost::system::system_error& e) {
        if (e.code() == beast::error::timeout) {
            return WebSocketFailure::timedOut;
        }
        if (e.code() == asio::error::operation_aborted) {
            return WebSocketFailure::cancelled;
        }
        return WebSocketFailure::networkUnavailable;
    } catch (...) {
        return WebSocketFailure::networkUnavailable;
    }
}

template <class Stream>
class ConnectionImpl final : public WebSocketConnection::Impl,
                             public std::enable_shared_from_this<ConnectionImpl<Stream>> {
public:
    using Done = runtime::OneShot<void>;

    ConnectionImpl(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls)
        : strand_(asio::make_strand(executor)), tls_(std::move(tls)), closeWait_(strand_)
    {
        if constexpr (secure) {
            stream_.emplace(strand_, *tls_);
        } else {
            stream_.emplace(strand_);
        }
    }

    // Runs on the strand.
    asio::awaitable<void> open(VettedEndpoint endpoint, std::string target, WebSocketOptions options);

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    asio::awaitable<void> send(WebSocketMessage::Kind kind, std::string data) override;

    asio::awaitable<WebSocketMessage> receive() override;

    bool close(std::uint16_t code, std::string reason) override;

    bool isClosed() const override { return closeCalled_ || endedFlag_; }

    std::optional<std::uint16_t> peerCloseCode() const override
    {
        const int code = peerCloseCode_.load();
        return code < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code));
    }

    const std::string& subprotocol() const override { return subprotocol_; }

private:
    static constexpr bool secure = !std::is_same_v<Stream, websocket::stream<WebSocketTcpStream>>;

    struct Outgoing {
        WebSocketMessage::Kind kind;
        std::string data;
        Done::Completer done;  // a send dropped with the executor fails its sender instead of hanging it
        std::uint64_t id;
    };

    asio::awaitable<WebSocketMessage> receiveOnStrand();

    WebSocketFailure readFailure(const boost::system::error_code& error)
    {
        if (error == websocket::error::closed) {
            if (closeCalled_) {
                return WebSocketFailure::closed;
            }
            peerCloseCode_ = static_cast<int>(stream_->reason().code);
            return WebSocketFailure::closedByPeer;
        }
        if (error == asio::error::operation_aborted) {
            return ended_ ? *ended_ : WebSocketFailure::cancelled;
        }
        if (error == websocket::error::message_too_big) {
            return WebSocketFailure::messageTooLarge;
        }
        if (error == beast::error::timeout) {
            return WebSocketFailure::timedOut;
        }
        if (error == websocket::condition::protocol_violation) {
            return WebSocketFailure::protocolViolation;
        }
        return WebSocketFailure::networkUnavailable;
    }

    void end(WebSocketFailure failure)
    {
        if (!ended_) {
            ended_ = failure;
            endedFlag_ = true;
        }
        // Sends still queued never go out.
        for (auto& item : queue_) {
            item.done.fail(wsFailure(*ended_));
        }
        queue_.clear();
    }

    void pump()
    {
        if (writing_ || queue_.empty()) {
            return;
        }
        writing_ = true;
        asio::co_spawn(strand_, writeLoop(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> writeLoop(std::shared_ptr<ConnectionImpl> self);

    void startClose();

    void teardownUnlessClosing()
    {
        if (!closing_) {
            teardown();
        }
    }

    void teardown()
    {
        open_ = false;
        boost::system::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream_).close();
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Stream> stream_;
    std::string subprotocol_;
    std::deque<Outgoing> queue_;
    std::atomic<std::uint64_t> lastSendId_{0};
    std::uint64_t inFlightId_ = 0;  // the send being written, 0 for none
    std::optional<websocket::close_reason> pendingClose_;
    asio::steady_timer closeWait_;  // bounds the wait for a write in flight before the close
    std::chrono::steady_clock::duration closeTimeout_ = std::chrono::seconds(5);
    std::optional<WebSocketFailure> ended_;
    bool writing_ = false;
    bool reading_ = false;
    bool closing_ = false;
    bool open_ = true;
    std::atomic<bool> closeCalled_{false};
    std::atomic<bool> endedFlag_{false};
    std::atomic<int> peerCloseCode_{-1};
};

}  // namespace velmora::platform::net::detail
