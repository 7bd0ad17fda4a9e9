// The WebSocket connection over a Beast stream, plain or TLS. Included only by the two units that
// instantiate it (websocket_plain.cpp and websocket_tls.cpp): each stream type costs a unit of
// its own to compile.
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
    asio::awaitable<void> open(VettedEndpoint endpoint, std::string target, WebSocketOptions options)
    {
        const auto deadline = std::chrono::steady_clock::now() + steadyDuration(options.handshakeTimeout);
        auto& tcp = beast::get_lowest_layer(*stream_);
        co_await detail::dial(tcp, endpoint, options.handshakeTimeout);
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
            std::rethrow_exception(
                wsFailure(WebSocketFailure::handshakeRejected, static_cast<int>(response.result_int())));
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
        stream_->set_option(websocket::stream_base::timeout{steadyDuration(options.closeTimeout),
                                                            websocket::stream_base::none(), false});
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    asio::awaitable<void> send(WebSocketMessage::Kind kind, std::string data) override
    {
        auto self = this->shared_from_this();
        Done done;
        const auto id = ++self->lastSendId_;  // atomic: sends may start on any thread
        asio::post(strand_, [self, done, id, kind, data = std::move(data)]() mutable {
            if (self->ended_) {
                done.fail(wsFailure(*self->ended_));
                return;
            }
            self->queue_.push_back(Outgoing{kind, std::move(data), done, id});
            self->pump();
        });
        try {
            co_await done.wait();
            co_return;
        } catch (...) {
            if (!runtime::isCancellation(std::current_exception())) {
                throw;
            }
        }
        // Cancelled: a queued send is dropped; one being written ends the connection, since half a
        // frame cannot be taken back.
        if (done.fail(wsFailure(WebSocketFailure::cancelled))) {
            asio::post(strand_, [self, id] {
                if (self->inFlightId_ == id) {
                    self->end(WebSocketFailure::cancelled);
                    self->teardown();
                }
            });
        }
        throw WebSocketError(WebSocketFailure::cancelled);
    }

    asio::awaitable<WebSocketMessage> receive() override
    {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(strand_, self->receiveOnStrand(), asio::use_awaitable);
    }

    bool close(std::uint16_t code, std::string reason) override
    {
        if (closeCalled_.exchange(true)) {
            return false;
        }
        asio::post(strand_, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            const bool alreadyEnded = self->ended_.has_value();
            self->end(WebSocketFailure::closed);
            if (alreadyEnded && !self->open_) {
                return;
            }
            self->pendingClose_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            if (!self->writing_) {
                self->startClose();
                return;
            }
            // A write that never ends (a peer that stopped reading) must not keep the socket open.
            self->closeWait_.expires_after(self->closeTimeout_);
            self->closeWait_.async_wait([self](boost::system::error_code error) {
                if (!error && self->open_ && !self->closing_) {
                    self->teardown();
                }
            });
        });
        return true;
    }

    bool isClosed() const override { return closeCalled_ || endedFlag_; }

    std::optional<std::uint16_t> peerCloseCode() const override
    {
        const int code = peerCloseCode_.load();
        return code < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code));
    }

    const std::string& subprotocol() const override { return subprotocol_; }

private:
    static constexpr bool secure = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

    struct Outgoing {
        WebSocketMessage::Kind kind;
        std::string data;
        Done done;
        std::uint64_t id;
    };

    asio::awaitable<WebSocketMessage> receiveOnStrand()
    {
        if (ended_) {
            throw WebSocketError(*ended_);
        }
        if (reading_) {
            throw std::logic_error("WebSocketConnection::receive: one receiver at a time");
        }
        reading_ = true;
        beast::flat_buffer buffer;
        auto [error, size] = co_await stream_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        reading_ = false;
        if (error) {
            const auto failure = readFailure(error);
            end(failure);
            if (failure != WebSocketFailure::closed) {
                teardownUnlessClosing();
            }
            throw WebSocketError(ended_.value_or(failure));
        }
        (void)size;
        co_return WebSocketMessage{stream_->got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                                   beast::buffers_to_string(buffer.data())};
    }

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

    static asio::awaitable<void> writeLoop(std::shared_ptr<ConnectionImpl> self)
    {
        while (!self->queue_.empty()) {
            Outgoing current = std::move(self->queue_.front());
            self->queue_.pop_front();
            if (current.done.isCompleted()) {
                continue;  // cancelled while queued
            }
            self->inFlightId_ = current.id;
            self->stream_->text(current.kind == WebSocketMessage::Kind::text);
            auto [error, size] =
                co_await self->stream_->async_write(asio::buffer(current.data), asio::as_tuple(asio::use_awaitable));
            (void)size;
            self->inFlightId_ = 0;
            if (error) {
                const auto failure = self->ended_ ? *self->ended_ : WebSocketFailure::networkUnavailable;
                current.done.fail(wsFailure(failure));
                self->end(failure);
                self->teardownUnlessClosing();
                break;
            }
            current.done.complete();
        }
        self->writing_ = false;
        if (self->pendingClose_) {
            self->startClose();
        }
    }

    void startClose()
    {
        auto reason = *pendingClose_;
        pendingClose_.reset();
        closeWait_.cancel();
        if (!open_) {
            return;
        }
        closing_ = true;
        asio::co_spawn(
            strand_,
            [self = this->shared_from_this(), reason]() -> asio::awaitable<void> {
                auto [error] = co_await self->stream_->async_close(reason, asio::as_tuple(asio::use_awaitable));
                (void)error;
                self->teardown();
            },
            asio::detached);
    }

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
